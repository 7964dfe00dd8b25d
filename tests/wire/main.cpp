/*
 * Runs the tests under a QCoreApplication, which needs no display, and finds a loopback port with
 * no listener.
 */
#include "tls_identity.h"
#include "wire_fixture.h"

#include <QCoreApplication>
#include <QTcpServer>

#include <gtest/gtest.h>

quint16 closedLoopbackPort() {
    QTcpServer probe;
    // Port 0 lets the system choose; the probe's destructor frees the port on return.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
