/*
 * Each reading becomes a target wait, which then moves the current one or leaves it; only the last
 * request's time, its total and the start of the calm spell carry over between calls.
 */
#include "platform/media/gst/adaptive_jitter_buffer_latency.h"

#include <algorithm>

namespace media::gst {

std::chrono::milliseconds AdaptiveJitterBufferLatency::update(const Reading& reading, Clock::time_point now) {
    if (reading.retransmissionsRequested > _requestedBefore)
        _lastRequest = now;
    _requestedBefore = reading.retransmissionsRequested;
    const bool retransmitting = _lastRequest && now - *_lastRequest < retransmissionsRecent;

    std::chrono::milliseconds target = 3 * reading.jitter;
    // A round trip of 120 ms gives 120 * 3 / 2 + 10 = 190 ms.
    if (retransmitting)
        target = std::max({target, whileRepairing, reading.retransmissionRoundTrip * 3 / 2 + step});
    target = std::clamp(target, floor, ceiling);

    if (target >= _current + step) {
        _current = target;
        _calmSince.reset();
    } else if (target + step <= _current) {
        if (!_calmSince)
            _calmSince = now;
        else if (now - *_calmSince >= calmBeforeLowering) {
            _current = target;
            _calmSince.reset();
        }
    } else {
        // A target within one step of the latency ends the calm spell.
        _calmSince.reset();
    }
    return _current;
}

} // namespace media::gst
