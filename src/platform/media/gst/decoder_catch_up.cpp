#include "platform/media/gst/decoder_catch_up.h"

#include <gst/video/video.h>

namespace media::gst {

std::shared_ptr<DecoderCatchUp> DecoderCatchUp::attach(GstElement* decoder, DelaySource delay,
                                                       CatchUpHandler onCatchUp) {
    auto catchUp =
        std::shared_ptr<DecoderCatchUp>(new DecoderCatchUp(std::move(delay), std::move(onCatchUp)));
    GstPad* sink = gst_element_get_static_pad(decoder, "sink");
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

std::chrono::nanoseconds DecoderCatchUp::lateness(GstPad* pad, GstBuffer* buffer) const {
    if (!GST_BUFFER_PTS_IS_VALID(buffer))
        return {};
    GstEvent* segmentEvent = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!segmentEvent)
        return {};
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(segmentEvent, &segment);
    const GstClockTime frameAt =
        segment->format == GST_FORMAT_TIME
            ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer))
            : GST_CLOCK_TIME_NONE;
    gst_event_unref(segmentEvent);
    GstElement* element = gst_pad_get_parent_element(pad);
    if (!element)
        return {};
    GstClock* clock = gst_element_get_clock(element);
    const GstClockTime base = gst_element_get_base_time(element);
    gst_object_unref(element);
    if (!clock)
        return {};
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    if (!GST_CLOCK_TIME_IS_VALID(frameAt) || now < base)
        return {};
    return std::chrono::nanoseconds(GstClockTimeDiff(now - base) - GstClockTimeDiff(frameAt));
}

GstPadProbeReturn DecoderCatchUp::onFrame(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    DecoderCatchUp& self = **static_cast<std::shared_ptr<DecoderCatchUp>*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const bool keyFrame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    // With a playback delay the key frame asked for would wait out the delay in the queue before
    // the decoder: the picture would stand still that long. Only a live picture catches up.
    const bool delayed = self._delay && self._delay().count() > 0;
    const std::chrono::nanoseconds lateness =
        delayed ? std::chrono::nanoseconds(0) : self.lateness(pad, buffer);
    const bool isLate = lateness > allowedLateness;
    bool askForKeyFrame = false;
    bool caughtUp = false;
    {
        std::lock_guard lock(self._mutex);
        if (!self._waitingForKeyFrame) {
            if (!isLate)
                return GST_PAD_PROBE_OK;
            self._waitingForKeyFrame = true;
            self._droppedWhileWaiting = 0;
            ++self._catchUps;
            askForKeyFrame = true;
            caughtUp = true;
        } else if (keyFrame && (!isLate || self._droppedWhileWaiting >= giveUpAfterFrames)) {
            self._waitingForKeyFrame = false;
            return GST_PAD_PROBE_OK;
        } else if (self._droppedWhileWaiting > 0 && self._droppedWhileWaiting % retryEveryFrames == 0) {
            askForKeyFrame = true;
        }
        ++self._droppedWhileWaiting;
        ++self._framesDropped;
    }
    if (caughtUp && self._onCatchUp)
        self._onCatchUp(std::chrono::duration_cast<std::chrono::milliseconds>(lateness));
    if (askForKeyFrame)
        // Upstream to the RTP session, which asks the sender for a key frame (PLI).
        gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
    return GST_PAD_PROBE_DROP;
}

} // namespace media::gst
