/*
 * Holds at most one cookie from the screen saver service and keeps asking for one while a hold is
 * wanted. inhibit() starts an attempt, _ask() sends it and handles the reply, and a failed attempt
 * goes through _retryLater() back to _ask(). release() ends the wish, and a cookie that arrives
 * after that is handed straight back.
 */
#include "platform/display/dbus/dbus_screen_saver_inhibitor.h"

#include "platform/diagnostics/log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace display {

DBusScreenSaverInhibitor::DBusScreenSaverInhibitor(std::function<QDBusConnection()> bus,
                                                   QString applicationName, QObject* parent)
    : QObject(parent), _connectBus(std::move(bus)), _applicationName(std::move(applicationName)) {
    _retry.setSingleShot(true);
    connect(&_retry, &QTimer::timeout, this, &DBusScreenSaverInhibitor::_ask);
}

DBusScreenSaverInhibitor::~DBusScreenSaverInhibitor() {
    release();
}

void DBusScreenSaverInhibitor::inhibit(const QString& reason) {
    if (_wanted)
        return;
    _wanted = true;
    _reason = reason;
    _retryDelay = kFirstRetryDelay;
    _ask();
}

void DBusScreenSaverInhibitor::_ask() {
    if (!_wanted || _cookie)
        return;
    // Retries get a new number too. With inhibit(), release(), inhibit(), the requests are 1 and
    // 2: answer 1 finds _wanted true again, but 1 is not 2, so its cookie goes back.
    const quint64 generation = ++_generation;
    // A bus that was not there may be there now.
    if (!_bus || !_bus->isConnected())
        _bus = _connectBus();
    if (!_bus->isConnected()) {
        if (!_reportedNoBus)
            diagnostics::logLine(QStringLiteral("No D-Bus session bus: the display may go to sleep"));
        _reportedNoBus = true;
        _retryLater();
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << _applicationName << _reason;
    auto* watcher = new QDBusPendingCallWatcher(_bus->asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        QDBusPendingReply<uint> reply = *watcher;
        const bool current = _wanted && generation == _generation;
        if (reply.isError()) {
            diagnostics::logLine(QStringLiteral("Screen saver inhibit failed: ") + reply.error().message());
            // A stale failure must not restart the timer or double the delay of the newer attempt.
            if (current)
                _retryLater();
            return;
        }
        const uint cookie = reply.value();
        // Released (or released and inhibited again) while the answer was on its way.
        if (!current) {
            _unInhibit(cookie);
            return;
        }
        _cookie = cookie;
        emit inhibited(cookie);
    });
}

void DBusScreenSaverInhibitor::_retryLater() {
    _retry.start(_retryDelay);
    // The waits run 5, 10, 20, 40, then 60 s, since 80 is capped.
    _retryDelay = std::min(_retryDelay * 2, kLastRetryDelay);
}

void DBusScreenSaverInhibitor::release() {
    if (!_wanted)
        return;
    _wanted = false;
    // A timer left running could fire after the next inhibit() and send a second request beside
    // the first.
    _retry.stop();
    if (_cookie) {
        _unInhibit(*_cookie);
        _cookie.reset();
    }
}

void DBusScreenSaverInhibitor::_unInhibit(uint cookie) {
    // _bus is set here: a cookie only comes from a call sent over it.
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("UnInhibit"));
    call << cookie;
    // Sent at once; nothing waits for the answer (the process may be ending).
    _bus->send(call);
    emit uninhibited(cookie);
}

} // namespace display
