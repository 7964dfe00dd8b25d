#pragma once
// Holds one received video stream, still compressed, for a set time before its decoder: a queue
// whose minimum threshold is the delay. Compressed frames cost about 23 MB for 30 s at 6 Mbit/s,
// where decoded 720p pictures would cost gigabytes.
//
// Raising the delay holds the output until the queue has filled up to it. Lowering it drops what is
// held and every frame up to the next key frame (asked of the sender at once), then fills again up
// to the new delay: the decoder never sees a frame whose reference was dropped. At 0 the queue only
// hands frames to the decoder's thread, two at most, as the decoder took them before.
//
// setDelay() and state() run on the Qt thread; the probes run on the streaming threads.

#include "platform/media/media_engine.h"

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace media::gst {

class PlaybackDelayQueue : public std::enable_shared_from_this<PlaybackDelayQueue> {
  public:
    // Just above the longest delay, so that a full queue never blocks the receiver.
    static constexpr std::chrono::milliseconds maxHold =
        RTCPeerConnection::maxPlaybackDelay + std::chrono::seconds(1);
    static constexpr int buffersWithoutDelay = 2;
    // While frames are dropped waiting for a key frame, the request is repeated this often: a lost
    // request (or one the sender let pass) would otherwise keep the picture away until the sender's
    // own next key frame, which may be minutes off.
    static constexpr std::chrono::milliseconds keyFrameRequestInterval{1000};

    // Takes charge of a `queue` element between a depayloader and its decoder, set to the delay
    // at once. The element stays its bin's; this object lives as long as the element's pads.
    static std::shared_ptr<PlaybackDelayQueue> control(GstElement* queue, std::chrono::milliseconds delay);
    ~PlaybackDelayQueue();

    void setDelay(std::chrono::milliseconds delay);
    PlaybackDelayState state() const;

  private:
    PlaybackDelayQueue() = default;
    void configure(GstElement* queue, std::chrono::milliseconds delay) const;
    std::chrono::milliseconds heldTime() const;
    static GstPadProbeReturn onInput(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn onOutput(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    // Stamps the frames with the time they arrive here, while a delay is set. The queue then holds
    // by time stamps, and the
    // jitter buffer's jump when it resynchronises (a loaded machine, a sender that paused): one
    // jump of seconds would let that many held seconds out at once, and the mirror would stay that
    // much less delayed than set.
    static void stampArrival(GstPad* queueSink, GstPadProbeInfo* info);
    // Asks the sender for a key frame: the event goes upstream to the RTP session (a PLI).
    static void requestKeyFrame(GstPad* queueSink);

    mutable GWeakRef _queue; // the element is its bin's; the Qt thread must not keep it alive

    mutable std::mutex _mutex;
    std::chrono::milliseconds _delay{0};
    // Frames counted as they enter and leave; those that entered below _dropBelow are dropped
    // as they leave (what was held when the delay was lowered).
    std::uint64_t _entered = 0;
    std::uint64_t _left = 0;
    std::uint64_t _dropBelow = 0;
    bool _waitingForKeyFrame = false;
    // While the output waits for the queue to fill: it resumes with the frame numbered _resumeAt.
    bool _filling = false;
    std::uint64_t _resumeAt = 0;
    // Steady clock (ms) when the key frame after a lowering entered; -1 while none has.
    std::int64_t _refillStartMs = -1;
    // Steady clock (ms) of the last key frame request.
    std::int64_t _keyFrameRequestedMs = -1;
};

} // namespace media::gst
