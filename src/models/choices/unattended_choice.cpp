/*
 * Stores the flag before the shared notifier emits, so a listener that reads the store back finds
 * the new value.
 */
#include "models/choices/unattended_choice.h"

bool UnattendedChoice::read(const prefs::PreferenceStore& store) {
    return store.getBool(kKey).value_or(false);
}

void UnattendedChoice::store(prefs::PreferenceStore& store, bool enabled) {
    store.setBool(kKey, enabled);
    emit changes().changed(enabled);
}

UnattendedChoice& UnattendedChoice::changes() {
    static UnattendedChoice notifier;
    return notifier;
}
