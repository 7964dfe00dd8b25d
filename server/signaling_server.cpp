#include "signaling_server.h"

#include "server_log.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrlQuery>

namespace server {
namespace {

constexpr qsizetype maximumTurnUserLength = 256;

QHttpServerResponse jsonResponse(const nlohmann::ordered_json& body, QHttpServerResponse::StatusCode status) {
    QHttpServerResponse response("application/json", QByteArray::fromStdString(body.dump()), status);
    // Credentials must not stay in any cache, nor be read as anything but JSON.
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("X-Content-Type-Options", "nosniff");
    return response;
}

} // namespace

SignalingServer::SignalingServer(const QSslCertificate& certificate, const QSslKey& privateKey,
                                 TurnSettings turn, LivenessSettings liveness, HubSettings hub,
                                 SourceFilter sources, QObject* parent)
    : QObject(parent), _tls(QSslConfiguration::defaultConfiguration()), _sources(std::move(sources)),
      _hub(std::move(hub)), _turn(std::move(turn)), _liveness(liveness) {
    // TLS is done by our own listener, not by QHttpServer. Clients are not asked for a certificate: a
    // browser would stall on the request for one.
    _tls.setLocalCertificate(certificate);
    _tls.setPrivateKey(privateKey);
    _tls.setPeerVerifyMode(QSslSocket::VerifyNone);

    // The upgrade is handed over only for a path that has a route, and only while that route writes nothing
    // for the upgrade request. Any other request to the path is told to upgrade instead of being left
    // hanging.
    _http.route("/ws", [](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) != 0) {
            responder.write("WebSocket only\n", "text/plain",
                            QHttpServerResponder::StatusCode::UpgradeRequired);
        } else if (!isAllowedOrigin(request.value("origin"), request.value("host"),
                                    request.remoteAddress())) {
            logLine(QStringLiteral("refused a WebSocket from %1: Origin %2 is not this server's page")
                        .arg(request.remoteAddress().toString(),
                             printable(QString::fromLatin1(request.value("origin")))));
            responder.write("Origin not allowed\n", "text/plain",
                            QHttpServerResponder::StatusCode::Forbidden);
        }
    });
    connect(&_http, &QHttpServer::newWebSocketConnection, this, [this] {
        while (_http.hasPendingWebSocketConnections()) {
            std::unique_ptr<QWebSocket> socket = _http.nextPendingWebSocketConnection();
            if (_listener)
                _listener->upgraded(socket->peerAddress(), socket->peerPort());
            new WebSocketConnection(std::move(socket), _hub, _liveness, this);
        }
    });

    _http.route("/api/turn", QHttpServerRequest::Method::Get,
                [this](const QHttpServerRequest& request) { return answerTurnRequest(request); });

    // The phone page, one route per file of its fixed list; every other path gets QHttpServer's 404. A
    // route's path is a regular expression: escaped, "/phone.js" matches itself only.
    for (const PhonePageFiles::Entry& entry : PhonePageFiles::entries())
        _http.route(QRegularExpression::escape(QString::fromLatin1(entry.path)),
                    QHttpServerRequest::Method::Get, [this, &entry](const QHttpServerRequest& request) {
                        return _phonePage.answer(entry, request.value("host"));
                    });
}

SignalingServer::~SignalingServer() {
    // The connections are children of this object and would otherwise outlive the hub they point to.
    qDeleteAll(findChildren<WebSocketConnection*>(Qt::FindDirectChildrenOnly));
}

quint16 SignalingServer::listen(const QHostAddress& address, quint16 port) {
    auto listener = std::make_unique<TlsListener>(_tls, _sources);
    if (!listener->listen(address, port))
        return 0;
    listener->setEventStreamHandler("/signal/events", [this](QSslSocket* socket, const QByteArray& target) {
        _httpsSignaling.takeEventStream(socket, target);
    });
    _listener = listener.release();
    _http.bind(_listener); // takes it as its child
    return _listener->serverPort();
}

bool SignalingServer::isAllowedOrigin(const QByteArray& origin, const QByteArray& host,
                                      const QHostAddress& from) {
    if (origin.isEmpty())
        return true; // a native client; browsers always send one
    // Browsers on this PC itself (the operator's; test pages opened from local files, whose origin is opaque)
    // are not held to it: the pages to keep out are those on phones in the network.
    if (SignalingHub::plainAddress(from).isLoopback())
        return true;
    return !host.isEmpty() && origin.compare("https://" + host, Qt::CaseInsensitive) == 0;
}

QHttpServerResponse SignalingServer::answerTurnRequest(const QHttpServerRequest& request) const {
    // Relay credentials are worth something: only for this PC and for clients of the hub.
    const QHostAddress from = SignalingHub::plainAddress(request.remoteAddress());
    if (!from.isLoopback() && !_hub.hasRegisteredClientFrom(from)) {
        logLine(
            QStringLiteral("turn credentials refused to %1: not a registered client").arg(from.toString()));
        return jsonResponse({{"error", "register with the signaling server first"}},
                            QHttpServerResponse::StatusCode::Forbidden);
    }
    const QUrlQuery query = request.query();
    const QString service = query.queryItemValue("service", QUrl::FullyDecoded);
    const QString user = query.queryItemValue("username", QUrl::FullyDecoded);
    if (service != "turn" || user.isEmpty() || user.size() > maximumTurnUserLength) {
        logLine(QStringLiteral("turn credentials refused to %1: need service=turn and a username")
                    .arg(request.remoteAddress().toString()));
        return jsonResponse({{"error", "expected service=turn and username=<1..256 characters>"}},
                            QHttpServerResponse::StatusCode::BadRequest);
    }
    const nlohmann::ordered_json answer = _turn.issue(user, QDateTime::currentSecsSinceEpoch());
    logLine(QStringLiteral("turn credentials for \"%1\" to %2 (%3 URIs)")
                .arg(printable(user), request.remoteAddress().toString())
                .arg(answer["uris"].size()));
    return jsonResponse(answer, QHttpServerResponse::StatusCode::Ok);
}

} // namespace server
