/*
 * Drives one TLS WebSocket connection and turns its asynchronous frames into blocking reads. Text
 * frames that arrive while Qt's event loop runs go into a queue, and nextText() takes them out in
 * order of arrival; next(), join() and roundTrip() build on it and so consume the frame they
 * judge. Sending does not wait, and open() has to succeed first.
 */
#include "signaling_test_client.h"

#include "support/test_server.h"

#include <QFile>
#include <QSslConfiguration>
#include <QTest>

namespace {
constexpr int waitMs = 20000;
}

SignalingTestClient::SignalingTestClient(const TestServer& server, QString host)
    : _server(server), _host(host.isEmpty() ? server.host() : std::move(host)) {
    QObject::connect(&_socket, &QWebSocket::textMessageReceived,
                     [this](const QString& text) { _received.push_back(text); });
}

bool SignalingTestClient::open() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Replaces the default list of authorities, so a certificate the system would accept does not
    // count here.
    configuration.setCaCertificates(QSslCertificate::fromPath(_server.certificatePath()));
    _socket.setSslConfiguration(configuration);
    // An IPv6 address needs brackets in a URL to keep its colons apart from the port: "::1"
    // becomes "[::1]".
    const QString host = _host.contains(':') ? '[' + _host + ']' : _host;
    _socket.open(QUrl(QStringLiteral("wss://%1:%2/ws").arg(host).arg(_server.port())));
    // Also stops when the socket falls back to unconnected, so a refused connection fails at once
    // and not after 20 s.
    return QTest::qWaitFor(
               [this] { return isConnected() || _socket.state() == QAbstractSocket::UnconnectedState; },
               waitMs) &&
           isConnected();
}

bool SignalingTestClient::close() {
    _socket.close();
    return waitForDisconnected();
}

void SignalingTestClient::sendText(const QString& text) {
    _socket.sendTextMessage(text);
}

void SignalingTestClient::send(const nlohmann::ordered_json& message) {
    sendText(QString::fromStdString(message.dump()));
}

void SignalingTestClient::sendBinary(const QByteArray& data) {
    _socket.sendBinaryMessage(data);
}

void SignalingTestClient::sendNew(const QString& id, const nlohmann::ordered_json& extra) {
    nlohmann::ordered_json data{
        {"name", "tester " + id.toStdString()}, {"id", id.toStdString()}, {"user_agent", "test/1"}};
    // Members of extra replace defaults of the same name, so a test can override the name or
    // user_agent.
    data.update(extra);
    send({{"type", "new"}, {"data", data}});
}

bool SignalingTestClient::join(const QString& id) {
    sendNew(id);
    const auto answer = next();
    return answer && (*answer)["type"] == "peers";
}

std::optional<QString> SignalingTestClient::nextText() {
    if (!QTest::qWaitFor([this] { return !_received.empty(); }, waitMs))
        return std::nullopt;
    QString text = _received.front();
    _received.pop_front();
    return text;
}

std::optional<nlohmann::ordered_json> SignalingTestClient::next() {
    const auto text = nextText();
    if (!text)
        return std::nullopt;
    // Parses without exceptions: invalid JSON gives a discarded value, while an empty optional
    // means a timeout.
    return nlohmann::ordered_json::parse(text->toStdString(), nullptr, false);
}

bool SignalingTestClient::waitForDisconnected() {
    return QTest::qWaitFor([this] { return _socket.state() == QAbstractSocket::UnconnectedState; }, waitMs);
}

bool SignalingTestClient::roundTrip() {
    send({{"type", "keepalive"}, {"data", nlohmann::ordered_json::object()}});
    const auto answer = next();
    return answer && (*answer)["type"] == "keepalive";
}
