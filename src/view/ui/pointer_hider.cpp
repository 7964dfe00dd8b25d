/*
 * Watches the application's events and restarts a single-shot timer on pointer activity; when the
 * timer runs out in fullscreen, a blank override cursor is set. _hidden records whether that
 * cursor is in place.
 */
#include "view/ui/pointer_hider.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace ui {

PointerHider::PointerHider(QWidget& window, std::chrono::milliseconds stillTime)
    : QObject(&window), _window(window) {
    _still.setSingleShot(true);
    _still.setInterval(stillTime);
    connect(&_still, &QTimer::timeout, this, &PointerHider::_hide);
    _window.installEventFilter(this);
    // Every native window of the application sees its pointer's movements, also over child widgets
    // without mouse tracking and over popups (the menu, a drop-down list).
    qApp->installEventFilter(this);
}

PointerHider::~PointerHider() {
    qApp->removeEventFilter(this);
    _show();
}

bool PointerHider::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::WindowStateChange:
        if (watched == &_window)
            _restartCountdown();
        break;
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::Enter:
        // Qt delivers a movement to the native window and then to a widget inside it; only the
        // first is counted.
        if (watched->isWindowType())
            _restartCountdown();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void PointerHider::_restartCountdown() {
    _show();
    // start() on a running timer begins the full time again. Outside fullscreen no countdown runs.
    if (_window.isFullScreen())
        _still.start();
    else
        _still.stop();
}

void PointerHider::_hide() {
    // Override cursors form a stack, so _hidden pairs each one set with one restore.
    if (_hidden || !_window.isFullScreen())
        return;
    _hidden = true;
    QGuiApplication::setOverrideCursor(Qt::BlankCursor);
}

void PointerHider::_show() {
    if (!_hidden)
        return;
    _hidden = false;
    QGuiApplication::restoreOverrideCursor();
}

} // namespace ui
