/*
 * Answers what kind of connection the machine has and which IPv4 addresses it holds. The
 * connection kind comes from Qt's network backend and, where that gives no answer, from a snapshot
 * of the interface list. The address listing comes from a system command; outside Windows a second
 * command finds the default route, whose interface is then moved to the front. Choosing a kind,
 * picking a route and reordering the listing work on plain values passed in, so they need no real
 * network. What lasts between calls here is the result of loading the backend.
 */
#include "platform/net/system_network_info.h"

#include "platform/process/command_runner.h"

#include <QNetworkInformation>

namespace net {

namespace {

// A null address has no IPv4 protocol and so fails as well. Only loopback is excluded: a
// self-assigned 169.254.x.x address still counts.
bool isUsableIPv4(const QHostAddress& address) {
    return address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback();
}

// The transport medium as Qt's backend reports it, or nothing where it cannot tell.
std::optional<ConnectionKind> kindFromBackend() {
    // The load is tried once per process and its result is kept, so after a failure every later
    // call goes straight to the interface list.
    static const bool loaded =
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::TransportMedium);
    auto* information = QNetworkInformation::instance();
    if (!loaded || !information)
        return std::nullopt;
    switch (information->transportMedium()) {
    case QNetworkInformation::TransportMedium::Ethernet:
        return ConnectionKind::Ethernet;
    case QNetworkInformation::TransportMedium::WiFi:
        return ConnectionKind::Wifi;
    // These are definite answers: returning Other, not nothing, keeps checkConnectivity() from
    // going on to guess from the interfaces.
    case QNetworkInformation::TransportMedium::Cellular:
    case QNetworkInformation::TransportMedium::Bluetooth:
        return ConnectionKind::Other;
    // An unknown medium leaves the switch and gives nothing, which sends checkConnectivity() to
    // the interface list.
    case QNetworkInformation::TransportMedium::Unknown:
        break;
    }
    return std::nullopt;
}

} // namespace

// The first match decides, so the order of the list matters. Given a running loopback, a Wi-Fi
// interface without IPv4 and a running Ethernet interface with IPv4, the first two are skipped and
// the answer is Ethernet.
ConnectionKind SystemNetworkInfo::kindFromInterfaces(const std::vector<Interface>& interfaces) {
    for (const auto& candidate : interfaces) {
        if (!candidate.upAndRunning || candidate.loopback || !candidate.hasIPv4)
            continue;
        return candidate.type == QNetworkInterface::Wifi ? ConnectionKind::Wifi : ConnectionKind::Ethernet;
    }
    return ConnectionKind::None;
}

// Unusable interfaces are copied too; the filtering is left to kindFromInterfaces().
std::vector<SystemNetworkInfo::Interface> SystemNetworkInfo::currentInterfaces() {
    std::vector<Interface> result;
    for (const auto& systemInterface : QNetworkInterface::allInterfaces()) {
        Interface entry;
        entry.type = systemInterface.type();
        const auto flags = systemInterface.flags();
        // Both flags are needed: an interface can be enabled (up) without being operational
        // (running).
        entry.upAndRunning =
            flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning);
        entry.loopback = flags.testFlag(QNetworkInterface::IsLoopBack);
        // One usable address is enough, and the "or" keeps an IPv6 address later in the list from
        // undoing it.
        for (const auto& addressEntry : systemInterface.addressEntries())
            entry.hasIPv4 = entry.hasIPv4 || isUsableIPv4(addressEntry.ip());
        result.push_back(entry);
    }
    return result;
}

QCoro::Task<ConnectionKind> SystemNetworkInfo::checkConnectivity() {
    // The test is on the optional, not on the kind in it, so Other also ends here. None can come
    // only from the interface list below.
    if (auto kind = kindFromBackend())
        co_return *kind;
    co_return kindFromInterfaces(currentInterfaces());
}

