#pragma once
// The stored delay of the delayed mirror ("mirrorDelaySeconds", whole seconds 0 .. 30, 0 = off) in
// the preference store beside the other choices. The D key on the call screen steps it through
// off, 3, 5, 10 and 20 s; the settings screen's slider sets any whole second up to 30.

#include "platform/prefs/preference_store.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <array>
#include <chrono>

class PlaybackDelayChoice {
  public:
    static inline const QString kKey = QStringLiteral("mirrorDelaySeconds");
    static constexpr int kMaxSeconds = 30;
    static constexpr std::array<int, 5> kKeySteps = {0, 3, 5, 10, 20};

    // What is stored, clamped to 0 .. 30; 0 when nothing (or something unreadable) is.
    static int read(const prefs::PreferenceStore& store);
    static QCoro::Task<> store(prefs::PreferenceStore& store, int seconds);

    // The D key's next step after `seconds`: the next larger step, off after the last.
    static int nextKeyStep(int seconds);
    static int clamped(double seconds);
    static std::chrono::milliseconds asDelay(int seconds) { return std::chrono::seconds(clamped(seconds)); }
};
