#pragma once
// The pairing panel's address model: finds this PC's IPv4 address and tells its subscribers
// (changed()) after each discovery, so the panel can redraw its QR code.
//
// One discovery runs at a time and discoveries start at most once per minimum interval; the panel
// asks for the next one after each change, and only while it is on screen.

#include "platform/net/network_info.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class IPAddressInfo : public QObject {
    Q_OBJECT
  public:
    explicit IPAddressInfo(std::shared_ptr<net::NetworkInfo> networkInfo,
                           std::chrono::milliseconds minimumInterval = std::chrono::seconds(1),
                           QObject* parent = nullptr);
    ~IPAddressInfo() override;

    // The PC's address as last found by a lookup.
    std::optional<QString> ipAddress;
    // A discovery starts only when this is exactly false; the panel clears it at each build.
    std::optional<bool> isChecking;
    std::optional<net::ConnectionKind> connectionStatus;

    // One address discovery: connection kind, then the wired or the Wi-Fi lookup, then changed().
    // A failing connectivity check throws and announces nothing.
    QCoro::Task<> initConnectivity();
    // The lookups store into ipAddress and announce nothing; failures throw.
    QCoro::Task<> getEthernetInfo();
    QCoro::Task<> getWiFiInfo();
    QCoro::Task<> executeProcess();
    void _updateConnectionStatus(net::ConnectionKind kind);

    // The first dotted IPv4-looking text in `text` (four groups of 1-3 digits), unchanged. The
    // wired lookup prefers the address of the adapter with a default gateway to it.
    static std::optional<QString> firstDottedAddress(const QString& text);

    int discoveriesStarted() const { return _discoveriesStarted; }

  signals:
    void changed();

  private:
    QCoro::Task<> _lookupReportingFailure(bool wired);

    std::shared_ptr<net::NetworkInfo> _networkInfo;
    std::chrono::milliseconds _minimumInterval;
    QElapsedTimer _sinceLastDiscovery;
    bool _discoveryRunning = false;
    int _discoveriesStarted = 0;
    // Lets a discovery that outlives the model stop quietly.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
