#pragma once
// A WebSocket client written by hand that answers nothing by itself: no pong, no close reply. After the
// upgrade it sends only what the test gives it, so it is a faithful frozen phone (Wi-Fi lost, phone locked:
// the connection stays open, nothing comes back), and it shows the frames the server sent byte for byte,
// including close codes that Qt's own client refuses to read.

#include <QByteArray>
#include <QSslSocket>

class TestServer;

class RawWebSocketClient {
  public:
    explicit RawWebSocketClient(const TestServer& server);

    // Connects with the server's own certificate as the only trusted one and upgrades /ws; waits up to 20 s
    // for the 101 answer.
    bool open();
    // One masked text frame, as a client must send it.
    void sendText(const QByteArray& utf8);
    bool isConnected() const { return _socket.state() == QAbstractSocket::ConnectedState; }
    bool waitForDisconnected(int timeoutMs);
    // The close code of the first frame the server sent after the upgrade, when that is a close frame; else
    // 0.
    int firstCloseCode();

  private:
    const TestServer& _server;
    QSslSocket _socket;
};
