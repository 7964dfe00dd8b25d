#pragma once
// Network answers a test can set: the connection kind, the address listing text, the Wi-Fi
// address, failures, and how long a lookup takes (or that lookups wait until the test releases
// them). Counts calls and overlapping lookups.

#include "platform/net/network_info.h"
#include "platform/process/command_runner.h"

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <coroutine>
#include <stdexcept>
#include <utility>
#include <vector>

class FakeNetworkInfo : public net::NetworkInfo {
  public:
    net::ConnectionKind kind = net::ConnectionKind::Ethernet;
    QString listing;
    std::optional<QString> wifiAddress;
    bool failCheck = false;
    bool failListing = false;
    std::chrono::milliseconds lookupTime{1};
    // While set, lookups wait until releaseLookups().
    bool holdLookups = false;

    int checks = 0;
    int listings = 0;
    int wifiQueries = 0;
    int lookupsRunning = 0;
    int mostLookupsAtOnce = 0;
    int checksRunning = 0;

    // Nothing under way (a held lookup is). An answer still to come keeps its coroutines suspended,
    // and they stay so for good if the test ends first.
    bool idle() const { return checksRunning == 0 && lookupsRunning == 0; }

    QCoro::Task<net::ConnectionKind> checkConnectivity() override {
        ++checks;
        ++checksRunning;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        --checksRunning;
        if (failCheck)
            throw std::runtime_error("connectivity check failed");
        co_return kind;
    }
    QCoro::Task<std::optional<QString>> wifiName() override { co_return QStringLiteral("home"); }
    QCoro::Task<std::optional<QString>> wifiBSSID() override {
        co_return QStringLiteral("00:11:22:33:44:55");
    }
    QCoro::Task<std::optional<QString>> wifiIPv4() override {
        ++wifiQueries;
        co_await lookup();
        co_return std::optional<QString>(wifiAddress); // a copy: co_return would move from the member
    }
    QCoro::Task<QString> wiredAddressListing() override {
        ++listings;
        co_await lookup();
        if (failListing)
            throw process::CommandError("ip: exit code 1");
        co_return QString(listing); // a copy: co_return would move from the member
    }

    void releaseLookups() {
        for (auto lookup : std::exchange(_heldLookups, {}))
            lookup.resume();
    }

  private:
    struct Held {
        FakeNetworkInfo& network;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> lookup) { network._heldLookups.push_back(lookup); }
        void await_resume() const noexcept {}
    };

    QCoro::Task<> lookup() {
        mostLookupsAtOnce = std::max(mostLookupsAtOnce, ++lookupsRunning);
        if (holdLookups) {
            Held held{*this};
            co_await held;
        } else {
            co_await QCoro::sleepFor(lookupTime);
        }
        --lookupsRunning;
    }

    std::vector<std::coroutine_handle<>> _heldLookups;
};
