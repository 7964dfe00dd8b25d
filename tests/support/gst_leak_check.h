#pragma once
// GStreamer's leaks tracer as a test check. With GST_TRACERS=leaks (set by the test's registration),
// every GstObject and GstMiniObject (elements, pads, messages, buffers, caps, ...) made during the run
// is tracked, and gst_deinit() lists those still alive ("object-alive" lines under
// GST_DEBUG=GST_TRACER:7) and warns "Leaks detected". finishWithGstLeakCheck() ends GStreamer that
// way once everything the tests made should be gone, and turns the warning into a failed run: a
// leaked bus message or element fails the normal build's run, where LeakSanitizer cannot see it
// (GLib's own allocations carry no usable stack). Call it last in main, after every object that
// holds GStreamer state has been destroyed:
//   const int status = kavelo::testing::exitStatus(RUN_ALL_TESTS());
//   return kavelo::testing::finishWithGstLeakCheck(status);

#include "support/test_exit_status.h"

#include <gst/gst.h>

#include <cstdio>
#include <cstring>

namespace kavelo::testing {

namespace detail {
inline bool gstLeaksReported = false;
inline GLogFunc previousLogHandler = nullptr;
inline gpointer previousLogData = nullptr;
} // namespace detail

inline int finishWithGstLeakCheck(int status) {
    const char* tracers = g_getenv("GST_TRACERS");
    if (!tracers || !std::strstr(tracers, "leaks") || !gst_is_initialized())
        return status;
    detail::previousLogHandler = g_log_set_default_handler(
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
            if ((level & G_LOG_LEVEL_WARNING) && message && std::strstr(message, "Leaks detected"))
                detail::gstLeaksReported = true;
            detail::previousLogHandler(domain, level, message, detail::previousLogData);
        },
        nullptr);
    gst_deinit();
    if (!detail::gstLeaksReported)
        return status;
    std::fprintf(stderr, "GStreamer objects were still alive at the end (the object-alive lines above)\n");
    return status == 0 || status == kSkippedExitCode ? 1 : status;
}

} // namespace kavelo::testing
