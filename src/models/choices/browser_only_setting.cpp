/*
 * Keeps one flag in QSettings, written out at once so other processes can read it.
 */
#include "models/choices/browser_only_setting.h"

#include <QSettings>

bool BrowserOnlySetting::stored() {
    return QSettings().value(kKey, false).toBool();
}

void BrowserOnlySetting::store(bool enabled) {
    QSettings settings;
    settings.setValue(kKey, enabled);
    settings.sync();
}
