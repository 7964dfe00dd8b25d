#include "models/logic/ip_address_info.h"

#include "platform/diagnostics/async_report.h"
#include "platform/net/ipconfig_output.h"

#include <QCoro/QCoroTimer>
#include <QRegularExpression>
#include <QStringList>

IPAddressInfo::IPAddressInfo(std::shared_ptr<net::NetworkInfo> networkInfo,
                             std::chrono::milliseconds minimumInterval, QObject* parent)
    : QObject(parent), _networkInfo(std::move(networkInfo)), _minimumInterval(minimumInterval) {}

IPAddressInfo::~IPAddressInfo() {
    *_alive = false;
}

std::optional<QString> IPAddressInfo::firstDottedAddress(const QString& text) {
    return net::IpconfigOutput::firstDottedAddress(text);
}

QCoro::Task<> IPAddressInfo::initConnectivity() {
    if (isChecking != false || _discoveryRunning)
        co_return;
    isChecking = true;
    _discoveryRunning = true;
    const std::weak_ptr<bool> alive = _alive;
    const auto networkInfo = _networkInfo; // the service outlives a model that goes away meanwhile

    // Pace discoveries: back to back they would run the address command without pause.
    if (_sinceLastDiscovery.isValid()) {
        const auto remaining = _minimumInterval - std::chrono::milliseconds(_sinceLastDiscovery.elapsed());
        if (remaining.count() > 0) {
            co_await QCoro::sleepFor(remaining);
            if (alive.expired())
                co_return;
        }
    }
    _sinceLastDiscovery.restart();
    ++_discoveriesStarted;

    net::ConnectionKind kind;
    try {
        kind = co_await networkInfo->checkConnectivity();
    } catch (...) {
        if (!alive.expired())
            _discoveryRunning = false;
        throw;
    }
    if (alive.expired())
        co_return;
    connectionStatus = kind;
    co_await _lookupReportingFailure(kind == net::ConnectionKind::Ethernet);
    if (alive.expired())
        co_return;
    // Done before the announcement: the rebuild it causes asks for the next discovery.
    _discoveryRunning = false;
    _updateConnectionStatus(kind);
}

// One lookup at a time: the discovery waits for it. A failure keeps the previous address and goes
// to the report of unhandled asynchronous errors; the discovery still announces its end.
QCoro::Task<> IPAddressInfo::_lookupReportingFailure(bool wired) {
    try {
        if (wired)
            co_await getEthernetInfo();
        else
            co_await getWiFiInfo();
    } catch (...) {
        diagnostics::reportUnhandledAsyncError(wired ? QStringLiteral("IPAddressInfo.getEthernetInfo")
                                                     : QStringLiteral("IPAddressInfo.getWiFiInfo"),
                                               std::current_exception());
    }
}

QCoro::Task<> IPAddressInfo::getEthernetInfo() {
    co_await executeProcess();
}

QCoro::Task<> IPAddressInfo::executeProcess() {
    const std::weak_ptr<bool> alive = _alive;
    const auto networkInfo = _networkInfo;
    const QString output = co_await networkInfo->wiredAddressListing();
    if (alive.expired())
        co_return;
    ipAddress =
        net::IpconfigOutput::preferredAddress(output.split(QRegularExpression("\r\n|\r|\n")).join('\n'));
}

QCoro::Task<> IPAddressInfo::getWiFiInfo() {
    const std::weak_ptr<bool> alive = _alive;
    const auto networkInfo = _networkInfo;
    co_await networkInfo->wifiName();
    co_await networkInfo->wifiBSSID();
    const auto address = co_await networkInfo->wifiIPv4();
    if (alive.expired())
        co_return;
    ipAddress = address;
}

void IPAddressInfo::_updateConnectionStatus(net::ConnectionKind) {
    emit changed();
}
