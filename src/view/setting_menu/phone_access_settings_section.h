#pragma once
// The settings screen's section "接続できるスマートフォン": the box "ブラウザのみ", which closes the local
// server to every client but the phone browsers paired through the QR code (BrowserOnlySetting). Shows what
// is stored when built; apply() keeps what the box says (the screen calls it from its Save button, so Cancel
// changes nothing).

#include <QWidget>

class QCheckBox;

class PhoneAccessSettingsSection : public QWidget {
    Q_OBJECT
  public:
    static inline const QString kTitle = QStringLiteral("接続できるスマートフォン");
    static inline const QString kBrowserOnlyText = QStringLiteral("ブラウザのみ");

    explicit PhoneAccessSettingsSection(QWidget* parent = nullptr);

    QCheckBox* browserOnlyBox() const { return _browserOnlyBox; }

    // Stores the box's state; true when that changed the stored setting.
    bool apply();

  private:
    QCheckBox* _browserOnlyBox = nullptr;
};
