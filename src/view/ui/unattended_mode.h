#pragma once
// Unattended mode, for a PC that nobody stands at (a shop's fitting area, a gym): the window starts
// fullscreen with the call screen open, and when a call has ended and the home screen is back, the
// call screen opens again after a short countdown that the home screen shows in one line. Any key
// or click during the countdown cancels it: nothing reopens until the call screen is next opened by
// hand, and the end of that call counts down again. Staff leave the call screen with its back control or Esc;
// that does not reopen it. Off (the default), nothing here changes how the application behaves.
// The countdown waits while the window is minimised: the call screen opens where people see it.
//
// The stored choice is UnattendedChoice; storing it turns the mode on or off at once in every window.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>

class QLabel;
class QWidget;

namespace ui {

class Navigator;

class UnattendedMode : public QObject {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds kReopenDelay{3000};

    struct Options {
        bool enabled = false;
        std::chrono::milliseconds reopenDelay = kReopenDelay;
        // How the window goes fullscreen (its state is set when empty); the root's placement
        // keeps that apart from the user's own choice.
        std::function<void()> enterFullScreen{};
        // How the window leaves that fullscreen when the mode is turned off (its state is unset
        // when empty).
        std::function<void()> leaveFullScreen{};
    };

    // `window` is made fullscreen, `home` is the navigator's root page (the notice goes at its
    // foot), `openCallScreen` pushes a new call screen.
    UnattendedMode(QWidget& window, Navigator& navigator, QWidget& home, std::function<void()> openCallScreen,
                   Options options, QObject* parent = nullptr);
    ~UnattendedMode() override;

    bool enabled() const { return _options.enabled; }
    // Turns the mode on (fullscreen; the call screen after a countdown when the home screen is on
    // top) or off (the window as the user chose it, no countdown).
    void setEnabled(bool enabled);
    // The countdown to reopening runs.
    bool reopenPending() const { return _reopenTimer.isActive(); }
    QLabel* notice() const { return _notice; }

    // The notice for the seconds left: "3秒後に…".
    static QString noticeText(int secondsLeft);

  signals:
    void reopenScheduled();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private slots:
    void _onCallEnded();

  private:
    void _turnOn();
    void _turnOff();
    void _onTopChanged(QWidget* top);
    void _startCountdown();
    void _stopCountdown();
    void _updateNotice();
    void _reopen();

    QWidget& _window;
    Navigator& _navigator;
    QWidget& _home;
    std::function<void()> _openCallScreen;
    Options _options;
    QLabel* _notice = nullptr;
    QTimer _reopenTimer;
    QTimer _noticeTicker;
    QElapsedTimer _countdownClock;
    QPointer<QWidget> _callScreen;
    bool _callEnded = false;
    // A countdown is due once the window is no longer minimised.
    bool _countdownWaitsForWindow = false;
};

} // namespace ui
