#pragma once
// A WebSocket client of the signaling server for tests: trusts only the server's own certificate (so a wrong
// certificate or a missing subject name fails the connection) and queues every received frame.

#include <QSslCertificate>
#include <QString>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <deque>
#include <optional>

class TestServer;

class SignalingTestClient {
  public:
    // host: the address to connect to (the server's own by default), for example a LAN address so that the
    // server sees a client other than loopback.
    explicit SignalingTestClient(const TestServer& server, QString host = {});

    // Opens wss://<host>:<port>/ws; waits up to 20 s.
    bool open();
    bool isConnected() const { return _socket.state() == QAbstractSocket::ConnectedState; }
    QSslCertificate peerCertificate() const { return _socket.sslConfiguration().peerCertificate(); }
    QWebSocketProtocol::CloseCode closeCode() const { return _socket.closeCode(); }

    // Closes the connection (close frame 1000) and waits until it has ended.
    bool close();
    // Drops the connection without a close frame, as a phone that loses its network does.
    void abort() { _socket.abort(); }

    void sendText(const QString& text);
    void send(const nlohmann::ordered_json& message);
    void sendBinary(const QByteArray& data);
    // Sends "new" with the given id and waits for the "peers" answer, which it consumes.
    bool join(const QString& id);
    // Sends "new" with the given id and further members of data (such as "key" or "pairing").
    void sendNew(const QString& id, const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

    // The next received frame, text and decoded, waiting up to 20 s; nothing on timeout.
    std::optional<QString> nextText();
    std::optional<nlohmann::ordered_json> next();
    // Waits until the connection has ended.
    bool waitForDisconnected();
    // Round trip through the server: sends "keepalive" and expects its answer as the very next frame. Since
    // the server handles one connection's frames in order, it also shows that nothing else came first.
    bool roundTrip();

  private:
    const TestServer& _server;
    QString _host;
    QWebSocket _socket;
    std::deque<QString> _received;
};
