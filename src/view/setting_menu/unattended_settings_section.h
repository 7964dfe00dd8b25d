#pragma once
// The settings screen's section "無人モード": unattended mode on or off, and starting the
// application when the user logs in to the PC. Shows what is stored when built; apply() keeps what
// the boxes say (the screen calls it from its Save button, so Cancel changes nothing).

#include "platform/autostart/autostart_entry.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;

class UnattendedSettingsSection : public QWidget {
    Q_OBJECT
  public:
    static inline const QString kTitle = QStringLiteral("無人モード");

    // `autostart` defaults to the platform's entry for this executable.
    explicit UnattendedSettingsSection(std::shared_ptr<autostart::AutostartEntry> autostart = nullptr,
                                       QWidget* parent = nullptr);

    QCheckBox* unattendedBox() const { return _unattendedBox; }
    QCheckBox* autostartBox() const { return _autostartBox; }
    // Says why the autostart entry could not be changed; hidden otherwise.
    QLabel* errorLabel() const { return _errorLabel; }

    // Stores the unattended setting and writes or removes the autostart entry when they changed.
    // False (and the reason shown) when the entry could not be changed.
    bool apply();

  private:
    std::shared_ptr<autostart::AutostartEntry> _autostart;
    QCheckBox* _unattendedBox = nullptr;
    QCheckBox* _autostartBox = nullptr;
    QLabel* _errorLabel = nullptr;
};
