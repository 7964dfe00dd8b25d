#pragma once
// The pairing panel's address model: finds this PC's IPv4 address and tells its subscribers
// (changed()) after each discovery, so the panel can redraw its QR code.
//
// One discovery runs at a time and discoveries start at most once per minimum interval; the panel
// asks for the next one after each change, and only while it is on screen. Disposing of the model
// ends its discovery at once: a pending start is dropped and a wait on the network service resumes
// and returns, so no coroutine of the model outlives it.

#include "models/logic/cancellable_waits.h"
#include "platform/net/network_info.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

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
    // Asked for sooner than the minimum interval after the last one, it starts when the interval
    // is over (a failure then goes to the report of unhandled asynchronous errors). A failing
    // connectivity check throws and announces nothing.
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
    // Waits on the network service that are under way right now.
    int waitsUnderWay() const { return _waits.waitsUnderWay(); }

  signals:
    void changed();

  private:
    QCoro::Task<> _discover();
    QCoro::Task<bool> _lookupReportingFailure(bool wired);

    std::shared_ptr<net::NetworkInfo> _networkInfo;
    std::chrono::milliseconds _minimumInterval;
    QElapsedTimer _sinceLastDiscovery;
    // Starts a discovery asked for too soon; gone with the model, and the start with it.
    QTimer _pacing;
    bool _discoveryRunning = false;
    int _discoveriesStarted = 0;
    CancellableWaits _waits;
};
