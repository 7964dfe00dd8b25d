#pragma once
// A QWebSocket as a SignalingConnection: hands its frames to the SignalingHub and reports its end there.
//
// It also notices a client that went silent without closing (a phone that lost Wi-Fi or was locked): every
// ping interval it pings, and when no pong has come for the idle timeout it drops the connection, which the
// hub announces as any departure. Only pongs count: a client that keeps sending but never reads would
// otherwise stay forever. What it queues for a client that does not read is bounded too.

#include "signaling_connection.h"

#include <QObject>
#include <QTimer>
#include <QWebSocket>

#include <chrono>
#include <memory>

namespace server {

class SignalingHub;

struct LivenessSettings {
    std::chrono::milliseconds pingInterval{5000};
    std::chrono::milliseconds idleTimeout{15000};
};

class WebSocketConnection : public QObject, public SignalingConnection {
    Q_OBJECT
  public:
    // Larger frames or messages (bytes, as sent: UTF-8 for text) end the connection (close 1009) before they
    // are buffered whole. The hub takes messages of the same size.
    static constexpr qint64 maximumTransportBytes = 1024 * 1024;
    // More than this queued for the client and not yet written to its socket ends the connection.
    static constexpr qint64 maximumQueuedBytes = 4 * 1024 * 1024;

    // Takes over an open WebSocket and registers itself with the hub. It deletes itself (later) once the
    // connection has ended.
    WebSocketConnection(std::unique_ptr<QWebSocket> socket, SignalingHub& hub, LivenessSettings liveness,
                        QObject* parent = nullptr);
    ~WebSocketConnection() override;

    void sendText(const QString& text) override;
    void close(QWebSocketProtocol::CloseCode code, const QString& reason) override;
    QString label() const override { return _label; }
    QHostAddress peerAddress() const override { return _socket->peerAddress(); }

  private:
    void heardFromClient();
    void onDisconnected();

    std::unique_ptr<QWebSocket> _socket;
    SignalingHub& _hub;
    QString _label;
    QTimer _pingTimer;
    QTimer _idleTimer;
    QTimer _closeTimer;      // a client that does not answer our close frame is dropped
    qint64 _queuedBytes = 0; // written by us, not yet by the socket
    bool _ended = false;
};

} // namespace server
