#include "platform/media/gst/gst_runtime.h"

#include "platform/media/media_engine.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace media::gst {

void ensureGstreamerInitialized() {
    static std::once_flag once;
    std::call_once(once, [] {
#if defined(__GLIBC__)
        // Every call starts and ends dozens of streaming threads. glibc gives threads their own malloc
        // arenas, and the memory freed in them stays resident: measured, about 2 MB more per call, all
        // day long. One arena keeps a day of calls at the footprint of the first.
        mallopt(M_ARENA_MAX, 1);
#endif
        gst_init(nullptr, nullptr);
    });
}

GstElement* makeElement(const char* factory, const char* name) {
    GstElement* element = gst_element_factory_make(factory, name);
    if (!element)
        throw MediaError(
            QStringLiteral("GStreamer element \"%1\" is not available").arg(factory).toStdString());
    return element;
}

GstElement* makeBin(const QString& description) {
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
    if (!bin || error) {
        if (bin)
            gst_object_unref(bin);
        throw MediaError(
            takeErrorMessage(error, QStringLiteral("cannot build \"%1\"").arg(description)).toStdString());
    }
    return bin;
}

QString takeErrorMessage(GError* error, const QString& fallback) {
    if (!error)
        return fallback;
    QString message = QString::fromUtf8(error->message);
    g_error_free(error);
    return message;
}

} // namespace media::gst
