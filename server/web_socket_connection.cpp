#include "web_socket_connection.h"

#include "server_log.h"
#include "signaling_hub.h"

#include <algorithm>

namespace server {
namespace {

// How long a client may take to answer our close frame before the connection is dropped.
constexpr std::chrono::milliseconds closeReplyTimeout{5000};

} // namespace

WebSocketConnection::WebSocketConnection(std::unique_ptr<QWebSocket> socket, SignalingHub& hub,
                                         LivenessSettings liveness, QObject* parent)
    : QObject(parent), _socket(std::move(socket)), _hub(hub) {
    _label = QStringLiteral("%1:%2").arg(_socket->peerAddress().toString()).arg(_socket->peerPort());
    _socket->setMaxAllowedIncomingFrameSize(quint64(maximumTransportBytes));
    _socket->setMaxAllowedIncomingMessageSize(quint64(maximumTransportBytes));

    connect(_socket.get(), &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { _hub.receiveText(this, text); });
    connect(_socket.get(), &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray&) { _hub.receiveBinary(this); });
    // Only a pong shows that the client reads what it is sent.
    connect(_socket.get(), &QWebSocket::pong, this, &WebSocketConnection::heardFromClient);
    connect(_socket.get(), &QWebSocket::bytesWritten, this,
            [this](qint64 written) { _queuedBytes = std::max<qint64>(0, _queuedBytes - written); });
    // Queued, so that the hub never hears of a departure while it is itself sending to this connection.
    connect(_socket.get(), &QWebSocket::disconnected, this, &WebSocketConnection::onDisconnected,
            Qt::QueuedConnection);

    _pingTimer.setInterval(liveness.pingInterval);
    connect(&_pingTimer, &QTimer::timeout, this, [this] { _socket->ping(); });
    _idleTimer.setSingleShot(true);
    _idleTimer.setInterval(liveness.idleTimeout);
    connect(&_idleTimer, &QTimer::timeout, this, [this, liveness] {
        logLine(QStringLiteral("dropping %1: no answer for %2 s")
                    .arg(_label)
                    .arg(double(liveness.idleTimeout.count()) / 1000.0));
        _socket->abort();
    });
    _closeTimer.setSingleShot(true);
    _closeTimer.setInterval(closeReplyTimeout);
    connect(&_closeTimer, &QTimer::timeout, this, [this] { _socket->abort(); });

    if (!_hub.addConnection(this))
        return; // closed by the hub; ends when the close is done or the close timer fires
    if (_socket->state() != QAbstractSocket::ConnectedState) {
        QMetaObject::invokeMethod(this, &WebSocketConnection::onDisconnected, Qt::QueuedConnection);
        return;
    }
    _pingTimer.start();
    _idleTimer.start();
}

WebSocketConnection::~WebSocketConnection() {
    // Destroying an open socket emits its end: the hub, maybe gone already, must not hear of it.
    _socket->disconnect(this);
}

void WebSocketConnection::sendText(const QString& text) {
    if (_ended || _socket->state() != QAbstractSocket::ConnectedState)
        return;
    // Frame headers are not counted, so the count errs low; it only has to stop a client that never reads.
    _queuedBytes += text.toUtf8().size();
    if (_queuedBytes > maximumQueuedBytes) {
        logLine(QStringLiteral("dropping %1: more than %2 bytes queued that it does not read")
                    .arg(_label)
                    .arg(maximumQueuedBytes));
        _socket->abort();
        return;
    }
    _socket->sendTextMessage(text);
}

void WebSocketConnection::close(QWebSocketProtocol::CloseCode code, const QString& reason) {
    _pingTimer.stop();
    _idleTimer.stop();
    _closeTimer.start();
    _socket->close(code, reason);
}

void WebSocketConnection::heardFromClient() {
    if (_idleTimer.isActive())
        _idleTimer.start();
}

void WebSocketConnection::onDisconnected() {
    if (_ended)
        return;
    _ended = true;
    _pingTimer.stop();
    _idleTimer.stop();
    _closeTimer.stop();
    _hub.removeConnection(this);
    deleteLater();
}

} // namespace server
