#include "platform/media/gst/key_frame_request_limiter.h"

#include <gst/video/video.h>

namespace media::gst {

std::shared_ptr<KeyFrameRequestLimiter>
KeyFrameRequestLimiter::attach(GstPad* receivedPad, std::chrono::milliseconds interval, Clock clock) {
    auto limiter =
        std::shared_ptr<KeyFrameRequestLimiter>(new KeyFrameRequestLimiter(interval, std::move(clock)));
    const auto probeData = [&] { return new std::shared_ptr<KeyFrameRequestLimiter>(limiter); };
    const auto freeProbeData = [](gpointer data) {
        delete static_cast<std::shared_ptr<KeyFrameRequestLimiter>*>(data);
    };
    gst_pad_add_probe(receivedPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onEvent, probeData(), freeProbeData);
    gst_pad_add_probe(receivedPad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onPacket,
                      probeData(), freeProbeData);
    return limiter;
}

KeyFrameRequestLimiter::~KeyFrameRequestLimiter() {
    if (_heldBack)
        gst_event_unref(_heldBack);
}

std::uint64_t KeyFrameRequestLimiter::requestsSent() const {
    std::lock_guard lock(_mutex);
    return _sent;
}

std::uint64_t KeyFrameRequestLimiter::requestsMerged() const {
    std::lock_guard lock(_mutex);
    return _merged;
}

std::chrono::steady_clock::time_point KeyFrameRequestLimiter::now() const {
    return _clock ? _clock() : std::chrono::steady_clock::now();
}

GstPadProbeReturn KeyFrameRequestLimiter::onEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    KeyFrameRequestLimiter& self = **static_cast<std::shared_ptr<KeyFrameRequestLimiter>*>(data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || !gst_video_event_is_force_key_unit(event))
        return GST_PAD_PROBE_OK;
    const auto at = self.now();
    std::lock_guard lock(self._mutex);
    if (!self._sentAny || at - self._lastSent >= self._interval) {
        self._sentAny = true;
        self._lastSent = at;
        ++self._sent;
        if (self._heldBack) { // this one goes instead
            gst_event_unref(self._heldBack);
            self._heldBack = nullptr;
            ++self._merged;
        }
        return GST_PAD_PROBE_OK;
    }
    if (self._heldBack) {
        gst_event_unref(self._heldBack);
        ++self._merged;
    }
    self._heldBack = gst_event_ref(event);
    // The sender of the request learns it was taken: it is, only later.
    return GstPadProbeReturn(GST_PAD_PROBE_DROP);
}

// Every packet out of the jitter buffer passes here, on its streaming thread: the first one after
// the interval sends what was held back.
GstPadProbeReturn KeyFrameRequestLimiter::onPacket(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    KeyFrameRequestLimiter& self = **static_cast<std::shared_ptr<KeyFrameRequestLimiter>*>(data);
    GstEvent* request = nullptr;
    {
        const auto at = self.now();
        std::lock_guard lock(self._mutex);
        if (!self._heldBack || at - self._lastSent < self._interval)
            return GST_PAD_PROBE_OK;
        request = self._heldBack;
        self._heldBack = nullptr;
    }
    // Passes onEvent again, now outside the interval; the pad's handler sends it on upstream.
    gst_pad_send_event(pad, request);
    return GST_PAD_PROBE_OK;
}

} // namespace media::gst
