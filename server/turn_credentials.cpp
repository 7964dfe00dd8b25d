/*
 * Builds the JSON answer a client needs to use the TURN server: issue() joins expiry time and user
 * into the name, and hmacSha1Base64() signs that name, so nothing has to be kept per user.
 */
#include "turn_credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace server {

TurnCredentials::TurnCredentials(TurnSettings settings) : _settings(std::move(settings)) {}

nlohmann::ordered_json TurnCredentials::issue(const QString& user, qint64 nowUnixSeconds) const {
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    if (_settings.isConfigured()) {
        // With a ttl of 600, user bob at time 1000 gets 1600:bob. The password must sign exactly
        // these bytes.
        const QByteArray userName =
            QByteArray::number(nowUnixSeconds + _settings.ttlSeconds) + ':' + user.toUtf8();
        answer["username"] = userName.toStdString();
        answer["password"] = hmacSha1Base64(_settings.sharedSecret, userName).toStdString();
    }
    answer["ttl"] = _settings.ttlSeconds;
    answer["uris"] = nlohmann::ordered_json::array();
    if (_settings.isConfigured()) {
        for (const QString& uri : _settings.uris)
            answer["uris"].push_back(uri.toStdString());
    }
    return answer;
}

QByteArray TurnCredentials::hmacSha1Base64(const QByteArray& secret, const QByteArray& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // HMAC() reports the real length, 20 bytes for SHA-1, and only those are encoded, giving 28
    // characters.
    HMAC(EVP_sha1(), secret.constData(), int(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), size_t(message.size()), digest,
         &digestLength);
    return QByteArray(reinterpret_cast<const char*>(digest), qsizetype(digestLength)).toBase64();
}

} // namespace server
