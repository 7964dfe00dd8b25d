/*
 * Reads, stores and steps the mirror delay; read() and store() both go through clamped(), so a
 * value out of range neither enters the store here nor comes out of it.
 */
#include "models/choices/playback_delay_choice.h"

#include "platform/diagnostics/log.h"

#include <algorithm>
#include <cmath>

int PlaybackDelayChoice::read(const prefs::PreferenceStore& store) {
    try {
        const auto seconds = store.getDouble(kKey);
        return seconds ? clamped(*seconds) : 0;
    } catch (const prefs::PreferenceTypeError& error) {
        diagnostics::logLine(QString::fromStdString(error.what()));
        return 0;
    }
}

QCoro::Task<> PlaybackDelayChoice::store(prefs::PreferenceStore& store, int seconds) {
    co_await store.setDouble(kKey, clamped(seconds));
}

int PlaybackDelayChoice::nextKeyStep(int seconds) {
    // Relies on kKeySteps ascending: 7 from the slider goes to 10, and 20 or more goes to 0.
    for (const int step : kKeySteps)
        if (step > seconds)
            return step;
    return 0;
}

int PlaybackDelayChoice::clamped(double seconds) {
    if (!std::isfinite(seconds))
        return 0;
    return int(std::clamp<long long>(std::llround(seconds), 0, kMaxSeconds));
}
