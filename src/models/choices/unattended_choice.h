#pragma once
// Whether the application runs in unattended mode (see ui::UnattendedMode), stored as the boolean
// "unattended" in group "app" of the preference store. Storing it tells every listener at once, so
// that the mode turns on or off in every open window in the same turn.

#include "platform/prefs/preference_store.h"

#include <QObject>
#include <QString>

class UnattendedChoice : public QObject {
    Q_OBJECT
  public:
    static inline const QString kKey = QStringLiteral("app/unattended");

    // The stored choice; false when none is stored.
    static bool read(const prefs::PreferenceStore& store);
    // Stores the choice and then emits changed() on changes().
    static void store(prefs::PreferenceStore& store, bool enabled);

    // The one object that announces stored changes.
    static UnattendedChoice& changes();

  signals:
    void changed(bool enabled);

  private:
    UnattendedChoice() = default;
};
