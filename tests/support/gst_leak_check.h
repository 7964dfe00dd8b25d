#pragma once
// GStreamer's leaks tracer as a test check. With GST_TRACERS=leaks (enableGstLeakCheck()), every
// GstObject and GstMiniObject (elements, pads, messages, buffers, caps, ...) made during the run is
// tracked. finishWithGstLeakCheck() lists those still alive once everything the tests made should be
// gone ("object-alive" lines under GST_DEBUG=GST_TRACER:7) and then fails the run: a leaked bus
// message or element fails the normal build's run, where LeakSanitizer cannot see it (GLib's own
// allocations carry no usable stack). Use it in main:
//   kavelo::testing::enableGstLeakCheck(); // first, before GStreamer starts
//   ...
//   const int status = kavelo::testing::exitStatus(RUN_ALL_TESTS());
//   return kavelo::testing::finishWithGstLeakCheck(status); // last, every GStreamer user gone

#include "support/test_exit_status.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gst/gst.h>

#include <cstdio>
#include <cstring>

namespace kavelo::testing {

// Turns the leaks tracer on for this process (unless GST_TRACERS says otherwise).
inline void enableGstLeakCheck() {
    if (!g_getenv("GST_TRACERS")) {
        g_setenv("GST_TRACERS", "leaks", TRUE);
        if (!g_getenv("GST_DEBUG"))
            g_setenv("GST_DEBUG", "GST_TRACER:7", TRUE); // the object-alive lines
    }
}

namespace detail {

inline bool gstLeaksReported = false;
inline GLogFunc previousLogHandler = nullptr;

// What GStreamer 1.22 itself keeps (never a type of ours):
// - the registry's contents until gst_deinit(): plugins loaded during the run and their features
//   (element and type-find factories, ...), and the allocators they register;
// - its DTLS elements keep one agent per certificate in a table of their own for the life of the
//   process (the certificate costs a key generation);
// - videorate keeps a byte-format segment event it refuses: `fakesrc ! videoconvert ! videoscale !
//   videorate ! fakesink` under gst-launch-1.0 alone leaves it. Only the failing test camera
//   (fakesrc) makes byte-format segments here; every stream of ours is in time format.
inline bool isGStreamersOwn(const GValue* object) {
    if (G_VALUE_HOLDS_OBJECT(object)) {
        auto* instance = static_cast<GObject*>(g_value_get_object(object));
        return GST_IS_PLUGIN(instance) || GST_IS_PLUGIN_FEATURE(instance) || GST_IS_ALLOCATOR(instance) ||
               (GST_IS_OBJECT(instance) && g_str_equal(G_OBJECT_TYPE_NAME(instance), "GstDtlsAgent"));
    }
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

// Marks GStreamer's own keepers as such and gives how many other objects are alive, listing them.
inline guint markGStreamersOwnAndCountTheRest(bool list) {
    guint alive = 0;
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
            if (!object || !isGStreamersOwn(object)) {
                ++alive;
                continue;
            }
            if (G_VALUE_HOLDS_OBJECT(object))
                GST_OBJECT_FLAG_SET(g_value_get_object(object), GST_OBJECT_FLAG_MAY_BE_LEAKED);
            else
                GST_MINI_OBJECT_FLAG_SET(g_value_get_boxed(object), GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
        }
        if (info)
            gst_structure_free(info);
        if (list && alive > 0)
            g_signal_emit_by_name(item->data, "log-live-objects");
    }
    g_list_free_full(tracers, gst_object_unref);
    return alive;
}

} // namespace detail

inline int finishWithGstLeakCheck(int status) {
    const char* tracers = g_getenv("GST_TRACERS");
    if (!tracers || !std::strstr(tracers, "leaks") || !gst_is_initialized())
        return status;
    const int failed = status == 0 || status == kSkippedExitCode ? 1 : status;
    // Objects still alive keep streaming threads that gst_deinit() would pull the ground from under
    // (a crash, not a report): they are listed and the run fails without it.
    // A connection closed by the last test lets go of its DTLS and ICE objects from its own threads
    // and the event loop shortly after: given a few seconds.
    QElapsedTimer waited;
    waited.start();
    while (detail::markGStreamersOwnAndCountTheRest(false) > 0 && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        g_usleep(50 * 1000);
    }
    if (const guint alive = detail::markGStreamersOwnAndCountTheRest(true); alive > 0) {
        std::fprintf(stderr,
                     "%u GStreamer objects were still alive at the end (the object-alive lines above)\n",
                     alive);
        return failed;
    }
    // What only gst_deinit() lets go of is checked by the tracer itself, which then warns.
    detail::previousLogHandler = g_log_set_default_handler(
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
            if ((level & G_LOG_LEVEL_WARNING) && message && std::strstr(message, "Leaks detected"))
                detail::gstLeaksReported = true;
            detail::previousLogHandler(domain, level, message, data);
        },
        nullptr);
    gst_deinit();
    if (!detail::gstLeaksReported)
        return status;
    std::fprintf(stderr,
                 "GStreamer objects were still alive after gst_deinit (the object-alive lines above)\n");
    return failed;
}

} // namespace kavelo::testing
