/*
 * Watches one window through a Qt event filter and turns its events into names that go to
 * listeners in two steps: first the general callback, then the one for that name, if there is one.
 * attach chooses the window, and the filter sends each recognised change through emitEvent. The
 * filter swallows only an intercepted close; other events still reach the window. Listeners are
 * plain pointers, so each must be removed before it is destroyed.
 */
#include "platform/window/window_events.h"

#include <QCloseEvent>
#include <QEvent>
#include <QWindowStateChangeEvent>

#include <algorithm>

namespace window {
namespace {
// Named callback for an event; events without one ("move", "resized", ...) only reach onWindowEvent.
void callNamedCallback(WindowListener* listener, const QString& eventName) {
    if (eventName == QLatin1String("close"))
        listener->onWindowClose();
    else if (eventName == QLatin1String("minimize"))
        listener->onWindowMinimize();
    else if (eventName == QLatin1String("restore"))
        listener->onWindowRestore();
    else if (eventName == QLatin1String("focus"))
        listener->onWindowFocus();
    else if (eventName == QLatin1String("blur"))
        listener->onWindowBlur();
    else if (eventName == QLatin1String("maximize"))
        listener->onWindowMaximize();
    else if (eventName == QLatin1String("unmaximize"))
        listener->onWindowUnmaximize();
    else if (eventName == QLatin1String("resize"))
        listener->onWindowResize();
    else if (eventName == QLatin1String("enter-full-screen"))
        listener->onWindowEnterFullScreen();
    else if (eventName == QLatin1String("leave-full-screen"))
        listener->onWindowLeaveFullScreen();
}
} // namespace

WindowEvents& WindowEvents::instance() {
    static WindowEvents events;
    return events;
}

void WindowEvents::attach(QWidget* window) {
    // Moving to another window takes the filter off the old one first. Null just detaches, and the
    // QPointer clears itself if the window is destroyed.
    if (_window)
        _window->removeEventFilter(this);
    _window = window;
    if (_window)
        _window->installEventFilter(this);
}

void WindowEvents::addListener(WindowListener* listener) {
    // A second registration is ignored and keeps the first place in the order.
    if (std::find(_listeners.begin(), _listeners.end(), listener) == _listeners.end())
        _listeners.push_back(listener);
}

void WindowEvents::removeListener(WindowListener* listener) {
    std::erase(_listeners, listener);
}

void WindowEvents::setPreventClose(bool prevent) {
    _preventClose = prevent;
}

void WindowEvents::emitEvent(const QString& eventName) {
    // A listener may remove itself or others while being told; the snapshot keeps the order
    // stable, and a listener that has gone away ends the delivery.
    const std::vector<WindowListener*> snapshot = _listeners;
    for (WindowListener* listener : snapshot) {
        // Only the address is compared, so a listener deleted meanwhile is not touched by this
        // check.
        if (std::find(_listeners.begin(), _listeners.end(), listener) == _listeners.end())
            return;
        listener->onWindowEvent(eventName);
        callNamedCallback(listener, eventName);
    }
}

bool WindowEvents::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _window)
        return QObject::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::Close:
        if (_preventClose) {
            // Ignoring the event tells Qt that the close was refused, and returning true keeps it
            // from the window's own handler. With interception off, the event goes on to the
            // window and no "close" is emitted.
            event->ignore();
            emitEvent(QStringLiteral("close"));
            return true;
        }
        break;
    case QEvent::WindowStateChange: {
        const Qt::WindowStates before = static_cast<QWindowStateChangeEvent*>(event)->oldState();
        // Qt sends this event after the change, so windowState() already holds the new state.
        const Qt::WindowStates after = _window->windowState();
        const auto entered = [&](Qt::WindowState s) { return !(before & s) && (after & s); };
        const auto left = [&](Qt::WindowState s) { return (before & s) && !(after & s); };
        // The checks are independent because one change can flip several flags: going from
        // maximized to full-screen with the maximized flag dropped emits "unmaximize", then
        // "enter-full-screen". Minimizing a window that keeps its maximized flag emits only
        // "minimize".
        if (entered(Qt::WindowMinimized))
            emitEvent(QStringLiteral("minimize"));
        if (left(Qt::WindowMinimized))
            emitEvent(QStringLiteral("restore"));
        if (entered(Qt::WindowMaximized))
            emitEvent(QStringLiteral("maximize"));
        if (left(Qt::WindowMaximized))
            emitEvent(QStringLiteral("unmaximize"));
        if (entered(Qt::WindowFullScreen))
            emitEvent(QStringLiteral("enter-full-screen"));
        if (left(Qt::WindowFullScreen))
            emitEvent(QStringLiteral("leave-full-screen"));
        break;
    }
    case QEvent::WindowActivate:
        emitEvent(QStringLiteral("focus"));
        break;
    case QEvent::WindowDeactivate:
        emitEvent(QStringLiteral("blur"));
        break;
    case QEvent::Resize:
        emitEvent(QStringLiteral("resize"));
        break;
    case QEvent::Move:
        emitEvent(QStringLiteral("move"));
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace window
