/*
 * Chooses the display hold's implementation at compile time, so callers see the interface alone.
 */
#include "platform/display/screen_awake_inhibitor.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include "platform/display/windows/execution_state_inhibitor.h"
#else
#include "platform/display/dbus/dbus_screen_saver_inhibitor.h"

#include <QCoreApplication>
#include <QDBusConnection>
#endif

namespace display {

std::unique_ptr<ScreenAwakeInhibitor> createScreenAwakeInhibitor() {
#ifdef Q_OS_WIN
    return std::make_unique<ExecutionStateInhibitor>();
#else
    // The name is read now, so it must be set on the application before this call.
    return std::make_unique<DBusScreenSaverInhibitor>([] { return QDBusConnection::sessionBus(); },
                                                      QCoreApplication::applicationName());
#endif
}

} // namespace display
