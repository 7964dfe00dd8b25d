/*
 * Decides for each packet whether a simulated link loses it or when it leaves, with times in
 * microseconds. next() takes one packet at a time and checks outage, random loss, burst loss and
 * the rate-limited queue in that order, then adds delay, jitter and swing. The burst state, the
 * time the link is free and the last departure carry over between calls, so results depend on the
 * order of the packets.
 */
#include "support/impairment_model.h"

#include <algorithm>
#include <cmath>

std::optional<ImpairmentProfile> ImpairmentProfile::named(const std::string& name) {
    ImpairmentProfile profile;
    profile.name = name;
    if (name == "clean") {
    } else if (name == "loss2") {
        profile.lossRate = 0.02;
    } else if (name == "loss3") {
        profile.lossRate = 0.03;
    } else if (name == "burst") {
        // In the bad state 1 packet in 4 on average (runs of ~4), 3.8 % of the time: ~3 % lost.
        profile.goodToBad = 0.01;
        profile.badToGood = 0.25;
        profile.lossInBad = 0.75;
    } else if (name == "jitter") {
        profile.delayMs = 30;
        profile.jitterMs = 20;
    } else if (name == "swing160") {
        // Queueing that swings by 160 ms: a busy access point's buffer filling and draining.
        profile.delayMs = 10;
        profile.swingMs = 160;
        profile.swingPeriodMs = 2000;
        profile.keepOrder = true;
    } else if (name == "cap1500") {
        profile.rateKbps = 1500;
        profile.queueMs = 300;
    } else if (name == "outage3") {
        profile.outageEveryMs = 30000;
        profile.outageMs = 3000;
    } else {
        return std::nullopt;
    }
    return profile;
}

// Keep in step with the branches of named(), which do not use this list.
std::vector<std::string> ImpairmentProfile::names() {
    return {"clean", "loss2", "loss3", "burst", "jitter", "swing160", "cap1500", "outage3"};
}

ImpairmentModel::ImpairmentModel(ImpairmentProfile profile, std::uint64_t seed, std::int64_t startUs)
    : _profile(std::move(profile)), _random(seed), _startUs(startUs) {}

bool ImpairmentModel::inTimedOutage(std::int64_t arrivalUs) const {
    if (_profile.outageEveryMs <= 0 || _profile.outageMs <= 0)
        return false;
    const std::int64_t period = std::int64_t(_profile.outageEveryMs) * 1000;
    const std::int64_t phase = (arrivalUs - _startUs) % period;
    // The outage closes each period: with outage3 packets pass for 27 s, then are lost from 27 s
    // to 30 s.
    return phase >= period - std::int64_t(_profile.outageMs) * 1000;
}

ImpairmentModel::Verdict ImpairmentModel::next(std::size_t bytes, std::int64_t arrivalUs) {
    // Every draw is made for every packet, whatever its fate, so that one impairment does not
    // shift the random sequence of another.
    const double lossDraw = draw();
    const double transitionDraw = draw();
    const double burstDraw = draw();
    const double jitterDraw = draw();
    // The state moves on before the loss check, so the packet that enters the bad state can
    // already be lost. It moves during outages too.
    _bad = _bad ? transitionDraw >= _profile.badToGood : transitionDraw < _profile.goodToBad;

    if (_manualOutage || inTimedOutage(arrivalUs))
        return {Fate::LostInOutage, 0};
    if (lossDraw < _profile.lossRate)
        return {Fate::Lost, 0};
    if (_bad && burstDraw < _profile.lossInBad)
        return {Fate::LostInBurst, 0};

    std::int64_t sentUs = arrivalUs;
    if (_profile.rateKbps > 0) {
        const std::int64_t startUs = std::max(arrivalUs, _linkFreeUs);
        // A packet that would wait longer than queueMs is dropped and leaves _linkFreeUs as it
        // was, so it takes up no link time.
        if (startUs - arrivalUs > std::int64_t(_profile.queueMs) * 1000)
            return {Fate::QueueFull, 0};
        // Bits * 1000 / kbit/s gives microseconds: 1500 bytes at 1500 kbit/s occupy the link for
        // 8000 us.
        _linkFreeUs = startUs + std::int64_t(bytes) * 8 * 1000 / _profile.rateKbps;
        sentUs = _linkFreeUs;
    }
    const double jitterUs = (jitterDraw * 2 - 1) * _profile.jitterMs * 1000.0;
    double swingUs = 0;
    if (_profile.swingMs > 0 && _profile.swingPeriodMs > 0) {
        const double period = _profile.swingPeriodMs * 1000.0;
        const double phase = std::fmod(double(arrivalUs - _startUs), period) / period; // 0..1
        // A triangle wave: with swingMs 160, phase 0.25 adds 80 ms, 0.5 adds 160 ms and 0.75 adds
        // 80 ms again.
        swingUs = _profile.swingMs * 1000.0 * (phase < 0.5 ? 2 * phase : 2 * (1 - phase));
    }
    // The sum is held at 0 or more, so jitter larger than the delay cannot make a packet leave
    // before it was sent.
    std::int64_t departureUs = sentUs + std::max<std::int64_t>(0, std::int64_t(_profile.delayMs) * 1000 +
                                                                      std::int64_t(jitterUs + swingUs));
    // Without keepOrder, jitter may let a later packet leave before an earlier one.
    if (_profile.keepOrder)
        departureUs = std::max(departureUs, _lastDepartureUs);
    _lastDepartureUs = std::max(_lastDepartureUs, departureUs);
    return {Fate::Forwarded, departureUs};
}
