#include "view/ui/pointer_hider.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace ui {

PointerHider::PointerHider(QWidget& window, std::chrono::milliseconds stillTime)
    : QObject(&window), _window(window) {
    _still.setSingleShot(true);
    _still.setInterval(stillTime);
    connect(&_still, &QTimer::timeout, this, &PointerHider::_hide);
    _window.installEventFilter(this);
    _watchWindowHandle();
}

PointerHider::~PointerHider() {
    _show();
}

// Movements over child widgets without mouse tracking never reach a widget's filter; the native
// window sees every one.
void PointerHider::_watchWindowHandle() {
    if (_handle || !_window.windowHandle())
        return;
    _handle = _window.windowHandle();
    _handle->installEventFilter(this);
}

bool PointerHider::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::WinIdChange:
        if (watched == &_window)
            _watchWindowHandle();
        break;
    case QEvent::WindowStateChange:
        if (watched == &_window)
            _restartCountdown();
        break;
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::Enter:
        if (watched == _handle)
            _restartCountdown();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void PointerHider::_restartCountdown() {
    _show();
    if (_window.isFullScreen())
        _still.start();
    else
        _still.stop();
}

void PointerHider::_hide() {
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
