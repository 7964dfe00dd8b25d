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
    return QHttpServerResponse("application/json", QByteArray::fromStdString(body.dump()), status);
}

} // namespace

SignalingServer::SignalingServer(const QSslCertificate& certificate, const QSslKey& privateKey,
                                 TurnSettings turn, LivenessSettings liveness, QObject* parent)
    : QObject(parent), _turn(std::move(turn)), _liveness(liveness) {
    // Must precede listen(): afterwards the port would serve plain HTTP. Clients are not asked for a
    // certificate: a browser would stall on the request for one.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(privateKey);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    _http.sslSetup(tls);

    // The upgrade is handed over only for a path that has a route, and only while that route writes nothing
    // for the upgrade request. Any other request to the path is told to upgrade instead of being left
    // hanging.
    _http.route("/ws", [](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) != 0)
            responder.write("WebSocket only\n", "text/plain",
                            QHttpServerResponder::StatusCode::UpgradeRequired);
    });
    connect(&_http, &QHttpServer::newWebSocketConnection, this, [this] {
        while (_http.hasPendingWebSocketConnections())
            new WebSocketConnection(_http.nextPendingWebSocketConnection(), _hub, _liveness, this);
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
    return _http.listen(address, port);
}

QHttpServerResponse SignalingServer::answerTurnRequest(const QHttpServerRequest& request) const {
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
