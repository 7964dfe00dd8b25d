#include "platform/display/dbus/dbus_screen_saver_inhibitor.h"

#include "platform/diagnostics/log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace display {

DBusScreenSaverInhibitor::DBusScreenSaverInhibitor(std::function<QDBusConnection()> bus,
                                                   QString applicationName, QObject* parent)
    : QObject(parent), _connectBus(std::move(bus)), _applicationName(std::move(applicationName)) {}

DBusScreenSaverInhibitor::~DBusScreenSaverInhibitor() {
    release();
}

void DBusScreenSaverInhibitor::inhibit(const QString& reason) {
    if (_held)
        return;
    _held = true;
    const quint64 generation = ++_generation;
    if (!_bus)
        _bus = _connectBus();
    if (!_bus->isConnected()) {
        if (!_reportedNoBus)
            diagnostics::logLine(QStringLiteral("No D-Bus session bus: the display may go to sleep"));
        _reportedNoBus = true;
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << _applicationName << reason;
    auto* watcher = new QDBusPendingCallWatcher(_bus->asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            diagnostics::logLine(QStringLiteral("Screen saver inhibit failed: ") + reply.error().message());
            return;
        }
        const uint cookie = reply.value();
        // Released (or released and inhibited again) while the answer was on its way.
        if (!_held || generation != _generation) {
            _unInhibit(cookie);
            return;
        }
        _cookie = cookie;
        emit inhibited(cookie);
    });
}

void DBusScreenSaverInhibitor::release() {
    if (!_held)
        return;
    _held = false;
    if (_cookie) {
        _unInhibit(*_cookie);
        _cookie.reset();
    }
}

void DBusScreenSaverInhibitor::_unInhibit(uint cookie) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("UnInhibit"));
    call << cookie;
    // Sent at once; nothing waits for the answer (the process may be ending).
    _bus->send(call);
    emit uninhibited(cookie);
}

} // namespace display
