#include "https_signaling.h"

#include "signaling_server.h"

#include "json_nesting.h"

#include "server_log.h"
#include "signaling_hub.h"

#include <QHttpServerRequest>
#include <QHttpServerResponse>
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

} // namespace

// One client as the hub sees it: what the hub sends waits here for the next poll.
class HttpsSignaling::Client : public SignalingConnection {
  public:
    Client(QString label, QHostAddress address, std::chrono::milliseconds idleTimeout)
        : _label(std::move(label)), _address(std::move(address)) {
        idleTimer.setSingleShot(true);
        idleTimer.setInterval(idleTimeout);
    }

    void sendText(const QString& text) override {
        const qint64 bytes = text.toUtf8().size();
        if (queuedBytes + bytes > maximumQueuedBytes) {
            overflowed = true;
            return;
        }
        queuedBytes += bytes;
        queue.push_back(text);
    }
    void close(QWebSocketProtocol::CloseCode code, const QString&) override {
        if (!closedWith)
            closedWith = code;
    }
    QString label() const override { return _label; }
    QHostAddress peerAddress() const override { return _address; }

    std::deque<QString> queue;
    qint64 queuedBytes = 0;
    bool overflowed = false;
    std::optional<QWebSocketProtocol::CloseCode> closedWith; // by the hub
    QTimer idleTimer;

  private:
    QString _label;
    QHostAddress _address;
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
    auto client = std::make_unique<Client>(label, request.remoteAddress(), _liveness.idleTimeout);
    Client* raw = client.get();
    if (!_hub.addConnection(raw)) // full: the hub has closed it already
        return jsonResponse({{"error", "too many connections"}},
                            QHttpServerResponse::StatusCode::ServiceUnavailable);
    const QString token = newToken();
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
