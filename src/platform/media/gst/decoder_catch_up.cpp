/*
 * A buffer probe on the decoder's sink pad decides for each compressed frame whether it is decoded
 * or dropped. onFrame() measures the lateness first, then switches between passing frames and
 * waiting for a key frame while it holds _mutex, which also guards the counters read through the
 * getters. The handler and the key frame request follow once the lock is released.
 */
#include "platform/media/gst/decoder_catch_up.h"

#include <gst/video/video.h>

namespace media::gst {

std::shared_ptr<DecoderCatchUp> DecoderCatchUp::attach(GstElement* decoder,
                                                       std::shared_ptr<PacketArrivals> arrivals,
                                                       DelaySource delay, JitterWaitSource jitterWait,
                                                       CatchUpHandler onCatchUp) {
    auto catchUp = std::shared_ptr<DecoderCatchUp>(new DecoderCatchUp(
        std::move(arrivals), std::move(delay), std::move(jitterWait), std::move(onCatchUp)));
    GstPad* sink = gst_element_get_static_pad(decoder, "sink");
    // The probe owns a heap copy of the shared_ptr, deleted by the callback when the probe goes,
    // so onFrame() has a live object even if the caller drops the returned one.
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, onFrame, new std::shared_ptr<DecoderCatchUp>(catchUp),
                      [](gpointer data) { delete static_cast<std::shared_ptr<DecoderCatchUp>*>(data); });
    gst_object_unref(sink);
    return catchUp;
}

std::uint64_t DecoderCatchUp::catchUps() const {
    std::lock_guard lock(_mutex);
    return _catchUps;
}

std::uint64_t DecoderCatchUp::framesDropped() const {
    std::lock_guard lock(_mutex);
    return _framesDropped;
}

std::chrono::nanoseconds DecoderCatchUp::lateness(GstBuffer* buffer) const {
    if (!_arrivals || !GST_BUFFER_PTS_IS_VALID(buffer))
        return {};
    const auto lastPacket = _arrivals->lastPacketOf(GST_BUFFER_PTS(buffer));
    if (!lastPacket)
        return {};
    return PacketArrivals::Clock::now() - *lastPacket;
}

GstPadProbeReturn DecoderCatchUp::onFrame(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    DecoderCatchUp& self = **static_cast<std::shared_ptr<DecoderCatchUp>*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const bool keyFrame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    // With a playback delay the key frame asked for would wait out the delay in the queue before
    // the decoder: the picture would stand still that long. Only a live picture catches up.
    const bool delayed = self._delay && self._delay().count() > 0;
    const std::chrono::nanoseconds lateness = delayed ? std::chrono::nanoseconds(0) : self.lateness(buffer);
    const auto jitterWait = self._jitterWait ? self._jitterWait() : std::chrono::milliseconds(0);
    // With a jitter wait of 20 ms the limit is 170 ms: a frame 160 ms late passes, one 180 ms late
    // does not.
    const bool isLate = lateness > allowedLateness + jitterWait;
    bool askForKeyFrame = false;
    bool caughtUp = false;
    {
        std::lock_guard lock(self._mutex);
        if (!self._waitingForKeyFrame) {
            if (!isLate)
                return GST_PAD_PROBE_OK;
            // The frame that starts a catch-up is dropped even when it is a key frame.
            self._waitingForKeyFrame = true;
            self._droppedWhileWaiting = 0;
            ++self._catchUps;
            askForKeyFrame = true;
            caughtUp = true;
        } else if (keyFrame && (!isLate || self._droppedWhileWaiting >= giveUpAfterFrames)) {
            // This ends the wait for a late key frame too, so the next late frame starts another
            // catch-up with a fresh count.
            self._waitingForKeyFrame = false;
            return GST_PAD_PROBE_OK;
        } else if (self._droppedWhileWaiting > 0 && self._droppedWhileWaiting % retryEveryFrames == 0) {
            // The count does not yet include this frame, so the request is repeated at the 16th,
            // 31st and 46th drop.
            askForKeyFrame = true;
        }
        ++self._droppedWhileWaiting;
        ++self._framesDropped;
    }
    // Called without the lock, so the handler may read catchUps() or framesDropped() without a
    // deadlock.
    if (caughtUp && self._onCatchUp)
        self._onCatchUp(std::chrono::duration_cast<std::chrono::milliseconds>(lateness));
    if (askForKeyFrame)
        // Upstream to the RTP session, which asks the sender for a key frame (PLI).
        gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
    return GST_PAD_PROBE_DROP;
}

} // namespace media::gst
