#pragma once
// The other side of a call, for tests: a Qt WebSocket client of the real signaling server that
// trusts only the server's certificate, registers under a chosen id and keeps what it receives.

#include <QObject>
#include <QString>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <functional>
#include <vector>

class TestServer;

class TestPeer : public QObject {
    Q_OBJECT
  public:
    using Json = nlohmann::ordered_json;

    // Connects and sends "new" (with any further members of its data); check registered() before relying
    // on it.
    TestPeer(const TestServer& server, QString id, Json extraNewData = Json::object());

    // Waits until the server has listed this client in a "peers" message.
    bool registered();
    void send(const QString& type, const Json& data);
    // One text frame as it is.
    void sendText(const QString& text) { _socket.sendTextMessage(text); }
    // Drops the connection; the server then tells the others "leave".
    void disconnectFromServer();

    // Waits (up to 20 s) for a received message of the type that satisfies `matches`; returns it
    // or null.
    Json waitFor(const QString& type, const std::function<bool(const Json& data)>& matches = {});
    // Received messages of one type (their "data"), oldest first.
    std::vector<Json> receivedOfType(const QString& type) const;

    const QString id;

  private:
    QWebSocket _socket;
    std::vector<Json> _received;
};
