/*
 * Runs turnserver on loopback for a TURN test, configured wholly by arguments, and waits for the
 * log line that says its listener is open. What it prints is gathered in one log, which that wait
 * and log() share; startup problems fail the current test instead of throwing.
 */
#include "coturn_relay.h"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

// Port 0 makes the system choose; the probe closes on return, which frees the number for
// turnserver. A result of 0 means the bind failed.
quint16 freeUdpPort() {
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0))
        return 0;
    return probe.localPort();
}

} // namespace

QString CoturnRelay::program() {
    // Without a configured path, PATH is searched; if that finds nothing the name is empty and the
    // start fails.
    const QString configured = QStringLiteral(KAVELO_TURNSERVER);
    return configured.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("turnserver")) : configured;
}

CoturnRelay::CoturnRelay(QString sharedSecret) {
    _port = freeUdpPort();
    const QStringList arguments = {
        "-n", // no configuration file: everything is here
        "--listening-ip=127.0.0.1",
        "--listening-port=" + QString::number(_port),
        "--relay-ip=127.0.0.1",
        // The phone and the application are loopback peers; coturn refuses to relay to them by default.
        "--allow-loopback-peers",
        "--use-auth-secret",
        "--static-auth-secret=" + sharedSecret,
        "--realm=kavelo.test",
        "--no-tls",
        "--no-dtls",
        "--no-cli",
        "--db=" + _folder.filePath("turndb"),
        "--pidfile=" + _folder.filePath("turnserver.pid"),
        "--log-file=stdout",
        "--simple-log",
        "--verbose",
    };
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.start(program(), arguments);
    if (!_process.waitForStarted(20000)) {
        ADD_FAILURE() << "turnserver did not start: " << _process.errorString().toStdString();
        return;
    }
    // The dots are escaped because waitForLog() takes a regular expression.
    if (!waitForLog("UDP listener opened on: 127\\.0\\.0\\.1:" + QString::number(_port), 20000))
        ADD_FAILURE() << "turnserver does not listen:\n" << _log.toStdString();
}

CoturnRelay::~CoturnRelay() {
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.terminate();
    if (!_process.waitForFinished(5000)) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

QString CoturnRelay::uri() const {
    return QStringLiteral("turn:127.0.0.1:%1?transport=udp").arg(_port);
}

QString CoturnRelay::log() {
    _log += QString::fromUtf8(_process.readAll());
    return _log;
}

bool CoturnRelay::waitForLog(const QString& pattern, int timeoutMs) {
    const QRegularExpression expression(pattern);
    // Each try reads new output through log() and matches the whole text, so a line printed
    // earlier counts.
    return QTest::qWaitFor([&] { return expression.match(log()).hasMatch(); }, timeoutMs);
}
