#include "view/src/utils/websocket.h"

#include "platform/diagnostics/log.h"
#include "view/src/utils/pinned_tls.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <wslay/wslay.h>

#include <coroutine>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr auto logPrefix = "SimpleWebSocket: Allow self-signed certificate";
// A handshake response larger than this is not a WebSocket server talking.
constexpr qsizetype maxResponseHeaderBytes = 64 * 1024;

class HandshakeError : public std::runtime_error {
  public:
    explicit HandshakeError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// The outcome of one handshake, awaited by the coroutine that started it.
struct HandshakeResult {
    bool done = false;
    QString failure; // empty on success
    std::coroutine_handle<> waiting;

    void finish(const QString& failureText) {
        if (done)
            return;
        done = true;
        failure = failureText;
        if (auto continuation = std::exchange(waiting, nullptr))
            continuation.resume();
    }
};

struct HandshakeAwaiter {
    std::shared_ptr<HandshakeResult> result;
    bool await_ready() const noexcept { return result->done; }
    void await_suspend(std::coroutine_handle<> continuation) noexcept { result->waiting = continuation; }
    QString await_resume() const { return result->failure; }
};

} // namespace

// One TLS connection: the upgrade handshake, then WebSocket framing by wslay (client side, masked).
// User callbacks may destroy the owning SimpleWebSocket, and with it this object: every path that
// calls one checks `alive` afterwards or returns at once.
struct SimpleWebSocket::Connection {
    enum class Phase { Handshaking, Upgraded, Open, Ended };
    using MessageHandler = std::function<void(const QString&)>;
    using EndHandler = std::function<void(std::optional<int>, std::optional<QString>)>;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        *alive = false;
        releaseSocket();
        if (context)
            wslay_event_context_free(context);
    }

    void start(const QUrl& url, const QString& key) {
        target = url;
        handshakeKey = key;
        tls = new QSslSocket;
        tls->setSslConfiguration(pinned_tls::clientConfiguration());
        const quint16 port = quint16(url.port(443));
        pinned_tls::pinSocket(tls, QLatin1String(logPrefix), url.host(), port,
                              [this](const QString& reason) { certificateRefusal = reason; });
        QObject::connect(tls, &QSslSocket::encrypted, tls, [this] { writeUpgradeRequest(); });
        QObject::connect(tls, &QSslSocket::readyRead, tls, [this] { onReadyRead(); });
        QObject::connect(tls, &QSslSocket::disconnected, tls, [this] { onDisconnected(); });
        QObject::connect(tls, &QSslSocket::errorOccurred, tls,
                         [this](QAbstractSocket::SocketError error) { onError(error); });
        tls->connectToHostEncrypted(url.host(), port);
    }

    // The owner went away mid-handshake: drop the socket now, let the waiting coroutine finish on
    // the next turn of the event loop (never inside the owner's destructor).
    void abandon() {
        releaseSocket();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [result = handshake] { result->finish(QStringLiteral("connection abandoned")); },
            Qt::QueuedConnection);
    }

    void startListening(MessageHandler messageHandler, EndHandler endHandler) {
        onMessage = std::move(messageHandler);
        onEnd = std::move(endHandler);
        const bool droppedMeanwhile = phase == Phase::Ended;
        phase = Phase::Open;
        // Bytes that came with the handshake response are the first frames.
        if (!pumpFrames())
            return;
        if (droppedMeanwhile)
            end();
    }

    // Upgraded counts as open: the owner's open callback runs before it starts listening, and the
    // first message ("new") is sent from there.
    bool isOpen() const {
        return (phase == Phase::Upgraded || phase == Phase::Open) && !wslay_event_get_close_sent(context) &&
               !wslay_event_get_close_received(context);
    }

    bool sendText(const QByteArray& utf8) {
        if (!isOpen())
            return false;
        wslay_event_msg message{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(utf8.constData()),
                                size_t(utf8.size())};
        if (wslay_event_queue_msg(context, &message) != 0)
            return false;
        flush();
        return true;
    }

    void close() {
        if (phase != Phase::Open || wslay_event_get_close_sent(context))
            return;
        wslay_event_queue_close(context, 0, nullptr, 0); // no status code, no reason
        flush();
    }

    std::shared_ptr<HandshakeResult> handshake = std::make_shared<HandshakeResult>();

  private:
    void releaseSocket() {
        if (!tls)
            return;
        tls->disconnect();  // no handler of ours runs any more
        tls->deleteLater(); // not deleted inside one of its own signals; its destructor aborts
        tls = nullptr;
    }

    void writeUpgradeRequest() {
        QString path = target.path(QUrl::FullyEncoded);
        if (path.isEmpty())
            path = QStringLiteral("/");
        if (target.hasQuery())
            path += u'?' + target.query(QUrl::FullyEncoded);
        // Host first: the server drops a request without it.
        const QString host = target.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded);
        const QString request = QStringLiteral("GET %1 HTTP/1.1\r\n"
                                               "Host: %2\r\n"
                                               "Connection: Upgrade\r\n"
                                               "Upgrade: websocket\r\n"
                                               "Sec-WebSocket-Version: 13\r\n"
                                               "Sec-WebSocket-Key: %3\r\n"
                                               "\r\n")
                                    .arg(path, host, handshakeKey);
        tls->write(request.toUtf8());
    }

    void onReadyRead() {
        inbound.append(tls->readAll());
        if (phase == Phase::Handshaking)
            readHandshakeResponse();
        else if (phase == Phase::Open)
            pumpFrames();
        // Upgraded: kept in `inbound` until the owner starts listening.
    }

    void readHandshakeResponse() {
        const qsizetype headerEnd = inbound.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            if (inbound.size() > maxResponseHeaderBytes)
                failHandshake(QStringLiteral("WebSocket handshake failed: response header too large"));
            return;
        }
        const QByteArray statusLine = inbound.left(inbound.indexOf("\r\n"));
        inbound.remove(0, headerEnd + 4);
        // Only the status is looked at; Sec-WebSocket-Accept is not verified.
        const QList<QByteArray> statusParts = statusLine.split(' ');
        if (statusParts.size() < 2 || !statusParts[0].startsWith("HTTP/") || statusParts[1] != "101") {
            failHandshake(QStringLiteral("WebSocket handshake failed: ") + QString::fromUtf8(statusLine));
            return;
        }
        if (!createFraming()) {
            failHandshake(QStringLiteral("WebSocket handshake failed: cannot set up framing"));
            return;
        }
        phase = Phase::Upgraded;
        handshake->finish({}); // may resume the owner, which may destroy this object: return at once
    }

    void failHandshake(const QString& failure) {
        phase = Phase::Ended;
        releaseSocket();
        handshake->finish(failure.isEmpty() ? QStringLiteral("WebSocket handshake failed") : failure);
    }

    void onError(QAbstractSocket::SocketError error) {
        if (phase == Phase::Handshaking) {
            failHandshake(certificateRefusal.isEmpty() ? tls->errorString() : certificateRefusal);
            return;
        }
        if (error != QAbstractSocket::RemoteHostClosedError)
            diagnostics::logLine(QStringLiteral("SimpleWebSocket: ") + tls->errorString());
        // Some errors leave the socket closed without a disconnected signal.
        // The socket outlives this object (deleteLater), so the check needs its own guard.
        QTimer::singleShot(0, tls, [this, stillAlive = alive] {
            if (*stillAlive && tls && tls->state() == QAbstractSocket::UnconnectedState)
                onDisconnected();
        });
    }

    void onDisconnected() {
        if (phase == Phase::Handshaking) {
            failHandshake(QStringLiteral("connection closed during the WebSocket handshake"));
        } else if (phase == Phase::Upgraded) {
            phase = Phase::Ended; // reported once the owner listens
        } else if (phase == Phase::Open) {
            end();
        }
    }

    // Reports the end: the server's close code and reason, or none and none for a dropped connection.
    void end() {
        if (phase == Phase::Ended)
            return; // reported once
        phase = Phase::Ended;
        if (onEnd)
            onEnd(closeCode, closeReason); // may destroy this object
    }

    // Feeds what has arrived to wslay, sends what it queued (a close reply, a pong), delivers the
    // received messages and closes the connection once the close handshake is complete.
    // False when this object was destroyed on the way.
    bool pumpFrames() {
        const auto stillAlive = alive;
        if (wslay_event_recv(context) != 0) {
            diagnostics::logLine(
                QStringLiteral("SimpleWebSocket: cannot read a frame; dropping the connection"));
            tls->abort(); // may report the end through the disconnected signal already
            if (*stillAlive)
                end();
            return false;
        }
        flush();
        std::vector<QString> messages = std::exchange(received, {});
        for (const QString& message : messages) {
            if (onMessage)
                onMessage(message);
            if (!*stillAlive)
                return false;
        }
        if (phase == Phase::Open && tls && !wslay_event_want_read(context) &&
            !wslay_event_want_write(context))
            tls->disconnectFromHost(); // may report the end at once
        return *stillAlive;
    }

    void flush() {
        if (wslay_event_send(context) != 0)
            diagnostics::logLine(QStringLiteral("SimpleWebSocket: cannot write a frame"));
    }

    bool createFraming() {
        static const wslay_event_callbacks callbacks{&Connection::recvCallback,
                                                     &Connection::sendCallback,
                                                     &Connection::genmaskCallback,
                                                     nullptr,
                                                     nullptr,
                                                     nullptr,
                                                     &Connection::messageCallback};
        return wslay_event_context_client_init(&context, &callbacks, this) == 0;
    }

    static ssize_t recvCallback(wslay_event_context_ptr ctx, uint8_t* buffer, size_t length, int,
                                void* user) {
        auto* self = static_cast<Connection*>(user);
        const qsizetype available = self->inbound.size() - self->inboundOffset;
        if (available <= 0) {
            wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
            return -1;
        }
        const qsizetype count = std::min<qsizetype>(available, qsizetype(length));
        std::memcpy(buffer, self->inbound.constData() + self->inboundOffset, size_t(count));
        self->inboundOffset += count;
        if (self->inboundOffset == self->inbound.size()) {
            self->inbound.clear();
            self->inboundOffset = 0;
        }
        return count;
    }

    static ssize_t sendCallback(wslay_event_context_ptr ctx, const uint8_t* data, size_t length, int,
                                void* user) {
        auto* self = static_cast<Connection*>(user);
        const qint64 written =
            self->tls ? self->tls->write(reinterpret_cast<const char*>(data), qint64(length)) : -1;
        if (written < 0) {
            wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
            return -1;
        }
        return ssize_t(written);
    }

    static int genmaskCallback(wslay_event_context_ptr, uint8_t* buffer, size_t length, void*) {
        for (size_t i = 0; i < length; ++i)
            buffer[i] = uint8_t(QRandomGenerator::system()->bounded(256));
        return 0;
    }

    static void messageCallback(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* message,
                                void* user) {
        auto* self = static_cast<Connection*>(user);
        const char* bytes = reinterpret_cast<const char*>(message->msg);
        switch (message->opcode) {
        case WSLAY_TEXT_FRAME:
            self->received.push_back(QString::fromUtf8(bytes, qsizetype(message->msg_length)));
            break;
        case WSLAY_BINARY_FRAME:
            diagnostics::logLine(QStringLiteral("SimpleWebSocket: binary message of %1 bytes dropped")
                                     .arg(message->msg_length));
            break;
        case WSLAY_CONNECTION_CLOSE:
            // The code is the payload's first two bytes, the reason whatever follows them.
            if (message->msg_length >= 2) {
                self->closeCode = (uint8_t(bytes[0]) << 8) | uint8_t(bytes[1]);
                self->closeReason = QString::fromUtf8(bytes + 2, qsizetype(message->msg_length - 2));
            }
            break;
        default:
            break; // ping and pong are answered by wslay
        }
    }

    Phase phase = Phase::Handshaking;
    QUrl target;
    QString handshakeKey;
    QSslSocket* tls = nullptr; // released with deleteLater
    QString certificateRefusal;
    wslay_event_context_ptr context = nullptr;
    QByteArray inbound;
    qsizetype inboundOffset = 0;
    std::vector<QString> received;
    std::optional<int> closeCode;
    std::optional<QString> closeReason;
    MessageHandler onMessage;
    EndHandler onEnd;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

