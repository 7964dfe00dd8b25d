#pragma once
// The list of keys (F1 or ?), over the whole window: one row per entry of the keymap, so what it
// shows is what the keys do. F1, ?, Esc or a click closes it.

#include <QWidget>

class QGridLayout;

namespace ui {

class KeysHelpOverlay : public QWidget {
    Q_OBJECT
  public:
    static inline const QString kTitle = QStringLiteral("キー操作");

    // Covers `window` while shown; hidden at first. Plugs F1/? and Esc into the window's keys.
    explicit KeysHelpOverlay(QWidget& window);

    void toggle();
    // The rows as shown: key label, then description.
    QList<QPair<QString, QString>> rows() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QWidget& _window;
    QGridLayout* _grid = nullptr;
};

} // namespace ui
