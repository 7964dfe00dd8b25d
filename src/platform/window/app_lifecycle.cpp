/*
 * Relays Qt's application state to registered observers through one shared object. Qt's signal is
 * mapped first, and a state with a counterpart goes to notify, which also accepts direct calls.
 * The link to Qt is made once, at construction or at a later addObserver if no application object
 * existed yet. Observers are held as plain pointers, so each must unregister before it is
 * destroyed.
 */
#include "platform/window/app_lifecycle.h"

#include <QGuiApplication>

#include <algorithm>

namespace window {

AppLifecycle& AppLifecycle::instance() {
    static AppLifecycle lifecycle;
    return lifecycle;
}

AppLifecycle::AppLifecycle() {
    _connectToApplication();
}

void AppLifecycle::_connectToApplication() {
    // The instance may be made before the application object exists; connect at the first
    // chance after it does.
    if (_connected || !qGuiApp)
        return;
    _connected = true;
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (auto mapped = stateFromQt(state))
            notify(*mapped);
    });
}

std::optional<AppLifecycleState> AppLifecycle::stateFromQt(Qt::ApplicationState state) {
    switch (state) {
    case Qt::ApplicationHidden:
    case Qt::ApplicationSuspended:
        return AppLifecycleState::Paused;
    case Qt::ApplicationActive:
        return AppLifecycleState::Resumed;
    case Qt::ApplicationInactive:
        return AppLifecycleState::Inactive;
    }
    return std::nullopt;
}

void AppLifecycle::addObserver(LifecycleObserver* observer) {
    _connectToApplication();
    // Registering twice still means one notification per change.
    if (std::find(_observers.begin(), _observers.end(), observer) == _observers.end())
        _observers.push_back(observer);
}

void AppLifecycle::removeObserver(LifecycleObserver* observer) {
    std::erase(_observers, observer);
}

void AppLifecycle::notify(AppLifecycleState state) {
    // Observers may unregister while being told; one that has gone is skipped.
    const std::vector<LifecycleObserver*> snapshot = _observers;
    // An observer added during delivery is not in the snapshot and first hears of the next change.
    for (LifecycleObserver* observer : snapshot) {
        if (std::find(_observers.begin(), _observers.end(), observer) != _observers.end())
            observer->didChangeAppLifecycleState(state);
    }
}

} // namespace window
