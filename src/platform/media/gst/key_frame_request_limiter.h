#pragma once
// At most one key-frame request per received video stream in each `interval`.
//
// Requests come from several places: the depayloader after every loss the jitter buffer could not
// repair, the decoder catch-up, the playback delay queue. On a lossy Wi-Fi link the depayloader
// alone asks at every gap, and each request makes the phone send a key frame many times the size of
// a normal one, which crosses the same lossy link (and, on a full access point, its queue) and may be
// lost in turn. One request is enough until the key frame it asked for can have come back.
//
// Sits on the received stream's pad out of webrtcbin, which every request passes upstream on its way
// to the RTP session (a PLI or FIR to the sender). A request within the interval is held back, not
// forgotten: the first packet after the interval sends it, so a key frame that was itself lost is
// still asked for again.

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace media::gst {

class KeyFrameRequestLimiter {
  public:
    static constexpr std::chrono::milliseconds defaultInterval{500};
    // Steady time; tests pass their own.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Watches `receivedPad` (a source pad out of webrtcbin); the returned object lives as long as
    // that pad.
    static std::shared_ptr<KeyFrameRequestLimiter>
    attach(GstPad* receivedPad, std::chrono::milliseconds interval = defaultInterval, Clock clock = {});
    ~KeyFrameRequestLimiter();

    // Requests passed on to the sender, and those merged into one passed on before or after.
    std::uint64_t requestsSent() const;
    std::uint64_t requestsMerged() const;

  private:
    KeyFrameRequestLimiter(std::chrono::milliseconds interval, Clock clock)
        : _interval(interval), _clock(std::move(clock)) {}
    static GstPadProbeReturn onEvent(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn onPacket(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    std::chrono::steady_clock::time_point now() const;

    const std::chrono::milliseconds _interval;
    const Clock _clock;
    mutable std::mutex _mutex;
    bool _sentAny = false;
    std::chrono::steady_clock::time_point _lastSent;
    GstEvent* _heldBack = nullptr; // owned; the latest request within the interval
    std::uint64_t _sent = 0;
    std::uint64_t _merged = 0;
};

} // namespace media::gst
