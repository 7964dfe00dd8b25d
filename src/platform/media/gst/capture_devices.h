#pragma once
// The cameras and microphones GStreamer's device providers know of, for the whole process.
//
// A provider is started once and kept running: a started provider keeps its device list up to
// date (hot-plug) and answers from it. GstDeviceMonitor instead probes every provider that is not
// started on each listing, and PulseAudio's probe in GStreamer 1.22 never frees its sound-server
// client (a memfd and a wake-up pipe, three descriptors a listing, whether or not a server
// answers): one listing per call ran the process out of descriptors after a few hundred calls.
// A provider that cannot start (no sound server yet, as at log-in before it runs) is tried again at
// the next listing; a failed start frees what it made.

#include <gst/gst.h>

#include <vector>

namespace media::gst {

class CaptureDevices {
  public:
    // The process's one directory; lives until the process ends (its providers keep running).
    static CaptureDevices& instance();

    // The devices of a class ("Video/Source", "Audio/Source"), highest-ranked provider first. Each
    // entry holds a reference the caller releases (gst_object_unref).
    std::vector<GstDevice*> list(const char* deviceClass);

  private:
    CaptureDevices() = default;
    void startProviders(const char* deviceClass);

    std::vector<GstDeviceProvider*> _started; // referenced, highest rank first
};

} // namespace media::gst
