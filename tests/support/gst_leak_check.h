#pragma once
// GStreamer's leaks tracer as a test check. With GST_TRACERS=leaks (enableGstLeakCheck()),
// every GstObject and GstMiniObject (elements, pads, messages, buffers, caps, ...) made during the run
// is tracked, and gst_deinit() lists those still alive ("object-alive" lines under
// GST_DEBUG=GST_TRACER:7) and warns "Leaks detected". finishWithGstLeakCheck() ends GStreamer that
// way once everything the tests made should be gone, and turns the warning into a failed run: a
// leaked bus message or element fails the normal build's run, where LeakSanitizer cannot see it
// (GLib's own allocations carry no usable stack). Call it last in main, after every object that
// holds GStreamer state has been destroyed:
//   kavelo::testing::enableGstLeakCheck(); // first in main
//   ...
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

// Turns the leaks tracer on for this process (unless GST_TRACERS says otherwise); call before
// GStreamer starts.
inline void enableGstLeakCheck() {
    if (!g_getenv("GST_TRACERS")) {
        g_setenv("GST_TRACERS", "leaks", TRUE);
        if (!g_getenv("GST_DEBUG"))
            g_setenv("GST_DEBUG", "GST_TRACER:7", TRUE); // the object-alive lines
    }
}

namespace detail {
// What GStreamer 1.22 itself keeps, marked before the tracer reports (never a type of ours):
// - its DTLS elements keep one agent per certificate in a table of their own for the life of the
//   process (the certificate costs a key generation);
// - videorate keeps a byte-format segment event it refuses: `fakesrc ! videoconvert ! videoscale !
//   videorate ! fakesink` under gst-launch-1.0 alone leaves it. Only the failing test camera
//   (fakesrc) makes byte-format segments here; every stream of ours is in time format.
inline bool isGStreamersOwn(const GValue* object) {
    if (G_VALUE_HOLDS_OBJECT(object))
        return GST_IS_OBJECT(g_value_get_object(object)) &&
               g_str_equal(G_OBJECT_TYPE_NAME(g_value_get_object(object)), "GstDtlsAgent");
    if (G_VALUE_HOLDS(object, GST_TYPE_EVENT)) {
        GstEvent* event = GST_EVENT(g_value_get_boxed(object));
        if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT)
            return false;
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        return segment && segment->format == GST_FORMAT_BYTES;
    }
    return false;
}

inline void markGStreamersOwnCaches() {
    GList* tracers = gst_tracing_get_active_tracers();
    for (GList* item = tracers; item; item = item->next) {
        if (!g_str_equal(G_OBJECT_TYPE_NAME(item->data), "GstLeaksTracer"))
            continue;
        GstStructure* info = nullptr;
        g_signal_emit_by_name(item->data, "get-live-objects", &info);
        const GValue* live = info ? gst_structure_get_value(info, "live-objects-list") : nullptr;
        for (guint i = 0; live && i < gst_value_list_get_size(live); ++i) {
            const GValue* entry = gst_value_list_get_value(live, i);
            const GValue* object = GST_VALUE_HOLDS_STRUCTURE(entry)
                                       ? gst_structure_get_value(gst_value_get_structure(entry), "object")
                                       : nullptr;
            if (!object || !isGStreamersOwn(object))
                continue;
            if (G_VALUE_HOLDS_OBJECT(object))
                GST_OBJECT_FLAG_SET(g_value_get_object(object), GST_OBJECT_FLAG_MAY_BE_LEAKED);
            else
                GST_MINI_OBJECT_FLAG_SET(g_value_get_boxed(object), GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
        }
        if (info)
            gst_structure_free(info);
    }
    g_list_free_full(tracers, gst_object_unref);
}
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
    detail::markGStreamersOwnCaches();
    gst_deinit();
    if (!detail::gstLeaksReported)
        return status;
    std::fprintf(stderr, "GStreamer objects were still alive at the end (the object-alive lines above)\n");
    return status == 0 || status == kSkippedExitCode ? 1 : status;
}

} // namespace kavelo::testing
