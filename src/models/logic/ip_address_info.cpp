#include "models/logic/ip_address_info.h"

#include "platform/diagnostics/async_report.h"
#include "platform/net/ipconfig_output.h"

#include <QRegularExpression>
#include <QStringList>

namespace {
// An operation of the network service runs on after a disposed model has stopped waiting for it;
// the service, which the model may have held last, must stay until the operation has ended.
template <typename T>
QCoro::Task<T> keepingServiceAlive([[maybe_unused]] std::shared_ptr<net::NetworkInfo> service,
                                   QCoro::Task<T> operation) {
    co_return co_await std::move(operation);
}
} // namespace

IPAddressInfo::IPAddressInfo(std::shared_ptr<net::NetworkInfo> networkInfo,
                             std::chrono::milliseconds minimumInterval, QObject* parent)
    : QObject(parent), _networkInfo(std::move(networkInfo)), _minimumInterval(minimumInterval) {
    _pacing.setSingleShot(true);
    connect(&_pacing, &QTimer::timeout, this, [this] {
        diagnostics::startWithoutWaiting(_discover(), QStringLiteral("IPAddressInfo.initConnectivity"));
    });
}

// The discovery and lookups under way return from their waits here, while every member still exists.
IPAddressInfo::~IPAddressInfo() {
    _pacing.stop();
    _waits.cancelAll();
}

std::optional<QString> IPAddressInfo::firstDottedAddress(const QString& text) {
    return net::IpconfigOutput::firstDottedAddress(text);
}

QCoro::Task<> IPAddressInfo::initConnectivity() {
    if (isChecking != false || _discoveryRunning)
        co_return;
    isChecking = true;
    _discoveryRunning = true;
    // Pace discoveries: back to back they would run the address command without pause.
    if (_sinceLastDiscovery.isValid()) {
        const auto remaining = _minimumInterval - std::chrono::milliseconds(_sinceLastDiscovery.elapsed());
        if (remaining.count() > 0) {
            _pacing.start(remaining);
            co_return;
        }
    }
    co_await _discover();
}

QCoro::Task<> IPAddressInfo::_discover() {
    _sinceLastDiscovery.restart();
    ++_discoveriesStarted;

    std::optional<net::ConnectionKind> kind;
    try {
        kind = co_await _waits.wait(keepingServiceAlive(_networkInfo, _networkInfo->checkConnectivity()));
    } catch (...) {
        _discoveryRunning = false;
        throw;
    }
    if (!kind)
        co_return; // the model is gone
    connectionStatus = *kind;
    const auto lookedUp =
        co_await _waits.wait(_lookupReportingFailure(*kind == net::ConnectionKind::Ethernet));
    if (!lookedUp.has_value())
        co_return;
    // Done before the announcement: the rebuild it causes asks for the next discovery.
    _discoveryRunning = false;
    _updateConnectionStatus(*kind);
}

// One lookup at a time: the discovery waits for it. A failure keeps the previous address and goes
// to the report of unhandled asynchronous errors; the discovery still announces its end.
QCoro::Task<bool> IPAddressInfo::_lookupReportingFailure(bool wired) {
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
    co_return true;
}

QCoro::Task<> IPAddressInfo::getEthernetInfo() {
    co_await executeProcess();
}

QCoro::Task<> IPAddressInfo::executeProcess() {
    const auto output =
        co_await _waits.wait(keepingServiceAlive(_networkInfo, _networkInfo->wiredAddressListing()));
    if (!output.has_value())
        co_return;
    ipAddress =
        net::IpconfigOutput::preferredAddress(output->split(QRegularExpression("\r\n|\r|\n")).join('\n'));
}

QCoro::Task<> IPAddressInfo::getWiFiInfo() {
    // Name and access point are asked for as the platform expects, but not used.
    if (!(co_await _waits.wait(keepingServiceAlive(_networkInfo, _networkInfo->wifiName()))).has_value())
        co_return;
    if (!(co_await _waits.wait(keepingServiceAlive(_networkInfo, _networkInfo->wifiBSSID()))).has_value())
        co_return;
    const auto address = co_await _waits.wait(keepingServiceAlive(_networkInfo, _networkInfo->wifiIPv4()));
    if (!address.has_value())
        co_return;
    ipAddress = *address;
}

void IPAddressInfo::_updateConnectionStatus(net::ConnectionKind) {
    emit changed();
}