SimpleWebSocket::SimpleWebSocket(QString url) : url(std::move(url)) {}

SimpleWebSocket::~SimpleWebSocket() {
    *_alive = false;
    if (_pending)
        _pending->abandon();
}

QString SimpleWebSocket::makeHandshakeKey() {
    QByteArray bytes;
    for (int i = 0; i < 8; ++i)
        bytes.append(char(QRandomGenerator::global()->bounded(255))); // 0..254
    return QString::fromLatin1(bytes.toBase64()).toLower();
}

QCoro::Task<std::unique_ptr<SimpleWebSocket::Connection>>
SimpleWebSocket::_connectForSelfSignedCert(QString url) {
    const auto alive = _alive;
    auto connection = std::make_unique<Connection>();
    const auto result = connection->handshake;
    _pending = connection.get();
    connection->start(QUrl(url), makeHandshakeKey());
    // A named awaiter: g++ 12 destroys a temporary awaiter in a co_await expression twice, which
    // released the handshake result one time too many.
    HandshakeAwaiter awaiter{result};
    const QString failure = co_await awaiter;
    if (*alive)
        _pending = nullptr;
    if (!failure.isEmpty())
        throw HandshakeError(failure);
    co_return connection;
}

QCoro::Task<> SimpleWebSocket::connect() {
    if (_socket || _pending)
        co_return; // one connection per object
    const auto alive = _alive;
    QString failure;
    try {
        auto connection = co_await _connectForSelfSignedCert(url);
        if (!*alive)
            co_return;
        _socket = std::move(connection);
        if (onOpen)
            onOpen();
        if (!*alive)
            co_return;
        _socket->startListening(
            [this](const QString& message) {
                if (onMessage)
                    onMessage(message);
            },
            [this](std::optional<int> code, std::optional<QString> reason) {
                if (onClose)
                    onClose(code, reason);
            });
        co_return;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (*alive && onClose)
        onClose(500, failure);
}

void SimpleWebSocket::send(const QString& text) {
    if (!_socket)
        return;
    if (_socket->sendText(text.toUtf8()))
        diagnostics::logLine(QStringLiteral("send: ") + text);
}

void SimpleWebSocket::close() {
    if (_socket)
        _socket->close();
}

bool SimpleWebSocket::isConnected() const {
    return _socket && _socket->isOpen();
}