// Network name and access point are not needed for the address and not offered by Qt.
QCoro::Task<std::optional<QString>> SystemNetworkInfo::wifiName() {
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> SystemNetworkInfo::wifiBSSID() {
    co_return std::nullopt;
}

// Gives the first usable address of the first Wi-Fi interface that has one; a Wi-Fi interface
// without any is passed over.
QCoro::Task<std::optional<QString>> SystemNetworkInfo::wifiIPv4() {
    for (const auto& systemInterface : QNetworkInterface::allInterfaces()) {
        const auto flags = systemInterface.flags();
        // Only IsUp is asked for here, so an address may be returned for an interface that
        // kindFromInterfaces() skips because it is not running.
        if (systemInterface.type() != QNetworkInterface::Wifi || !flags.testFlag(QNetworkInterface::IsUp))
            continue;
        for (const auto& addressEntry : systemInterface.addressEntries()) {
            if (isUsableIPv4(addressEntry.ip()))
                co_return addressEntry.ip().toString();
        }
    }
    co_return std::nullopt;
}

QString SystemNetworkInfo::wiredAddressCommandLine() {
#ifdef Q_OS_WIN
    return QStringLiteral("ipconfig");
#else
    // The -o option prints each address on a line of its own. withInterfaceFirst() relies on that,
    // as it moves single lines and reads the interface name from the second word.
    return QStringLiteral("ip -4 -o addr show scope global");
#endif
}

QString SystemNetworkInfo::defaultRouteCommandLine() {
    return QStringLiteral("ip -4 route show default");
}

// Of "default dev wlan0 metric 600" and "default dev eth0 metric 100", the second line replaces
// the first because 100 < 600, and the result is eth0.
std::optional<QString> SystemNetworkInfo::defaultRouteInterface(const QString& routes) {
    std::optional<QString> chosen;
    qlonglong lowestMetric = 0;
    for (const QString& line : routes.split(u'\n')) {
        const QStringList words = line.simplified().split(u' ', Qt::SkipEmptyParts);
        // value(0) gives an empty string for a blank line, so such lines are skipped without a
        // check of their own.
        if (words.value(0) != QStringLiteral("default"))
            continue;
        // indexOf() gives -1 when "dev" is absent, which becomes 0 here; a "dev" that is the last
        // word gives an index equal to the word count. Both are rejected below.
        const qsizetype deviceAt = words.indexOf(QStringLiteral("dev")) + 1;
        if (deviceAt <= 0 || deviceAt >= words.size())
            continue;
        const QString device = words[deviceAt];
        const qsizetype metricAt = words.indexOf(QStringLiteral("metric"));
        // A route without a metric counts as 0 and so beats any positive one. A metric that is
        // missing its number or is not numeric also reads as 0.
        const qlonglong metric = metricAt < 0 ? 0 : words.value(metricAt + 1).toLongLong();
        // The first route has to be taken through !chosen, since no metric of 0 or more is below
        // the starting value 0. The strict comparison keeps the earlier of two equal routes.
        if (!chosen || metric < lowestMetric) {
            chosen = device;
            lowestMetric = metric;
        }
    }
    return chosen;
}

QString SystemNetworkInfo::withInterfaceFirst(const QString& listing, const QString& interfaceName) {
    // Two lists keep the order within each group. If no line matches, joining them gives the
    // listing back unchanged.
    QStringList first;
    QStringList rest;
    for (const QString& line : listing.split(u'\n')) {
        // "4: eth0    inet 10.0.0.5/24 ..."; a linked interface may read "eth0@if5".
        const QString name = line.simplified().section(u' ', 1, 1).section(u'@', 0, 0);
        (name == interfaceName ? first : rest).append(line);
    }
    return (first + rest).join(u'\n');
}

QCoro::Task<QString> SystemNetworkInfo::wiredAddressListing() {
    // A failure of this command reaches the caller as CommandError; only the route lookup further
    // down may fail quietly.
    const auto records = co_await process::runCommand(wiredAddressCommandLine());
    const QString listing = process::CommandRunner::outputText(records);
#ifdef Q_OS_WIN
    co_return listing;
#else
    // Without a default route (or when it cannot be read) the listing keeps the system's order.
    std::optional<QString> device;
    // The route only improves the order, so its failure must not cost the caller the listing
    // already read.
    try {
        const auto routes = co_await process::runCommand(defaultRouteCommandLine());
        device = defaultRouteInterface(process::CommandRunner::outputText(routes));
    } catch (const process::CommandError&) {
    }
    co_return device ? withInterfaceFirst(listing, *device) : listing;
#endif
}

} // namespace net
