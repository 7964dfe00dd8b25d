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
    // host: the address to connect to (the server's own by default).
    explicit RawWebSocketClient(const TestServer& server, QString host = {});

    // Connects with the server's own certificate as the only trusted one and upgrades /ws, with any further
    // header lines ("Name: value\r\n" each); waits up to 20 s for the 101 answer.
    bool open(const QByteArray& extraHeaders = {});
    // Only the TLS connection, nothing sent on it.
    bool connectTls();
    // The server's answer to the upgrade request (status line and headers).
    QByteArray upgradeAnswer() const { return _answer; }
    // Bytes as they are, after connectTls().
    void write(const QByteArray& bytes);
    // Everything the server sends until it closes the connection or timeoutMs pass.
    QByteArray readUntilClosed(int timeoutMs);
    // What the server has sent since the last read, once it holds text (or it closed, or timeoutMs passed).
    QByteArray readUntilContains(const QByteArray& text, int timeoutMs);
    // Drops the connection without a word, as a phone that loses its network does.
    void abort() { _socket.abort(); }
    // Reads at most this much from the network: a client that stops reading.
    void stopReading() { _socket.setReadBufferSize(4096); }
    // One masked text frame, as a client must send it.
    void sendText(const QByteArray& utf8);
    bool isConnected() const { return _socket.state() == QAbstractSocket::ConnectedState; }
    bool waitForDisconnected(int timeoutMs);
    // The close code of the first frame the server sent after the upgrade, when that is a close frame; else
    // 0.
    int firstCloseCode();

  private:
    const TestServer& _server;
    QString _host;
    QSslSocket _socket;
    QByteArray _answer;
};
