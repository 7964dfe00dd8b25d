#include "https_signaling.h"

#include "signaling_server.h"

#include "json_nesting.h"

#include "server_log.h"
#include "signaling_hub.h"

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <deque>

namespace server {

namespace {

using Json = nlohmann::ordered_json;

QHttpServerResponse
jsonResponse(const Json& body, QHttpServerResponse::StatusCode status = QHttpServerResponse::StatusCode::Ok) {
    QHttpServerResponse response("application/json", QByteArray::fromStdString(body.dump()), status);
    // Every answer is for this moment only.
    response.addHeader("Cache-Control", "no-store");
    return response;
}

QString newToken() {
    quint32 words[HttpsSignaling::tokenBytes / 4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex());
}

// One server-sent event carrying one frame. Every line of the frame gets its own "data:" line (a reader joins
// them with "\n"): a frame may hold line breaks between JSON tokens, which would otherwise end the event.
QByteArray messageEvent(const QString& text) {
    QByteArray event;
    const QByteArray utf8 = text.toUtf8();
    qsizetype start = 0;
    for (qsizetype i = 0; i <= utf8.size(); ++i) {
        if (i < utf8.size() && utf8[i] != '\n' && utf8[i] != '\r')
            continue;
        event += "data: " + utf8.mid(start, i - start) + '\n';
        if (i + 1 < utf8.size() && utf8[i] == '\r' && utf8[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    return event + '\n';
}

} // namespace

// One client as the hub sees it: what the hub sends goes out on its event stream, or waits here for the next
// poll.
class HttpsSignaling::Client : public SignalingConnection {
  public:
    Client(HttpsSignaling& owner, QString token, QString label, QHostAddress address,
           std::chrono::milliseconds idleTimeout)
        : token(std::move(token)), _owner(owner), _label(std::move(label)), _address(std::move(address)) {
        idleTimer.setSingleShot(true);
        idleTimer.setInterval(idleTimeout);
    }
    ~Client() override { dropStream(); }

    void sendText(const QString& text) override {
        if (overflowed)
            return;
        if (stream) {
            const QByteArray event = messageEvent(text);
            // Encrypted at once: what waits is mostly in the encrypted buffer.
            const qint64 waiting = stream->bytesToWrite() + stream->encryptedBytesToWrite();
            if (waiting + event.size() > maximumQueuedBytes) {
                overflowed = true;
                _owner.endStreamed(token);
                return;
            }
            stream->write(event);
            return;
        }
        const qint64 bytes = text.toUtf8().size();
        if (queuedBytes + bytes > maximumQueuedBytes) {
            overflowed = true;
            return;
        }
        queuedBytes += bytes;
        queue.push_back(text);
    }
    void close(QWebSocketProtocol::CloseCode code, const QString&) override {
        if (closedWith)
            return;
        closedWith = code;
        if (stream)
            _owner.endStreamed(token);
    }
    QString label() const override { return _label; }
    QHostAddress peerAddress() const override { return _address; }

    // Sends what waited and everything from now on as events on socket.
    void attachStream(QSslSocket* socket) {
        dropStream();
        stream = socket;
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
                      "retry: 1000\n\n");
        for (const QString& text : queue)
            socket->write(messageEvent(text));
        queue.clear();
        queuedBytes = 0;
        _streamEnded = QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this, socket] {
            if (stream == socket)
                stream = nullptr;
        });
    }
    // Ends the stream's connection, after what was written to it, with a "closed" event when the hub closed
    // the client.
    void dropStream() {
        QObject::disconnect(_streamEnded);
        if (!stream)
            return;
        QSslSocket* socket = stream;
        stream = nullptr;
        if (closedWith && !overflowed && socket->state() == QAbstractSocket::ConnectedState) {
            socket->write("event: closed\ndata: " + QByteArray::number(int(*closedWith)) + "\n\n");
            socket->disconnectFromHost();
        } else {
            socket->abort();
        }
    }

    const QString token;
    std::deque<QString> queue;
    qint64 queuedBytes = 0;
    bool overflowed = false;
    std::optional<QWebSocketProtocol::CloseCode> closedWith; // by the hub
    QTimer idleTimer;
    QPointer<QSslSocket> stream; // owned by the TlsListener; deleted when its connection ends

