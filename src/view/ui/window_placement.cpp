#include "view/ui/window_placement.h"

#include <QEvent>
#include <QSettings>
#include <QWidget>

namespace ui {

WindowPlacement::WindowPlacement(QWidget& window) : QObject(&window), _window(window) {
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
    Qt::WindowStates state = _window.windowState() & ~Qt::WindowFullScreen;
    if (settings.value(kFullScreenKey, false).toBool())
        state |= Qt::WindowFullScreen;
    _window.setWindowState(state);
}

void WindowPlacement::save() {
    _saveLater.stop();
    QSettings settings;
    // saveGeometry() keeps the normal size and place also while fullscreen.
    settings.setValue(kGeometryKey, _window.saveGeometry());
    settings.setValue(kFullScreenKey, _window.isFullScreen());
    settings.sync();
}

bool WindowPlacement::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &_window) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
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
