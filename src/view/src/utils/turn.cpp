#include "view/src/utils/turn.h"

#include "platform/diagnostics/log.h"
#include "platform/settings/app_settings.h"
#include "view/src/utils/device_info.h"
#include "view/src/utils/pinned_tls.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace turn {
namespace {

constexpr auto fallbackStunUrl = "stun:stun.l.google.com:19302";

// Replaces the value of every "password" member, at any depth.
void withholdMember(Json& value, const char* member) {
    if (value.is_object()) {
        for (auto item : value.items()) {
            if (item.key() == member)
                item.value() = withheldMarker;
            else
                withholdMember(item.value(), member);
        }
    } else if (value.is_array()) {
        for (Json& child : value)
            withholdMember(child, member);
    }
}

} // namespace

QString loopbackHost() {
    return QStringLiteral("localhost");
}

QString credentialUrl() {
    return QStringLiteral("https://%1:%2/api/turn?service=turn&username=%3")
        .arg(loopbackHost())
        .arg(settings::signalingServerPort())
        .arg(DeviceInfo::clientToken());
}

QString withheldPasswordText(const QString& responseText) {
    Json parsed = Json::parse(responseText.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) {
        withholdMember(parsed, "password");
        return QString::fromStdString(parsed.dump());
    }
    // Not JSON: withhold whatever follows a "password" key as well as a text scan can tell.
    static const QRegularExpression passwordValue(
        QStringLiteral(R"(("password"\s*:\s*)("(?:[^"\\]|\\.)*"?|[^,}\]\s]*))"));
    QString scrubbed = responseText;
    scrubbed.replace(passwordValue, QStringLiteral("\\1\"%1\"").arg(QLatin1String(withheldMarker)));
    return scrubbed;
}

QCoro::Task<Json> getTurnCredential(std::chrono::milliseconds timeout) {
    // Released on a later turn of the event loop, never at once: a refused certificate aborts the
    // reply inside a signal that the manager's network thread is blocked on, and this coroutine
    // resumes right inside that abort. Destroying the manager there would wait for that thread.
    struct DeleteLater {
        void operator()(QObject* object) const { object->deleteLater(); }
    };
    std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(new QNetworkAccessManager);
    QNetworkRequest request{QUrl(credentialUrl())};
    request.setSslConfiguration(pinned_tls::clientConfiguration());
    // Whatever answers is the credential: no redirect is followed, the status is not looked at.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    std::unique_ptr<QNetworkReply, DeleteLater> reply(manager->get(request));
    // Shared with the reply's handlers, which may outlive this coroutine by a turn.
    struct Outcome {
        QString refusal;
        bool timedOut = false;
    };
    const auto outcome = std::make_shared<Outcome>();
    pinned_tls::pinReply(reply.get(), QStringLiteral("getTurnCredential: Allow self-signed certificate"),
                         [outcome](const QString& reason) { outcome->refusal = reason; });
    // The whole request, from connecting to the last byte of the body.
    QTimer::singleShot(timeout, reply.get(), [outcome, reply = reply.get()] {
        outcome->timedOut = true;
        reply->abort();
    });
    co_await reply.get();

    if (outcome->timedOut)
        throw CredentialError(
            QStringLiteral("TURN credential request timeout after %1 ms").arg(timeout.count()).toStdString());
    if (!outcome->refusal.isEmpty())
        throw CredentialError("TURN credential request failed: " + outcome->refusal.toStdString());
    // A status code means the server answered; its body is used whatever the status.
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        throw CredentialError("TURN credential request failed: " + reply->errorString().toStdString());

    const QByteArray body = reply->readAll();
    QStringDecoder decodeUtf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decodeUtf8(body);
    if (decodeUtf8.hasError())
        throw CredentialError("TURN credential response is not valid UTF-8");

    diagnostics::logLine(QStringLiteral("getTurnCredential:response => ") + withheldPasswordText(text) +
                         u'.');

    Json credential = Json::parse(text.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (credential.is_discarded())
        throw CredentialError("TURN credential response is not JSON");
    if (!credential.is_object())
        throw CredentialError("TURN credential response is not a JSON object");
    co_return credential;
}

Json fallbackIceServers() {
    Json server = Json::object();
    server["url"] = fallbackStunUrl;
    Json configuration = Json::object();
    configuration["iceServers"] = Json::array({server});
    return configuration;
}

std::optional<Json> turnIceServers(const Json& credential) {
    if (!credential.is_object())
        return std::nullopt;
    const auto uris = credential.find("uris");
    if (uris == credential.end() || !uris->is_array() || uris->empty())
        return std::nullopt;
    const auto memberOrNull = [&credential](const char* name) {
        const auto found = credential.find(name);
        return found == credential.end() ? Json(nullptr) : *found;
    };
    Json server = Json::object();
    server["urls"] = uris->front();
    server["username"] = memberOrNull("username");
    server["credential"] = memberOrNull("password");
    Json configuration = Json::object();
    configuration["iceServers"] = Json::array({server});
    return configuration;
}

Json peerConnectionConfiguration(const Json& iceServers) {
    Json configuration = iceServers;
    configuration["sdpSemantics"] = "plan-b";
    return configuration;
}

Json peerConnectionConstraints() {
    Json agreement = Json::object();
    agreement["DtlsSrtpKeyAgreement"] = true;
    Json constraints = Json::object();
    constraints["mandatory"] = Json::object();
    constraints["optional"] = Json::array({agreement});
    return constraints;
}

Json withheldCredentials(const Json& iceServers) {
    Json copy = iceServers;
    withholdMember(copy, "credential");
    return copy;
}

} // namespace turn
