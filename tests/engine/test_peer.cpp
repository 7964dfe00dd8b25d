/*
 * Opens a TLS WebSocket, announces itself with "new" as soon as it is connected, and appends each
 * parsed text frame to one history. Waiting and filtering both read that history from its start
 * and remove nothing, so a wait can be satisfied by a message that came before it.
 */
#include "engine/test_peer.h"

#include "support/test_server.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

TestPeer::TestPeer(const TestServer& server, QString peerId, Json extraNewData) : id(std::move(peerId)) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(server.certificatePath()));
    _socket.setSslConfiguration(configuration);
    connect(&_socket, &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { _received.push_back(Json::parse(text.toStdString())); });
    connect(&_socket, &QWebSocket::connected, this, [this, extraNewData] {
        Json data = Json::object();
        data["name"] = "test peer";
        data["id"] = id.toStdString();
        data["user_agent"] = "test-peer/1";
        // Runs after the defaults, so a member of the same name in extraNewData replaces the
        // default, the id included.
        data.update(extraNewData);
        send(QStringLiteral("new"), data);
    });
    _socket.open(QUrl(QStringLiteral("wss://%1:%2/ws").arg(server.host()).arg(server.port())));
}

// Gives false if no list with this id has come when waitFor runs out of time.
bool TestPeer::registered() {
    return !waitFor(QStringLiteral("peers"), [this](const Json& peers) {
                for (const auto& peer : peers)
                    if (peer.value("id", "") == id.toStdString())
                        return true;
                return false;
            }).is_null();
}

void TestPeer::send(const QString& type, const Json& data) {
    Json message = Json::object();
    message["type"] = type.toStdString();
    message["data"] = data;
    _socket.sendTextMessage(QString::fromStdString(message.dump()));
}

void TestPeer::disconnectFromServer() {
    // Drops the connection without a closing handshake, as a lost client would.
    _socket.abort();
}

TestPeer::Json TestPeer::waitFor(const QString& type, const std::function<bool(const Json&)>& matches) {
    // Stays null unless a message matches, which is how callers recognize a timeout.
    Json found;
    (void)QTest::qWaitFor(
        [&] {
            // The oldest match wins, and the whole history is searched again on each poll.
            for (const auto& message : _received) {
                if (message.value("type", "") == type.toStdString() &&
                    (!matches || matches(message["data"]))) {
                    found = message["data"];
                    return true;
                }
            }
            return false;
        },
        20000);
    return found;
}

std::vector<TestPeer::Json> TestPeer::receivedOfType(const QString& type) const {
    std::vector<Json> matching;
    for (const auto& message : _received)
        if (message.value("type", "") == type.toStdString())
            matching.push_back(message["data"]);
    return matching;
}
