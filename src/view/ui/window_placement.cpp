/*
 * Keeps a window's geometry and fullscreen choice in QSettings. An event filter on the window
 * restarts a one-shot timer on each move, resize or state change, so a long drag ends in one save
 * after it rests. _fullScreenChosen is held apart from the window's actual state: the two methods
 * that force or release fullscreen raise _forcingFullScreen around their change, and the filter
 * then leaves the choice alone.
 */
#include "view/ui/window_placement.h"

#include <QEvent>
#include <QSettings>
#include <QWidget>
#include <QWindowStateChangeEvent>

namespace ui {

WindowPlacement::WindowPlacement(QWidget& window) : QObject(&window), _window(window) {
    // Done before the filter is installed, so that restoring is not taken for a change by the
    // user.
    _restore();
    _saveLater.setSingleShot(true);
    _saveLater.setInterval(kSaveDelay);
    connect(&_saveLater, &QTimer::timeout, this, &WindowPlacement::save);
    _window.installEventFilter(this);
}

void WindowPlacement::_restore() {
    QSettings settings;
    const QByteArray geometry = settings.value(kGeometryKey).toByteArray();
    if (!geometry.isEmpty())
        _window.restoreGeometry(geometry);
    // The stored flag decides, whatever the geometry carried.
    _fullScreenChosen = settings.value(kFullScreenKey, false).toBool();
    Qt::WindowStates state = _window.windowState() & ~Qt::WindowFullScreen;
    if (_fullScreenChosen)
        state |= Qt::WindowFullScreen;
    _window.setWindowState(state);
}

void WindowPlacement::save() {
    // This save covers whatever a pending delayed one would have written.
    _saveLater.stop();
    QSettings settings;
    // saveGeometry() keeps the normal size and place also while fullscreen.
    settings.setValue(kGeometryKey, _window.saveGeometry());
    settings.setValue(kFullScreenKey, _fullScreenChosen);
    settings.sync();
}

void WindowPlacement::forceFullScreen() {
    // setWindowState() delivers the state change event before it returns, so raising the flag just
    // around the call is enough for the filter to see it.
    _forcingFullScreen = true;
    _window.setWindowState(_window.windowState() | Qt::WindowFullScreen);
    _forcingFullScreen = false;
}

void WindowPlacement::releaseFullScreen() {
    _forcingFullScreen = true;
    Qt::WindowStates state = _window.windowState() & ~Qt::WindowFullScreen;
    if (_fullScreenChosen)
        state |= Qt::WindowFullScreen;
    _window.setWindowState(state);
    _forcingFullScreen = false;
}

bool WindowPlacement::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &_window) {
        switch (event->type()) {
        case QEvent::WindowStateChange: {
            // Only a change of fullscreen itself counts: the platform also reports other states.
            const bool before =
                static_cast<QWindowStateChangeEvent*>(event)->oldState().testFlag(Qt::WindowFullScreen);
            // Going from maximised to minimised gives false before and false after, so the choice
            // stays as it was.
            if (!_forcingFullScreen && before != _window.isFullScreen())
                _fullScreenChosen = _window.isFullScreen();
            [[fallthrough]];
        }
        case QEvent::Move:
        case QEvent::Resize:
            // Moves and resizes of a window not yet shown are layout work, not worth saving.
            if (_window.isVisible())
                _saveLater.start();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace ui
