#pragma once
// The two durations the call screen runs on, as the settings screen keeps them in the preference
// store: the grace time after the window goes to the background ("backgroundDisconnectTime") and
// the display time of the camera picture ("videoCallDisconnectTime"), in seconds.
//
// The one place that says what is in effect: both screens read through here, so the settings
// screen shows (and saves) exactly what the call screen uses, also while nothing is stored.

#include "platform/prefs/preference_store.h"

#include <QString>

#include <limits>

class DisconnectTimes {
  public:
    static inline const QString kBackgroundKey = QStringLiteral("backgroundDisconnectTime");
    static inline const QString kVideoCallKey = QStringLiteral("videoCallDisconnectTime");

    // In effect while nothing is stored.
    static constexpr double kDefaultBackgroundSeconds = 20;
    static constexpr double kDefaultVideoCallSeconds = 300;
    // The call screen's hang-up timer fires this long after the display time.
    static constexpr int kHangUpMarginSeconds = 7;
    // QTimer counts in int milliseconds: a longer interval wraps (negative, or a few seconds).
    static constexpr int kLongestTimerSeconds = std::numeric_limits<int>::max() / 1000;
    static constexpr double kMaxBackgroundSeconds = kLongestTimerSeconds;
    static constexpr double kMaxVideoCallSeconds = kLongestTimerSeconds - kHangUpMarginSeconds;

    double background = kDefaultBackgroundSeconds;
    double videoCall = kDefaultVideoCallSeconds;

    // Both stored values, each clamped to what its timer holds, or the default where none is
    // stored. Throws prefs::PreferenceTypeError when either is a value of another type.
    static DisconnectTimes read(const prefs::PreferenceStore& store);

    // Into 0 .. the longest the timer holds.
    static double clampBackground(double seconds);
    static double clampVideoCall(double seconds);

    // Whole seconds, as the timers run them (halves away from zero).
    int backgroundInSeconds() const;
    int videoCallInSeconds() const;
};
