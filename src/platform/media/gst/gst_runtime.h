#pragma once
// Small helpers around the GStreamer C API shared by the engine's classes.

#include <gst/gst.h>

#include <QString>

namespace media::gst {

// Initialises GStreamer once per process (later calls do nothing).
void ensureGstreamerInitialized();

// Makes an element of the given factory, or throws MediaError naming the missing factory.
GstElement* makeElement(const char* factory, const char* name = nullptr);

// Parses a bin description ("a ! b ! c") with ghost pads for its unlinked ends; throws MediaError.
GstElement* makeBin(const QString& description);

// The text of a GError (or a fallback) and frees it.
QString takeErrorMessage(GError* error, const QString& fallback);

} // namespace media::gst
