#include "tls_listener.h"

#include "server_log.h"
#include "signaling_hub.h"

#include <QTimer>

namespace server {
namespace {

// Enough for the headers of any request this server answers; a longer head is not looked into.
constexpr qint64 inspectedHeadBytes = 16 * 1024;
constexpr qsizetype maximumLoggedSources = 1024;

} // namespace

TlsListener::TlsListener(QSslConfiguration tls, SourceFilter sources, ListenerLimits limits, QObject* parent)
    : QTcpServer(parent), _tls(std::move(tls)), _sources(std::move(sources)), _limits(limits) {}

QString TlsListener::refusal(const QHostAddress& address) const {
    const bool loopback = address.isLoopback();
    const int open = int(std::count_if(_connections.begin(), _connections.end(),
                                       [](const auto& entry) { return !entry.second.socket.isNull(); }));
    const int available =
        loopback ? _limits.maximumConnections : _limits.maximumConnections - _limits.keptForLoopback;
    if (open >= available)
        return QStringLiteral("%1 connections are open").arg(open);
    if (loopback)
        return {};
    const auto fromAddress = std::count_if(_connections.begin(), _connections.end(), [&](const auto& entry) {
        return !entry.second.socket.isNull() && entry.second.address == address;
    });
    if (fromAddress >= _limits.maximumPerAddress)
        return QStringLiteral("%1 connections from this address are open").arg(fromAddress);
    return {};
}

void TlsListener::incomingConnection(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QHostAddress address = SignalingHub::plainAddress(socket->peerAddress());
    if (!_sources.allows(address)) {
        if (!_loggedSources.contains(address.toString()) && _loggedSources.size() < maximumLoggedSources) {
            _loggedSources.insert(address.toString());
            logLine(QStringLiteral("refused connections from %1: not a local network address (see "
                                   "--allow-sources)")
                        .arg(address.toString()));
        }
        socket->abort();
        delete socket;
        return;
    }
    if (const QString reason = refusal(address); !reason.isEmpty()) {
        logLine(QStringLiteral("refused connection from %1: %2").arg(address.toString(), reason));
        socket->abort();
        delete socket;
        return;
    }

    // QHttpServer deletes the socket when its connection ends, or the WebSocket made from it does. The
    // upgrade disconnects everything from the socket, "destroyed" included: entries whose socket is gone are
    // also dropped as new ones come.
    std::erase_if(_connections, [](const auto& entry) { return entry.second.socket.isNull(); });
    _connections[socket] = Connection{socket, address, socket->peerPort()};
    connect(socket, &QObject::destroyed, this, [this, socket] { _connections.erase(socket); });
    // Connected before QHttpServer's own handler, so a request is looked at before it is read.
    connect(socket, &QIODevice::readyRead, this, [this, socket] { inspectRequest(socket); });
    _connections[socket].sinceLastRequest.start();
    watchIdle(socket, _limits.upgradeTimeout);
    socket->setSslConfiguration(_tls);
    socket->startServerEncryption();
    addPendingConnection(socket);
}

void TlsListener::watchIdle(QSslSocket* socket, std::chrono::milliseconds wait) {
    QTimer::singleShot(wait, socket, [this, socket] {
        const auto connection = _connections.find(socket);
        if (connection == _connections.end() || connection->second.socket.isNull() ||
            connection->second.handedOver)
            return;
        const auto idle = std::chrono::milliseconds(connection->second.sinceLastRequest.elapsed());
        if (idle < _limits.upgradeTimeout) {
            watchIdle(socket, _limits.upgradeTimeout - idle);
            return;
        }
        logLine(QStringLiteral("closing %1:%2: no WebSocket and no request within %3 s")
                    .arg(connection->second.address.toString())
                    .arg(connection->second.port)
                    .arg(_limits.upgradeTimeout.count() / 1000.0));
        socket->abort();
    });
}

void TlsListener::upgraded(const QHostAddress& address, quint16 port) {
    const QHostAddress plain = SignalingHub::plainAddress(address);
    for (auto& [key, connection] : _connections) {
        QSslSocket* socket = connection.socket.data();
        if (socket && connection.address == plain && connection.port == port) {
            connection.upgradeRequested = true;
            connection.handedOver = true;
            // Held by the WebSocket from now on, which deletes it.
            if (socket->parent() == this)
                socket->setParent(nullptr);
        }
    }
}

void TlsListener::inspectRequest(QSslSocket* socket) {
    const auto connection = _connections.find(socket);
    if (connection == _connections.end() || connection->second.upgradeRequested)
        return;
    const QByteArray head = socket->peek(std::min(socket->bytesAvailable(), inspectedHeadBytes));
    const qsizetype headEnd = head.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    connection->second.sinceLastRequest.restart();
    for (const QByteArray& line : head.left(headEnd).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed().toLower();
        if (name == "content-length") {
            bool ok = false;
            const qint64 length = value.toLongLong(&ok);
            if (!ok || length < 0 || length > _limits.maximumRequestBodyBytes) {
                refuseRequest(socket, "413 Payload Too Large",
                              QStringLiteral("a request body of %1 bytes").arg(QString::fromLatin1(value)));
                return;
            }
        } else if (name == "transfer-encoding") {
            // No route takes a body; one of unknown length is never read.
            refuseRequest(socket, "413 Payload Too Large",
                          QStringLiteral("a request body of unknown length"));
            return;
        } else if (name == "upgrade" && value == "websocket") {
            connection->second.upgradeRequested = true;
        }
    }
    takeEventStream(socket, head, headEnd);
}

void TlsListener::setEventStreamHandler(QByteArray path, EventStreamHandler handler) {
    _eventStreamPath = std::move(path);
    _eventStreamHandler = std::move(handler);
}

bool TlsListener::takeEventStream(QSslSocket* socket, const QByteArray& head, qsizetype headEnd) {
    const auto connection = _connections.find(socket);
    // Only a request whose head QHttpServer has not begun to read: this slot runs before QHttpServer's, and a
    // started transaction means part of the request went to it already.
    if (!_eventStreamHandler || connection == _connections.end() || connection->second.upgradeRequested ||
        socket->isTransactionStarted())
        return false;
    const QByteArray requestLine = head.left(head.indexOf("\r\n"));
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() != 3 || parts[0] != "GET" || !parts[2].startsWith("HTTP/1."))
        return false;
    const QByteArray target = parts[1];
    const qsizetype query = target.indexOf('?');
    if ((query < 0 ? target : target.left(query)) != _eventStreamPath)
        return false;
    // No body is taken: a Content-Length other than 0 makes the request QHttpServer's (which has no route).
    for (const QByteArray& line : head.left(headEnd).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length" &&
            line.mid(colon + 1).trimmed() != "0")
            return false;
    }
    socket->read(headEnd + 4);
    // QHttpServer's reader and ours: nothing more is read as a request on this connection.
    disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    connection->second.upgradeRequested = true;
    connection->second.handedOver = true; // stays open beyond the idle limit, as a WebSocket does
    // A client sends nothing on an event stream; whatever comes is not read, the connection is closed.
    connect(socket, &QIODevice::readyRead, socket, [socket] { socket->abort(); });
    _eventStreamHandler(socket, target);
    return true;
}

void TlsListener::refuseRequest(QSslSocket* socket, const QByteArray& status, const QString& reason) {
    logLine(QStringLiteral("refused a request from %1: %2").arg(socket->peerAddress().toString(), reason));
    socket->write("HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    socket->flush();
    socket->abort();
}

} // namespace server