  private:
    HttpsSignaling& _owner;
    QString _label;
    QHostAddress _address;
    QMetaObject::Connection _streamEnded;
};

HttpsSignaling::HttpsSignaling(QHttpServer& http, SignalingHub& hub, LivenessSettings liveness,
                               QObject* parent)
    : QObject(parent), _hub(hub), _liveness(liveness) {
    http.route("/signal/open", QHttpServerRequest::Method::Post,
               [this](const QHttpServerRequest& request) { return open(request); });
    http.route("/signal/close", QHttpServerRequest::Method::Post,
               [this](const QHttpServerRequest& request) { return leave(request); });
    http.route("/signal", QHttpServerRequest::Method::Post,
               [this](const QHttpServerRequest& request) { return send(request); });
    http.route("/signal", QHttpServerRequest::Method::Get,
               [this](const QHttpServerRequest& request) { return poll(request); });
}

HttpsSignaling::~HttpsSignaling() {
    // The hub may be gone already (it is destroyed first by its owner) or not: it is not told.
    _clients.clear();
}

QHttpServerResponse HttpsSignaling::open(const QHttpServerRequest& request) {
    const QString label = QStringLiteral("%1 (https)").arg(request.remoteAddress().toString());
    // Another web page that a phone has open may not open a client here, as it may not open a WebSocket.
    if (!SignalingServer::isAllowedOrigin(request.value("origin"), request.value("host"),
                                          request.remoteAddress()))
        return jsonResponse({{"error", "origin not allowed"}}, QHttpServerResponse::StatusCode::Forbidden);
    const QString token = newToken();
    auto client =
        std::make_unique<Client>(*this, token, label, request.remoteAddress(), _liveness.idleTimeout);
    Client* raw = client.get();
    if (!_hub.addConnection(raw)) // full: the hub has closed it already
        return jsonResponse({{"error", "too many connections"}},
                            QHttpServerResponse::StatusCode::ServiceUnavailable);
    connect(&raw->idleTimer, &QTimer::timeout, this, [this, raw, label] {
        logLine(QStringLiteral("dropping %1: no request for %2 s")
                    .arg(label)
                    .arg(double(_liveness.idleTimeout.count()) / 1000.0));
        end(raw, true);
    });
    raw->idleTimer.start();
    _clients.emplace(token, std::move(client));
    return jsonResponse({{"token", token.toStdString()}});
}

HttpsSignaling::Client* HttpsSignaling::clientFor(const QHttpServerRequest& request) const {
    const QString token = QUrlQuery(request.url()).queryItemValue(QStringLiteral("token"));
    const auto found = _clients.find(token);
    if (token.isEmpty() || found == _clients.end())
        return nullptr;
    found->second->idleTimer.start(); // any request shows the client is alive
    return found->second.get();
}

QHttpServerResponse HttpsSignaling::send(const QHttpServerRequest& request) {
    Client* client = clientFor(request);
    if (!client)
        return jsonResponse({{"error", "unknown client"}}, QHttpServerResponse::StatusCode::NotFound);
    if (!client->closedWith)
        _hub.receiveText(client, QString::fromUtf8(request.body()));
    return jsonResponse(Json::object());
}

QHttpServerResponse HttpsSignaling::poll(const QHttpServerRequest& request) {
    Client* client = clientFor(request);
    if (!client)
        return jsonResponse({{"error", "unknown client"}}, QHttpServerResponse::StatusCode::NotFound);
    Json messages = Json::array();
    for (const QString& text : client->queue)
        messages.push_back(text.toStdString());
    client->queue.clear();
    client->queuedBytes = 0;
    Json body = {{"messages", std::move(messages)}};
    if (client->overflowed) {
        // It did not keep up: what it missed cannot be told apart from what it got.
        logLine(QStringLiteral("dropping %1: more than %2 bytes waited for it")
                    .arg(client->label())
                    .arg(maximumQueuedBytes));
        body["closed"] = int(QWebSocketProtocol::CloseCodeTooMuchData);
        end(client, true);
    } else if (client->closedWith) {
        body["closed"] = int(*client->closedWith);
        end(client, false);
    }
    return jsonResponse(body);
}

QHttpServerResponse HttpsSignaling::leave(const QHttpServerRequest& request) {
    Client* client = clientFor(request);
    if (!client)
        return jsonResponse({{"error", "unknown client"}}, QHttpServerResponse::StatusCode::NotFound);
    // The messages still unsent when the client left (its "bye" as a page goes away), in order.
    const QByteArray body = request.body();
    const Json last = jsonNestingDepth(QString::fromUtf8(body)) > 1
                          ? Json()
                          : Json::parse(body.toStdString(), nullptr, false);
    if (last.is_array())
        for (const Json& text : last)
            if (text.is_string() && !client->closedWith)
                _hub.receiveText(client, QString::fromStdString(text.get<std::string>()));
    end(client, !client->closedWith);
    return jsonResponse(Json::object());
}

void HttpsSignaling::takeEventStream(QSslSocket* socket, const QByteArray& target) {
    const QString token =
        QUrlQuery(QUrl::fromEncoded(target).query()).queryItemValue(QStringLiteral("token"));
    const auto found = token.isEmpty() ? _clients.end() : _clients.find(token);
    if (found == _clients.end() || found->second->closedWith || found->second->overflowed) {
        socket->write(
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
            "Connection: close\r\nContent-Length: 27\r\n\r\n{\"error\":\"unknown client\"}\n");
        socket->disconnectFromHost();
        return;
    }
    found->second->idleTimer.start(); // a request like any other
    found->second->attachStream(socket);
}

void HttpsSignaling::endStreamed(const QString& token) {
    QMetaObject::invokeMethod(
        this,
        [this, token] {
            const auto found = _clients.find(token);
            if (found == _clients.end())
                return;
            Client* client = found->second.get();
            if (client->overflowed)
                logLine(QStringLiteral("dropping %1: more than %2 bytes waited for its event stream")
                            .arg(client->label())
                            .arg(maximumQueuedBytes));
            end(client, !client->closedWith);
        },
        Qt::QueuedConnection);
}

void HttpsSignaling::end(Client* client, bool tellHub) {
    for (auto it = _clients.begin(); it != _clients.end(); ++it) {
        if (it->second.get() != client)
            continue;
        // Out of the map first: the hub's announcements of the departure go to the others.
        std::unique_ptr<Client> ending = std::move(it->second);
        _clients.erase(it);
        ending->idleTimer.stop();
        if (tellHub)
            _hub.removeConnection(ending.get());
        return;
    }
}

} // namespace server
