#pragma once
// When the last packet of each received video frame arrived, for the decoder catch-up.
//
// Each packet is stamped as it reaches its jitter buffer (stampPackets), before any wait: in the
// jitter buffer for a missing packet, or behind a decoder that fell behind (the jitter buffer is
// where such a backlog piles up). Out of webrtcbin, each packet's stamp is kept under the time stamp
// the jitter buffer gave it, which its frame keeps through the depayloader (watch). The decoder's
// input then looks its frame up (lastPacketOf): how long the frame waited since it was complete,
// whatever the link did to it before.

#include <gst/gst.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace media::gst {

class PacketArrivals {
  public:
    using Clock = std::chrono::steady_clock;
    // Frames kept at most: a stream whose frames never reach a decoder (a delay queue that rewrites
    // time stamps, a branch torn down) cannot grow the table.
    static constexpr size_t maxFrames = 256;

    // Stamps each packet that passes `jitterBufferSink` with the time it arrived.
    static void stampPackets(GstPad* jitterBufferSink);
    // The time `packet` was stamped with, if it was.
    static std::optional<Clock::time_point> arrivalOf(GstBuffer* packet);

    // Keeps the stamps of the packets that pass `receivedPad` (out of webrtcbin); lives as long as
    // that pad, and as long as the caller keeps the returned object.
    static std::shared_ptr<PacketArrivals> watch(GstPad* receivedPad);

    // A packet of the frame with time stamp `pts` arrived at `arrival`.
    void record(GstClockTime pts, Clock::time_point arrival);
    // When the last packet of the frame with time stamp `pts` arrived; forgets the frames before it.
    std::optional<Clock::time_point> lastPacketOf(GstClockTime pts);

  private:
    std::mutex _mutex;
    std::map<GstClockTime, Clock::time_point> _byPts;
};

} // namespace media::gst
