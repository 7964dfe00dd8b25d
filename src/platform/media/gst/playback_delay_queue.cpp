#include "platform/media/gst/playback_delay_queue.h"

#include <gst/video/video.h>

#include <algorithm>

namespace media::gst {

namespace {

using std::chrono::milliseconds;

std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

guint64 nanoseconds(milliseconds time) {
    return guint64(time.count()) * GST_MSECOND;
}

GstBuffer* firstBufferOf(GstPadProbeInfo* info) {
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
        return GST_PAD_PROBE_INFO_BUFFER(info);
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    return list && gst_buffer_list_length(list) > 0 ? gst_buffer_list_get(list, 0) : nullptr;
}

} // namespace

std::shared_ptr<PlaybackDelayQueue> PlaybackDelayQueue::control(GstElement* element, milliseconds delay) {
    auto queue = std::shared_ptr<PlaybackDelayQueue>(new PlaybackDelayQueue());
    queue->_delay = std::clamp(delay, milliseconds(0), RTCPeerConnection::maxPlaybackDelay);
    // A delay from the start fills like a raised one: the first frame out ends the wait.
    queue->_filling = queue->_delay.count() > 0;
    queue->_resumeAt = 0;
    g_weak_ref_init(&queue->_queue, element);
    queue->configure(element, queue->_delay);

    // Each probe keeps this object alive as long as the pad it watches.
    const auto probeData = [&queue] { return new std::shared_ptr<PlaybackDelayQueue>(queue); };
    const auto freeProbeData = [](gpointer data) {
        delete static_cast<std::shared_ptr<PlaybackDelayQueue>*>(data);
    };
    const auto types = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    gst_pad_add_probe(sink, types, onInput, probeData(), freeProbeData);
    gst_object_unref(sink);
    GstPad* source = gst_element_get_static_pad(element, "src");
    gst_pad_add_probe(source, types, onOutput, probeData(), freeProbeData);
    gst_object_unref(source);
    return queue;
}

PlaybackDelayQueue::~PlaybackDelayQueue() {
    g_weak_ref_clear(&_queue);
}

void PlaybackDelayQueue::configure(GstElement* queue, milliseconds delay) const {
    if (delay.count() > 0) {
        // Bounded by time only; the limit first, so that the queue never counts as full meanwhile.
        g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time",
                     nanoseconds(maxHold), nullptr);
        g_object_set(queue, "min-threshold-time", nanoseconds(delay), nullptr);
    } else {
        g_object_set(queue, "min-threshold-time", guint64(0), nullptr);
        g_object_set(queue, "max-size-time", guint64(0), "max-size-bytes", 0u, "max-size-buffers",
                     guint(buffersWithoutDelay), nullptr);
    }
}

void PlaybackDelayQueue::setDelay(milliseconds delay) {
    delay = std::clamp(delay, milliseconds(0), RTCPeerConnection::maxPlaybackDelay);
    milliseconds previous;
    {
        std::lock_guard lock(_mutex);
        previous = _delay;
    }
    if (delay == previous)
        return; // setDelay runs on the Qt thread only: _delay changes nowhere else
    const bool lowered = delay < previous;
    GstElement* queue = static_cast<GstElement*>(g_weak_ref_get(&_queue));
    // A raise holds the output before the frame to resume at is chosen: set after, frames would go
    // on leaving at the old delay meanwhile, and one of them would end the fill at once.
    if (queue && !lowered)
        configure(queue, delay);
    {
        std::lock_guard lock(_mutex);
        _delay = delay;
        if (lowered) {
            // What is held is older than the new delay allows: all of it goes, and the picture
            // starts again at a key frame, which no dropped frame is needed for.
            _dropBelow = _entered;
            _waitingForKeyFrame = true;
            _refillStartMs = -1;
            _filling = true;
            _resumeAt = _dropBelow;
            _keyFrameRequestedMs = steadyNowMs();
        } else if (!_waitingForKeyFrame && _refillStartMs < 0) {
            // Raised (a restart after a lowering still resumes at its key frame). The frame
            // leaving right now may still pass; the next one waits for the fill.
            _filling = true;
            _resumeAt = _left + 1;
        }
    }
    if (!queue)
        return;
    if (lowered) {
        configure(queue, delay);
        GstPad* sink = gst_element_get_static_pad(queue, "sink");
        requestKeyFrame(sink);
        gst_object_unref(sink);
    }
    gst_object_unref(queue);
}

