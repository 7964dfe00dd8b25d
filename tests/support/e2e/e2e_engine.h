#pragma once
// The end-to-end test programs share one main() (e2e_main.cpp, linked as kavelo_e2e_main): an
// offscreen QApplication, the test camera and loopback-only ICE, and one GStreamer media engine for
// the whole process, as the application has. Tests reach that engine here.

#include "platform/media/gst/gst_media_engine.h"

namespace kavelo::testing {

// The process's media engine; lives from before the first test to after the last.
media::gst::GstMediaEngine& e2eEngine();

} // namespace kavelo::testing
