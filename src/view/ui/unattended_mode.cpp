/*
 * Drives the countdown that brings the call screen back on a machine nobody attends.
 * Navigator::topChanged carries the control: a call screen arriving on top is followed through
 * leaveRequested, which sets _callEnded, and the home page coming back uses up that flag to start
 * the countdown. _reopenTimer alone decides when to open, while _noticeTicker and _countdownClock
 * only feed the text. The application-wide event filter set in _turnOn() ends a running countdown
 * on input and starts one that was held back by a minimised window.
 */
#include "view/ui/unattended_mode.h"

#include "models/choices/unattended_choice.h"
#include "platform/diagnostics/log.h"
#include "view/window/call_screen_page.h"
#include "view/window/navigator.h"
#include "view/window/window_keys.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>

#include <cmath>

namespace ui {

QString UnattendedMode::noticeText(int secondsLeft) {
    return QStringLiteral("%1秒後にQRコードを表示します（キーを押すかクリックすると取り消します）")
        .arg(secondsLeft);
}

UnattendedMode::UnattendedMode(QWidget& window, Navigator& navigator, QWidget& home,
                               std::function<void()> openCallScreen, Options options, QObject* parent)
    : QObject(parent), _window(window), _navigator(navigator), _home(home),
      _openCallScreen(std::move(openCallScreen)), _options(options) {
    connect(&UnattendedChoice::changes(), &UnattendedChoice::changed, this, &UnattendedMode::setEnabled);
    _reopenTimer.setSingleShot(true);
    _reopenTimer.setInterval(_options.reopenDelay);
    connect(&_reopenTimer, &QTimer::timeout, this, &UnattendedMode::_reopen);
    // The text is worked out from _countdownClock on each tick, so late ticks do not add up; five
    // a second keep the shown number close to the true one.
    _noticeTicker.setInterval(200);
    connect(&_noticeTicker, &QTimer::timeout, this, &UnattendedMode::_updateNotice);
    connect(&_navigator, &Navigator::topChanged, this, &UnattendedMode::_onTopChanged);
    // The connections above are made even when the mode is off, so that a later change of the
    // stored choice can turn it on.
    if (!_options.enabled)
        return;
    _turnOn();
    // Once the window is up: the same as pressing the home button.
    QTimer::singleShot(0, this, [this] {
        // Checked again because the mode may have been turned off, or another page pushed, before
        // the event loop reached this call.
        if (_options.enabled && _navigator.top() == &_home)
            _openCallScreen();
    });
}

UnattendedMode::~UnattendedMode() {
    if (_options.enabled)
        qApp->removeEventFilter(this);
}

void UnattendedMode::setEnabled(bool enabled) {
    // A repeated value must not reach _turnOn(), which would add a second Esc handler. The
    // constructor calls _turnOn() directly because _options.enabled is already true there and this
    // test would return.
    if (enabled == _options.enabled)
        return;
    _options.enabled = enabled;
    if (enabled) {
        _turnOn();
        // The settings screen is usually still on top: the countdown starts when it goes.
        _callEnded = _navigator.top() != &_home;
        // With another page on top, the flag set above stands in for an ended call and
        // _onTopChanged() starts the countdown when home returns. With home already on top no such
        // signal is due, so it starts here.
        if (!_callEnded)
            _startCountdown();
    } else {
        _turnOff();
    }
}

void UnattendedMode::_turnOn() {
    // Made once and kept when the mode goes off, so turning it on again reuses the label. The home
    // page owns it as its parent.
    if (!_notice) {
        _notice = new QLabel(&_home);
        _notice->setObjectName(QStringLiteral("unattendedNotice"));
        _notice->setAlignment(Qt::AlignCenter);
        _notice->setStyleSheet(QStringLiteral("QLabel { font-size: 18px; color: #1e6fb8; }"));
        // Showing it must not move the home button.
        QSizePolicy policy = _notice->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        _notice->setSizePolicy(policy);
        _notice->hide();
        if (_home.layout())
            _home.layout()->addWidget(_notice);
    }

    // Staff leave the call screen with Esc. A handler added later (the key list) is asked first;
    // made before the filter below, so that the filter sees every key before the window's keys do.
    ui::WindowKeys::forWindow(_window).addHandler(ui::WindowAction::LeaveFullscreen, this, [this] {
        if (!qobject_cast<CallScreenPage*>(_navigator.top()))
            return false;
        // This pop does not go through leaveRequested, so leaving this way does not itself mark
        // the call as ended.
        _navigator.pop(_navigator.top());
        return true;
    });
    // Set on the application object, not the window, so that input to any widget counts as someone
    // being there.
    qApp->installEventFilter(this);

    diagnostics::logLine(QStringLiteral("Unattended mode"));
    if (_options.enterFullScreen)
        _options.enterFullScreen();
    else
        _window.setWindowState(_window.windowState() | Qt::WindowFullScreen);
}

void UnattendedMode::_turnOff() {
    // Also clears _countdownWaitsForWindow; otherwise restoring a minimised window could start a
    // countdown with the mode off.
    _stopCountdown();
    _callEnded = false;
    qApp->removeEventFilter(this);
    // Without this the Esc handler would outlive the mode, and the next _turnOn() would add
    // another.
    if (auto* keys = ui::WindowKeys::of(&_window))
        keys->removeHandlers(this);
    diagnostics::logLine(QStringLiteral("Unattended mode off"));
    if (_options.leaveFullScreen)
        _options.leaveFullScreen();
    else
        _window.setWindowState(_window.windowState() & ~Qt::WindowFullScreen);
}

void UnattendedMode::_onTopChanged(QWidget* top) {
    if (!_options.enabled)
        return;
    if (top != &_home) {
        _stopCountdown();
        auto* callScreen = qobject_cast<CallScreenPage*>(top);
        // The same call screen is reported again when a page above it is popped. Comparing with
        // _callScreen connects it once and keeps a _callEnded that was set meanwhile.
        if (callScreen && top != _callScreen) {
            _callScreen = top;
            _callEnded = false;
            // Emitted only when the call ended; the back control and Esc leave without it.
            connect(callScreen, &CallScreenPage::leaveRequested, this, &UnattendedMode::_onCallEnded);
        }
        return;
    }
    // Taken and cleared in one go, so that one ended call gives one countdown: later returns to
    // home, say from a settings page, find the flag false.
    const bool callEnded = _callEnded;
    _callEnded = false;
    _callScreen = nullptr;
    if (callEnded)
        _startCountdown();
}

void UnattendedMode::_onCallEnded() {
    // A call screen that has left is deleted later and could still emit; only the one being
    // followed may set the flag.
    if (sender() == _callScreen)
        _callEnded = true;
}

void UnattendedMode::_startCountdown() {
    // Nobody sees a minimised window: counting starts when it is shown again.
    _countdownWaitsForWindow = _window.isMinimized();
    // In this state no timer runs and reopenPending() is false; eventFilter() calls this method
    // again once the window is back.
    if (_countdownWaitsForWindow)
        return;
    _countdownClock.start();
    _reopenTimer.start();
    _noticeTicker.start();
    // Needs the clock started above, and comes before show() so that the label does not appear
    // with an old number.
    _updateNotice();
    _notice->show();
    emit reopenScheduled();
}

void UnattendedMode::_stopCountdown() {
    _countdownWaitsForWindow = false;
    _reopenTimer.stop();
    _noticeTicker.stop();
    if (_notice)
        _notice->hide();
}

void UnattendedMode::_updateNotice() {
    // Rounded up and held at zero: with a delay of 3000 ms, 1200 ms elapsed leaves 1800 ms and
    // shows 2, while 3100 ms elapsed gives -100, held at 0.
    const qint64 leftMs = std::max<qint64>(0, _options.reopenDelay.count() - _countdownClock.elapsed());
    _notice->setText(noticeText(int(std::ceil(leftMs / 1000.0))));
}

void UnattendedMode::_reopen() {
    // The single-shot timer has ended by itself, but the ticker still runs and the notice still
    // shows.
    _stopCountdown();
    if (_navigator.top() != &_home)
        return;
    if (_window.isMinimized())
        _startCountdown(); // minimised meanwhile: waits for the window again
    else
        _openCallScreen();
}

bool UnattendedMode::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::KeyPress || type == QEvent::MouseButtonPress || type == QEvent::TouchBegin) {
        // The input is only observed and still reaches its target. _callEnded was cleared when the
        // countdown began, so stopping the timers is enough to cancel it.
        if (_reopenTimer.isActive()) {
            _stopCountdown();
            diagnostics::logLine(QStringLiteral("Unattended reopen cancelled"));
        }
    } else if ((type == QEvent::WindowStateChange || type == QEvent::Show) && watched == &_window &&
               _countdownWaitsForWindow && !_window.isMinimized() && _navigator.top() == &_home) {
        // Deferred: the state change is still being delivered.
        QTimer::singleShot(0, this, [this] {
            // Show and WindowStateChange may each queue this call. The first to start the
            // countdown clears the waiting flag, so the second does nothing.
            if (_countdownWaitsForWindow && !_window.isMinimized())
                _startCountdown();
        });
    }
    return QObject::eventFilter(watched, event);
}

} // namespace ui
