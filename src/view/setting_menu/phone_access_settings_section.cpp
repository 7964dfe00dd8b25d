/*
 * Builds a bold title, one check box and a wrapped explanation. The box is filled once from
 * BrowserOnlySetting; apply() writes it back and tells SettingsPage through its result whether to
 * emit phoneAccessChanged().
 */
#include "view/setting_menu/phone_access_settings_section.h"

#include "models/choices/browser_only_setting.h"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

PhoneAccessSettingsSection::PhoneAccessSettingsSection(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(kTitle, this);
    title->setStyleSheet(QStringLiteral("QLabel { font-weight: 700; }"));
    column->addWidget(title);
    _browserOnlyBox = new QCheckBox(kBrowserOnlyText, this);
    _browserOnlyBox->setObjectName(QStringLiteral("browserOnlyBox"));
    _browserOnlyBox->setChecked(BrowserOnlySetting::stored());
    column->addWidget(_browserOnlyBox);
    auto* explanation = new QLabel(
        QStringLiteral(
            "「ブラウザで接続する」のQRコードを読み取ったスマートフォンのブラウザだけが接続できます。"
            "スマートフォン版の専用アプリは接続できなくなります。保存するとサーバーを起動し直します。"),
        this);
    explanation->setWordWrap(true);
    column->addWidget(explanation);
}

bool PhoneAccessSettingsSection::apply() {
    const bool enabled = _browserOnlyBox->isChecked();
    // Compared with what is stored at this moment, not with what was shown when the box was built.
    // Equal values write nothing and return false.
    if (enabled == BrowserOnlySetting::stored())
        return false;
    BrowserOnlySetting::store(enabled);
    return true;
}
