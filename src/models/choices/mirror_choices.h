#pragma once
// The stored choices of how the call screen shows the picture: mirrored left to right or not
// ("mirrorFlip", 1 or 0) and turned clockwise by 0, 90, 180 or 270 degrees ("mirrorRotation"), in
// the preference store beside the two durations. The keys on the call screen and the settings
// screen's section "ミラー表示" both read and write them through here.

#include "platform/prefs/preference_store.h"

#include <QCoro/QCoroTask>
#include <QString>

class MirrorChoices {
  public:
    static inline const QString kFlipKey = QStringLiteral("mirrorFlip");
    static inline const QString kRotationKey = QStringLiteral("mirrorRotation");

    // As the call screen looked before there were choices: not mirrored, not turned.
    bool flip = false;
    int rotation = 0; // 0, 90, 180 or 270

    // What is stored; a value that is missing or of another type leaves that choice at its default.
    static MirrorChoices read(const prefs::PreferenceStore& store);

    static QCoro::Task<> storeFlip(prefs::PreferenceStore& store, bool flip);
    static QCoro::Task<> storeRotation(prefs::PreferenceStore& store, int rotation);

    // Any angle in degrees to the nearest quarter turn, in 0 .. 270.
    static int normalizedRotation(double degrees);
};
