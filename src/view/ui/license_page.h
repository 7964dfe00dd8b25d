#pragma once
// The licence list: the application's name, version and icon above the components it is built
// from; choosing one shows its notice and full licence text.

#include <QWidget>

class QLabel;
class QListWidget;
class QPlainTextEdit;

namespace ui {

class LicensePage : public QWidget {
    Q_OBJECT
  public:
    LicensePage(const QString& applicationName, const QString& applicationVersion, QWidget* parent = nullptr);

    QString applicationName() const;
    QString applicationVersion() const;
    // The standard information icon, as shown.
    QLabel* iconLabel() const { return _icon; }
    QListWidget* components() const { return _components; }
    QString shownText() const;

  private:
    QLabel* _icon = nullptr;
    QLabel* _name = nullptr;
    QLabel* _version = nullptr;
    QListWidget* _components = nullptr;
    QPlainTextEdit* _text = nullptr;
};

} // namespace ui
