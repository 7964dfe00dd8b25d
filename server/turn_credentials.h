#pragma once
// Short-lived TURN credentials in the shared-secret ("TURN REST API") scheme: the user name is the expiry
// time in Unix seconds, ":", and the requested user; the password is base64(HMAC-SHA1(secret, user name)). A
// TURN server configured with the same static auth secret accepts them until the expiry time.

#include "server_settings.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

namespace server {

class TurnCredentials {
  public:
    explicit TurnCredentials(TurnSettings settings);

    // The JSON answer for user at time nowUnixSeconds: "username", "password", "ttl", "uris" in that order.
    // Without a configured TURN server it is {"ttl":…, "uris":[]}: there is nothing to authenticate against.
    nlohmann::ordered_json issue(const QString& user, qint64 nowUnixSeconds) const;

    static QByteArray hmacSha1Base64(const QByteArray& secret, const QByteArray& message);

  private:
    TurnSettings _settings;
};

} // namespace server
