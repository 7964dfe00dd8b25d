#pragma once
// Hides the mouse pointer while the window is fullscreen and the pointer has been still for a
// while (2 s), so that nothing sits on the mirror picture; the next movement shows it again. Movement
// anywhere in the application counts: over the window, its menu and drop-down lists alike.

#include <QObject>
#include <QTimer>

#include <chrono>

class QWidget;

namespace ui {

class PointerHider : public QObject {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds kStillTime{2000};

    explicit PointerHider(QWidget& window, std::chrono::milliseconds stillTime = kStillTime);
    ~PointerHider() override;

    bool pointerHidden() const { return _hidden; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void _restartCountdown();
    void _hide();
    void _show();

    QWidget& _window;
    QTimer _still;
    bool _hidden = false;
};

} // namespace ui
