#include "platform/media/gst/ice_server_config.h"

#include <QHostAddress>
#include <QUrl>

namespace media::gst {

namespace {

QStringList urlsOf(const nlohmann::ordered_json& server) {
    QStringList urls;
    for (const char* key : {"urls", "url"}) {
        if (!server.contains(key))
            continue;
        const auto& value = server[key];
        if (value.is_string())
            urls << QString::fromStdString(value.get<std::string>());
        else if (value.is_array())
            for (const auto& item : value)
                if (item.is_string())
                    urls << QString::fromStdString(item.get<std::string>());
    }
    return urls;
}

QString stringMember(const nlohmann::ordered_json& server, const char* key) {
    if (server.contains(key) && server[key].is_string())
        return QString::fromStdString(server[key].get<std::string>());
    return {};
}

QString percentEncoded(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

bool isOnLoopback(const QString& uri) {
    const QString host = QUrl(uri).host();
    return host.compare(u"localhost", Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
}

} // namespace

IceServerConfig IceServerConfig::fromConfiguration(const nlohmann::ordered_json& configuration) {
    IceServerConfig config;
    if (!configuration.is_object() || !configuration.contains("iceServers") ||
        !configuration["iceServers"].is_array())
        return config;
    for (const auto& server : configuration["iceServers"]) {
        if (!server.is_object())
            continue;
        for (const QString& url : urlsOf(server)) {
            const QString scheme = url.section(u':', 0, 0).toLower();
            const QString rest = url.section(u':', 1);
            if (rest.isEmpty())
                continue;
            if (scheme == u"stun" || scheme == u"stuns") {
                if (config.stunServer.isEmpty())
                    config.stunServer = QStringLiteral("stun://") + rest;
            } else if (scheme == u"turn" || scheme == u"turns") {
                const QString user = stringMember(server, "username");
                const QString credential = stringMember(server, "credential");
                config.turnServers << scheme + QStringLiteral("://") + percentEncoded(user) + u':' +
                                          percentEncoded(credential) + u'@' + rest;
            }
        }
    }
    return config;
}

IceServerConfig IceServerConfig::onLoopbackOnly(QStringList* leftOut) const {
    IceServerConfig config;
    const auto keep = [leftOut](const QString& uri) {
        if (isOnLoopback(uri))
            return true;
        if (leftOut) {
            const QUrl url(uri);
            *leftOut << (url.port() < 0 ? url.host()
                                        : QStringLiteral("%1:%2").arg(url.host()).arg(url.port()));
        }
        return false;
    };
    if (!stunServer.isEmpty() && keep(stunServer))
        config.stunServer = stunServer;
    for (const QString& turn : turnServers)
        if (keep(turn))
            config.turnServers << turn;
    return config;
}

} // namespace media::gst
