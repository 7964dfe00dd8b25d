#pragma once
// A QWebSocket as a SignalingConnection: hands its frames to the SignalingHub and reports its end there.
//
// It also notices a client that went silent without closing (a phone that lost Wi-Fi or was locked): every
// ping interval it pings, and when nothing at all (pong or any frame) has come for the idle timeout it drops
// the connection, which the hub announces as any departure.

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
    // Larger frames or messages end the connection (close 1009) before they are buffered whole.
    static constexpr qint64 maximumTransportBytes = 8 * 1024 * 1024;

    // Takes over an open WebSocket and registers itself with the hub. It deletes itself (later) once the
    // connection has ended.
    WebSocketConnection(std::unique_ptr<QWebSocket> socket, SignalingHub& hub, LivenessSettings liveness,
                        QObject* parent = nullptr);
    ~WebSocketConnection() override;

    void sendText(const QString& text) override;
    void close(QWebSocketProtocol::CloseCode code, const QString& reason) override;
    QString label() const override { return _label; }

  private:
    void heardFromClient();
    void onDisconnected();

    std::unique_ptr<QWebSocket> _socket;
    SignalingHub& _hub;
    QString _label;
    QTimer _pingTimer;
    QTimer _idleTimer;
    QTimer _closeTimer; // a client that does not answer our close frame is dropped
    bool _ended = false;
};

} // namespace server
