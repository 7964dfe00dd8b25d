#pragma once
// How long the jitter buffers wait for a missing packet, following the link.
//
// In-order packets leave a jitter buffer at once; its latency only bounds the wait for a missing one,
// either reordered (the link's jitter) or asked for again (a retransmission takes about a round trip).
// Too short a wait gives up packets that would have come back, and each one then costs a key frame;
// too long a wait holds the picture that long for a packet that is gone for good. So the wait is
// three times the measured jitter, or the retransmissions' round trip and a margin while packets
// are being asked for again, within `floor` and `ceiling`. It rises at once and comes back down only
// after the link has been calmer for `calmBeforeLowering`, so a link that comes and goes does not
// make it swing; on a clean link it stays at the floor.
//
// While packets are being asked for again the wait is at least `whileRepairing`: a request does not
// leave at once (the RTP session sends it with its next RTCP packet, and lets only one early packet
// out per regular interval), so a wait of a measured round trip gave up most packets just before
// they came back, and each one then cost a key frame. Measured over 2 % loss: a quarter to a third of
// the time frozen with the round trip's wait, 0.5-4 % with 150 ms. Only a missing packet waits, so a
// link that loses nothing pays nothing for it.
//
// Pure policy: the peer connection reads the jitter buffers' statistics a few times a second on the
// Qt thread and sets what this returns.

#include <chrono>
#include <cstdint>
#include <optional>

namespace media::gst {

class AdaptiveJitterBufferLatency {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds floor{20};
    static constexpr std::chrono::milliseconds ceiling{200};
    static constexpr std::chrono::milliseconds whileRepairing{150};
    static constexpr std::chrono::milliseconds calmBeforeLowering{3000};
    // Retransmissions count as ongoing for this long after the last request.
    static constexpr std::chrono::milliseconds retransmissionsRecent{5000};
    // Changes smaller than this are left alone.
    static constexpr std::chrono::milliseconds step{10};

    struct Reading {
        std::chrono::milliseconds jitter{0};                  // the jitter buffers' average jitter
        std::chrono::milliseconds retransmissionRoundTrip{0}; // their retransmissions' round trip
        std::uint64_t retransmissionsRequested = 0;           // totals since the start
    };

    // The latency to use from `now` on.
    std::chrono::milliseconds update(const Reading& reading, Clock::time_point now);
    std::chrono::milliseconds current() const { return _current; }

  private:
    std::chrono::milliseconds _current = floor;
    std::uint64_t _requestedBefore = 0;
    std::optional<Clock::time_point> _lastRequest;
    std::optional<Clock::time_point> _calmSince; // the target has stayed below the latency since
};

} // namespace media::gst
