/*
 * Turns the stored durations into values a timer can hold: read() clamps on loading, and the
 * whole-second getters clamp again because the fields are public and may have changed since.
 */
#include "models/choices/disconnect_times.h"

#include <algorithm>
#include <cmath>

DisconnectTimes DisconnectTimes::read(const prefs::PreferenceStore& store) {
    DisconnectTimes times;
    times.background = clampBackground(store.getDouble(kBackgroundKey).value_or(kDefaultBackgroundSeconds));
    times.videoCall = clampVideoCall(store.getDouble(kVideoCallKey).value_or(kDefaultVideoCallSeconds));
    return times;
}

double DisconnectTimes::clampBackground(double seconds) {
    return std::clamp(seconds, 0.0, kMaxBackgroundSeconds);
}

double DisconnectTimes::clampVideoCall(double seconds) {
    return std::clamp(seconds, 0.0, kMaxVideoCallSeconds);
}

int DisconnectTimes::backgroundInSeconds() const {
    // Clamping before rounding keeps the result within int; 2.5 becomes 3.
    return int(std::lround(clampBackground(background)));
}

int DisconnectTimes::videoCallInSeconds() const {
    return int(std::lround(clampVideoCall(videoCall)));
}
