/*
 * Shows two check boxes whose states live in different places: the unattended choice in the
 * preference store, the start with the PC in an AutostartEntry. The constructor reads both, and
 * apply() compares each box with its source again and writes what differs. A failure to change the
 * entry makes apply() return false, which keeps SettingsPage open with the message visible.
 */
#include "view/setting_menu/unattended_settings_section.h"

#include "models/choices/unattended_choice.h"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

UnattendedSettingsSection::UnattendedSettingsSection(std::shared_ptr<autostart::AutostartEntry> autostart,
                                                     QWidget* parent)
    : QWidget(parent), _autostart(std::move(autostart)) {
    // Must come before the autostart box is filled, which calls isEnabled() on the entry.
    if (!_autostart)
        _autostart = autostart::createAutostartEntry();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(kTitle, this);
    title->setStyleSheet(QStringLiteral("QLabel { font-weight: 700; }"));
    column->addWidget(title);
    _unattendedBox = new QCheckBox(
        QStringLiteral("無人モードにする（全画面で起動してQRコードを表示し、通話の後も自動で表示し直す）"),
        this);
    _unattendedBox->setObjectName(QStringLiteral("unattendedBox"));
    _unattendedBox->setChecked(UnattendedChoice::read(*prefs::PreferenceStore::openNow()));
    column->addWidget(_unattendedBox);
    _autostartBox = new QCheckBox(QStringLiteral("PCの起動時にこのアプリを起動する"), this);
    _autostartBox->setObjectName(QStringLiteral("autostartBox"));
    _autostartBox->setChecked(_autostart->isEnabled());
    column->addWidget(_autostartBox);
    _errorLabel = new QLabel(this);
    _errorLabel->setObjectName(QStringLiteral("autostartError"));
    _errorLabel->setStyleSheet(QStringLiteral("QLabel { color: #c62828; }"));
    _errorLabel->setWordWrap(true);
    _errorLabel->hide();
    column->addWidget(_errorLabel);
}

bool UnattendedSettingsSection::apply() {
    if (_unattendedBox->isChecked() != UnattendedChoice::read(*prefs::PreferenceStore::openNow()))
        UnattendedChoice::store(*prefs::PreferenceStore::openNow(), _unattendedBox->isChecked());
    // The entry is touched only when it differs from the box. The unattended choice has been dealt
    // with by now and is not undone if this fails.
    if (_autostartBox->isChecked() != _autostart->isEnabled() &&
        !_autostart->setEnabled(_autostartBox->isChecked())) {
        _errorLabel->setText(_autostartBox->isChecked()
                                 ? QStringLiteral("PCの起動時に起動する設定を保存できませんでした")
                                 : QStringLiteral("PCの起動時に起動する設定を解除できませんでした"));
        _errorLabel->show();
        return false;
    }
    // Removes the message of an earlier failed attempt, also when the box was set back and nothing
    // had to change.
    _errorLabel->hide();
    return true;
}
