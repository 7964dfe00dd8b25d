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
// Lateness is the pipeline's running time when the frame reaches the decoder minus the frame's
// running time (the jitter buffer stamps a frame with its arrival). Counted in frames, not time,
// so that a starved streaming thread does not change what it decides:
//  - while waiting, the key frame is asked for again every `retryEveryFrames` dropped frames;
//  - a key frame that is itself late is part of the backlog and goes too, unless `giveUpAfterFrames`
//    frames have been dropped already: a machine too slow for any fresh frame then still shows
//    key frames rather than a picture frozen for good.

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
    // Told on the streaming thread each time the decoder fell behind, how late the frame was.
    using CatchUpHandler = std::function<void(std::chrono::milliseconds lateness)>;

    // Watches `decoder`'s sink pad; the returned object lives as long as that pad.
    static std::shared_ptr<DecoderCatchUp> attach(GstElement* decoder, DelaySource delay,
                                                  CatchUpHandler onCatchUp = {});

    // Times the decoder fell behind, and compressed frames dropped to catch up.
    std::uint64_t catchUps() const;
    std::uint64_t framesDropped() const;

  private:
    DecoderCatchUp(DelaySource delay, CatchUpHandler onCatchUp)
        : _delay(std::move(delay)), _onCatchUp(std::move(onCatchUp)) {}
    static GstPadProbeReturn onFrame(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    // How long after its arrival the frame reaches the decoder; zero when that cannot be told.
    std::chrono::nanoseconds lateness(GstPad* pad, GstBuffer* buffer) const;

    DelaySource _delay;
    CatchUpHandler _onCatchUp;
    mutable std::mutex _mutex;
    bool _waitingForKeyFrame = false;
    int _droppedWhileWaiting = 0;
    std::uint64_t _catchUps = 0;
    std::uint64_t _framesDropped = 0;
};

} // namespace media::gst
