/*
 * Loads and saves the picture's flip and rotation, each read on its own so that one bad value does
 * not cost the other; rotations pass through normalizedRotation() both ways.
 */
#include "models/choices/mirror_choices.h"

#include "platform/diagnostics/log.h"

#include <cmath>

namespace {
std::optional<double> readOrNothing(const prefs::PreferenceStore& store, const QString& key) {
    try {
        return store.getDouble(key);
    } catch (const prefs::PreferenceTypeError& error) {
        diagnostics::logLine(QString::fromStdString(error.what()));
        return std::nullopt;
    }
}
} // namespace

MirrorChoices MirrorChoices::read(const prefs::PreferenceStore& store) {
    MirrorChoices choices;
    if (const auto flip = readOrNothing(store, kFlipKey))
        choices.flip = *flip != 0;
    if (const auto rotation = readOrNothing(store, kRotationKey))
        choices.rotation = normalizedRotation(*rotation);
    return choices;
}

QCoro::Task<> MirrorChoices::storeFlip(prefs::PreferenceStore& store, bool flip) {
    co_await store.setDouble(kFlipKey, flip ? 1 : 0);
}

QCoro::Task<> MirrorChoices::storeRotation(prefs::PreferenceStore& store, int rotation) {
    co_await store.setDouble(kRotationKey, normalizedRotation(rotation));
}

int MirrorChoices::normalizedRotation(double degrees) {
    // llround() has no defined result for NaN or infinity.
    if (!std::isfinite(degrees))
        return 0;
    const long long quarters = std::llround(degrees / 90.0);
    // A C++ remainder keeps the sign, so adding 4 and reducing again brings it into 0 .. 3: -90
    // gives -1, then 3, then 270.
    return int(((quarters % 4) + 4) % 4) * 90;
}
