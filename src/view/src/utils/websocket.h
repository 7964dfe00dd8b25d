#pragma once
// The client end of the signaling connection: a WebSocket over TLS that trusts exactly one
// certificate (the local signaling server's), with the upgrade written by hand and the framing
// done by wslay.

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class SimpleWebSocket {
  public:
    explicit SimpleWebSocket(QString url);
    ~SimpleWebSocket();
    SimpleWebSocket(const SimpleWebSocket&) = delete;
    SimpleWebSocket& operator=(const SimpleWebSocket&) = delete;

    // Later: done once the connection is open and listened to, or once the failure has been
    // reported through onClose (code 500 and the failure text). Never throws.
    QCoro::Task<> connect();
    // One text frame, then its log line ("send: <type> session=<id> (<n> bytes)", see
    // wire::logMessage). Does nothing while never connected.
    void send(const QString& text);
    // The same, with shownText in the log line instead of text (for a frame that holds a secret).
    void send(const QString& text, const QString& shownText);
    // Closes without status code or reason; does nothing while never connected.
    void close();
    // True while the connection is open and no close frame has been sent or received.
    bool isConnected() const;

    // The Sec-WebSocket-Key of the upgrade request: eight random bytes, each 0..254, in base64 with
    // its padding, lower-cased (twelve characters).
    static QString makeHandshakeKey();

    // Connecting, TLS and the upgrade response together get this long; then onClose(500, "...timeout...").
    static constexpr std::chrono::milliseconds defaultHandshakeTimeout{10000};
    std::chrono::milliseconds handshakeTimeout = defaultHandshakeTimeout;

    const QString url;
    std::function<void()> onOpen;
    std::function<void(const QString& message)> onMessage;
    std::function<void(std::optional<int> code, std::optional<QString> reason)> onClose;

  private:
    struct Connection;
    // The handshake: TLS pinned to the signaling server certificate, the upgrade request written
    // by hand, the response taken over without looking further than its status, all within
    // handshakeTimeout. Throws the failure text.
    QCoro::Task<std::unique_ptr<Connection>> _connectForSelfSignedCert(QString url);

    std::unique_ptr<Connection> _socket; // none until connect() has succeeded; never cleared after
    Connection* _pending = nullptr;      // the connection being opened, while connect() waits for it
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true); // false once destroyed
};
