#pragma once
// What the pairing panel asks of the platform to find this PC's network address: the kind of the
// active connection, the Wi-Fi adapter's details, and the output of the wired address command.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace net {

enum class ConnectionKind { None, Ethernet, Wifi, Other };

class NetworkInfo {
  public:
    virtual ~NetworkInfo() = default;

    // The kind of the connection in use now.
    virtual QCoro::Task<ConnectionKind> checkConnectivity() = 0;

    // Wi-Fi information service: each is nothing where the platform cannot tell.
    virtual QCoro::Task<std::optional<QString>> wifiName() = 0;
    virtual QCoro::Task<std::optional<QString>> wifiBSSID() = 0;
    virtual QCoro::Task<std::optional<QString>> wifiIPv4() = 0;

    // Runs the platform's address listing command and gives its standard output (lines joined
    // with "\n"). Throws process::CommandError when the command fails.
    virtual QCoro::Task<QString> wiredAddressListing() = 0;
};

} // namespace net
