#include "view/src/utils/websocket.h"

#include "view/src/utils/signaling_message.h"

#include "platform/diagnostics/log.h"
#include "platform/diagnostics/printable.h"
#include "view/src/utils/pinned_tls.h"
#include "view/src/utils/websocket_client_protocol.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <coroutine>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr auto logPrefix = "SimpleWebSocket: Allow self-signed certificate";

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

// One TLS connection: the upgrade handshake, then WebSocket framing by WebSocketClientProtocol.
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
    }

    void start(const QUrl& url, const QString& key, std::chrono::milliseconds timeout) {
        target = url;
        handshakeKey = key;
        tls = new QSslSocket;
        tls->setSslConfiguration(pinned_tls::clientConfiguration());
        const quint16 port = quint16(url.port(443));
        // Nothing is written before the peer's certificate has been compared with the pin.
        pinned_tls::pinSocket(
            tls, QLatin1String(logPrefix), url.host(), port, [this] { writeUpgradeRequest(); },
            [this](const QString& reason) {
                certificateRefusal = reason;
                if (phase == Phase::Handshaking)
                    failHandshake(reason); // may destroy this object: nothing follows
            });
        QObject::connect(tls, &QSslSocket::readyRead, tls, [this] { onReadyRead(); });
        QObject::connect(tls, &QSslSocket::disconnected, tls, [this] { onDisconnected(); });
        QObject::connect(tls, &QSslSocket::errorOccurred, tls,
                         [this](QAbstractSocket::SocketError error) { onError(error); });
        // Connecting, TLS and the upgrade response together get this long.
        QTimer::singleShot(timeout, tls, [this, timeout, stillAlive = alive] {
            if (*stillAlive && phase == Phase::Handshaking)
                failHandshake(QStringLiteral("WebSocket handshake timeout after %1 ms").arg(timeout.count()));
        });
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
    bool isOpen() const { return (phase == Phase::Upgraded || phase == Phase::Open) && protocol.isOpen(); }

    bool sendText(const QByteArray& utf8) { return isOpen() && protocol.sendText(utf8); }

    void close() {
        if (phase != Phase::Open)
            return;
        protocol.sendClose();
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
        protocol.append(tls->readAll());
        if (phase == Phase::Handshaking)
            readHandshakeResponse();
        else if (phase == Phase::Open)
            pumpFrames();
        // Upgraded: kept until the owner starts listening.
    }

    void readHandshakeResponse() {
        switch (protocol.readHandshakeResponse()) {
        case WebSocketClientProtocol::Handshake::Incomplete:
            return;
        case WebSocketClientProtocol::Handshake::Failed:
            failHandshake(protocol.handshakeFailure());
            return;
        case WebSocketClientProtocol::Handshake::Upgraded:
            phase = Phase::Upgraded;
            handshake->finish({}); // may resume the owner, which may destroy this object: return at once
            return;
        }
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
            failHandshake(certificateRefusal.isEmpty()
                              ? QStringLiteral("connection closed during the WebSocket handshake")
                              : certificateRefusal);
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
            onEnd(protocol.closeCode(), protocol.closeReason()); // may destroy this object
    }

    // Decodes what has arrived, delivers the received messages and closes the connection once the
    // close handshake is complete. False when this object was destroyed on the way.
    bool pumpFrames() {
        const auto stillAlive = alive;
        const bool readable = protocol.readFrames();
        // Messages that came before a bad frame are delivered all the same.
        for (const QString& message : protocol.takeMessages()) {
            if (onMessage)
                onMessage(message);
            if (!*stillAlive)
                return false;
        }
        if (!readable) {
            diagnostics::logLine(
                QStringLiteral("SimpleWebSocket: cannot read a frame; dropping the connection"));
            if (tls)
                tls->abort(); // may report the end through the disconnected signal already
            if (*stillAlive)
                end();
            return false;
        }
        if (phase == Phase::Open && tls && protocol.closingHandshakeDone())
            tls->disconnectFromHost(); // may report the end at once
        return *stillAlive;
    }

    qint64 write(const char* data, qint64 length) { return tls ? tls->write(data, length) : -1; }

    Phase phase = Phase::Handshaking;
    QUrl target;
    QString handshakeKey;
    QSslSocket* tls = nullptr; // released with deleteLater
    QString certificateRefusal;
    WebSocketClientProtocol protocol{[this](const char* data, qint64 length) { return write(data, length); }};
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
    connection->start(QUrl(url), makeHandshakeKey(), handshakeTimeout);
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
    send(text, text);
}

void SimpleWebSocket::send(const QString& text, const QString& shownText) {
    if (!_socket)
        return;
    if (_socket->sendText(text.toUtf8()))
        wire::logMessage(QStringLiteral("send"), shownText);
}

void SimpleWebSocket::close() {
    if (_socket)
        _socket->close();
}

bool SimpleWebSocket::isConnected() const {
    return _socket && _socket->isOpen();
}