milliseconds PlaybackDelayQueue::heldTime() const {
    GstElement* queue = static_cast<GstElement*>(g_weak_ref_get(&_queue));
    if (!queue)
        return milliseconds(0);
    guint64 level = 0;
    g_object_get(queue, "current-level-time", &level, nullptr);
    gst_object_unref(queue);
    return milliseconds(level / GST_MSECOND);
}

PlaybackDelayState PlaybackDelayQueue::state() const {
    milliseconds delay;
    bool filling;
    bool restarting;
    std::int64_t refillStartMs;
    {
        std::lock_guard lock(_mutex);
        delay = _delay;
        filling = _filling;
        restarting = _waitingForKeyFrame || _refillStartMs >= 0;
        refillStartMs = _waitingForKeyFrame ? -1 : _refillStartMs;
    }
    if (delay.count() == 0)
        return {};
    if (!filling)
        return {delay, delay};
    milliseconds held(0);
    if (!restarting)
        held = heldTime();
    else if (refillStartMs >= 0)
        held = milliseconds(steadyNowMs() - refillStartMs);
    // Full only once the picture moves again.
    return {delay, std::clamp(held, milliseconds(0), delay - milliseconds(1))};
}

void PlaybackDelayQueue::requestKeyFrame(GstPad* queueSink) {
    gst_pad_push_event(queueSink, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
}

void PlaybackDelayQueue::stampArrival(GstPad* queueSink, GstPadProbeInfo* info) {
    GstElement* queue = GST_PAD_PARENT(queueSink);
    const GstClockTime now = queue ? gst_element_get_current_running_time(queue) : GST_CLOCK_TIME_NONE;
    if (!GST_CLOCK_TIME_IS_VALID(now))
        return; // not playing yet: nothing is held by time then
    GstEvent* event = gst_pad_get_sticky_event(queueSink, GST_EVENT_SEGMENT, 0);
    if (!event)
        return;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    guint64 position = 0;
    const bool mapped =
        segment->format == GST_FORMAT_TIME &&
        gst_segment_position_from_running_time_full(segment, GST_FORMAT_TIME, now, &position) == 1;
    gst_event_unref(event);
    if (!mapped)
        return;
    const auto stamp = [](GstBuffer** buffer, guint, gpointer data) -> gboolean {
        *buffer = gst_buffer_make_writable(*buffer);
        GST_BUFFER_PTS(*buffer) = *static_cast<const guint64*>(data);
        GST_BUFFER_DTS(*buffer) = GST_CLOCK_TIME_NONE;
        return TRUE;
    };
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        stamp(&buffer, 0, &position);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        gst_buffer_list_foreach(list, stamp, &position);
        GST_PAD_PROBE_INFO_DATA(info) = list;
    }
}

GstPadProbeReturn PlaybackDelayQueue::onInput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    PlaybackDelayQueue& self = **static_cast<std::shared_ptr<PlaybackDelayQueue>*>(data);
    bool askAgain = false;
    bool drop = false;
    bool holdsByTime = false;
    {
        std::lock_guard lock(self._mutex);
        holdsByTime = self._delay.count() > 0;
        if (self._waitingForKeyFrame) {
            GstBuffer* buffer = firstBufferOf(info);
            if (!buffer || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
                drop = true;
                const std::int64_t now = steadyNowMs();
                askAgain = now - self._keyFrameRequestedMs >= keyFrameRequestInterval.count();
                if (askAgain)
                    self._keyFrameRequestedMs = now;
            } else {
                self._waitingForKeyFrame = false;
                self._refillStartMs = steadyNowMs();
            }
        }
        if (!drop)
            ++self._entered;
    }
    if (drop) {
        // Outside the lock: the event travels upstream on this streaming thread.
        if (askAgain)
            requestKeyFrame(pad);
        return GST_PAD_PROBE_DROP;
    }
    // Without a delay the queue holds a frame or two by count, and the stamps stay the jitter
    // buffer's: the decoder's catch-up reads from them how long a frame has waited, and most of
    // a backlog waits before this queue.
    if (holdsByTime)
        stampArrival(pad, info);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn PlaybackDelayQueue::onOutput(GstPad*, GstPadProbeInfo*, gpointer data) {
    PlaybackDelayQueue& self = **static_cast<std::shared_ptr<PlaybackDelayQueue>*>(data);
    std::lock_guard lock(self._mutex);
    const std::uint64_t number = self._left++;
    if (number < self._dropBelow)
        return GST_PAD_PROBE_DROP;
    if (self._filling && number >= self._resumeAt) {
        self._filling = false;
        self._refillStartMs = -1;
    }
    return GST_PAD_PROBE_OK;
}

} // namespace media::gst
