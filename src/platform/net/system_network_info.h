#pragma once
// The platform's own answers to NetworkInfo: Qt's network information backend and interface list,
// and the address listing command ("ipconfig" on Windows, "ip" elsewhere, with the default route's
// interface listed first) through the command runner.

#include "platform/net/network_info.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <vector>

namespace net {

class SystemNetworkInfo : public NetworkInfo {
  public:
    QCoro::Task<ConnectionKind> checkConnectivity() override;
    QCoro::Task<std::optional<QString>> wifiName() override;
    QCoro::Task<std::optional<QString>> wifiBSSID() override;
    QCoro::Task<std::optional<QString>> wifiIPv4() override;
    QCoro::Task<QString> wiredAddressListing() override;

    // The command line whose output lists this machine's IPv4 addresses.
    static QString wiredAddressCommandLine();
    // Elsewhere than Windows: the command line that lists the default routes.
    static QString defaultRouteCommandLine();

    // The interface of the default route the system uses (the lowest metric; the first of equals)
    // in `ip -4 route show default` output, or nothing when there is none.
    static std::optional<QString> defaultRouteInterface(const QString& routes);
    // `ip -o addr` lines with those of `interfaceName` moved to the front, the order otherwise kept:
    // the address the phone can reach comes first.
    static QString withInterfaceFirst(const QString& listing, const QString& interfaceName);

    // One network interface as far as the connection kind is concerned.
    struct Interface {
        QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
        bool upAndRunning = false;
        bool loopback = false;
        bool hasIPv4 = false;
    };
    // Where the backend cannot name the transport medium: the kind of the first up, running,
    // non-loopback interface that holds an IPv4 address; Wi-Fi counts as Wi-Fi, everything else
    // as Ethernet; None when there is no such interface.
    static ConnectionKind kindFromInterfaces(const std::vector<Interface>& interfaces);
    static std::vector<Interface> currentInterfaces();
};

} // namespace net
