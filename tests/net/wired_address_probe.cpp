// Prints the address the wired lookup finds on this machine (the real address command and the same
// choice as the pairing panel), or "none"; used by the tests inside a network namespace of their own.

#include "platform/diagnostics/async_report.h"
#include "platform/net/ipconfig_output.h"
#include "platform/net/system_network_info.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int exitCode = 1;
    auto run = [&]() -> QCoro::Task<> {
        net::SystemNetworkInfo network;
        const QString listing = co_await network.wiredAddressListing();
        const auto address = net::IpconfigOutput::preferredAddress(listing);
        std::printf("address: %s\n", qPrintable(address.value_or(QStringLiteral("none"))));
        exitCode = 0;
        app.quit();
    };
    diagnostics::setAsyncErrorObserver([&](const QString&, const QString& message) {
        std::printf("failed: %s\n", qPrintable(message));
        app.quit();
    });
    QTimer::singleShot(0, &app, [&] { diagnostics::startWithoutWaiting(run(), QStringLiteral("probe")); });
    app.exec();
    return exitCode;
}
