#pragma once
// Keeps a video decoder that fell behind its stream from showing an ever older picture.
//
// On a busy machine the decoder may take longer than the stream's frame interval; compressed
// frames then pile up before it (in the jitter buffer, which the decoder's queue holds back), and
// the picture on screen lags further and further behind the phone. A compressed frame that reaches
// the decoder later than `allowedLateness` after it arrived marks such a backlog: it and
// every frame up to the next key frame are dropped (decoding cheaply skips nothing else: each
// frame needs the one before it), the sender is asked for a key frame at once, and decoding starts
// again at the present. The last picture stays shown meanwhile, for about one round trip.
// Only without a playback delay: with one, the key frame asked for would wait out the delay in
// the queue before reaching the decoder, and the picture would stand still that long.
//
// Lateness is how long the frame waited for the decoder since its last packet arrived
// (PacketArrivals): in the jitter buffer behind earlier frames, in the queue, behind the decoder.
// A frame may wait in the jitter buffer for as long as its wait for a missing packet (a packet
// asked for again holds every frame behind it until it comes back), so that wait is allowed on top
// of `allowedLateness`: a repaired loss is not a backlog.
// Not the jitter buffer's time stamp, which follows the sender's clock: a frame the link delayed
// (jitter, an access point's queue swinging by 150 ms) is late against it without any backlog, and
// dropping it and the frames up to the next key frame would freeze a healthy picture. Counted in
// frames, not time, so that a starved streaming thread does not change what it decides:
//  - while waiting, the key frame is asked for again every `retryEveryFrames` dropped frames;
//  - a key frame that is itself late is part of the backlog and goes too, unless `giveUpAfterFrames`
//    frames have been dropped already: a machine too slow for any fresh frame then still shows
//    key frames rather than a picture frozen for good.

#include "platform/media/gst/packet_arrivals.h"

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace media::gst {

class DecoderCatchUp {
  public:
    static constexpr std::chrono::milliseconds allowedLateness{150};
    static constexpr int retryEveryFrames = 15;
    static constexpr int giveUpAfterFrames = 60;

    // The playback delay in force; while it is above zero nothing counts as late.
    using DelaySource = std::function<std::chrono::milliseconds()>;
    // The jitter buffers' wait for a missing packet in force.
    using JitterWaitSource = std::function<std::chrono::milliseconds()>;
    // Told on the streaming thread each time the decoder fell behind, how late the frame was.
    using CatchUpHandler = std::function<void(std::chrono::milliseconds lateness)>;

    // Watches `decoder`'s sink pad; the returned object lives as long as that pad.
    // Frames are looked up in `arrivals`; one not found there is never late.
    static std::shared_ptr<DecoderCatchUp> attach(GstElement* decoder,
                                                  std::shared_ptr<PacketArrivals> arrivals, DelaySource delay,
                                                  JitterWaitSource jitterWait, CatchUpHandler onCatchUp = {});

    // Times the decoder fell behind, and compressed frames dropped to catch up.
    std::uint64_t catchUps() const;
    std::uint64_t framesDropped() const;

  private:
    DecoderCatchUp(std::shared_ptr<PacketArrivals> arrivals, DelaySource delay, JitterWaitSource jitterWait,
                   CatchUpHandler onCatchUp)
        : _arrivals(std::move(arrivals)), _delay(std::move(delay)), _jitterWait(std::move(jitterWait)),
          _onCatchUp(std::move(onCatchUp)) {}
    static GstPadProbeReturn onFrame(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    // How long after its last packet arrived the frame reaches the decoder; zero when that cannot be told.
    std::chrono::nanoseconds lateness(GstBuffer* buffer) const;

    std::shared_ptr<PacketArrivals> _arrivals;
    DelaySource _delay;
    JitterWaitSource _jitterWait;
    CatchUpHandler _onCatchUp;
    mutable std::mutex _mutex;
    bool _waitingForKeyFrame = false;
    int _droppedWhileWaiting = 0;
    std::uint64_t _catchUps = 0;
    std::uint64_t _framesDropped = 0;
};

} // namespace media::gst
