/*
 * Looks up deployment settings afresh on each call, except for the client key, which is fixed at
 * first use. The certificate path and the site host share one lookup chain, while the port is read
 * from the environment alone. Default paths start from the executable's folder, not the working
 * directory.
 */
#include "platform/settings/app_settings.h"

#include <QRandomGenerator>

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

namespace settings {
namespace {
QString value(const char* environmentName, const QString& settingsKey, const QString& fallback) {
    const QString fromEnvironment = qEnvironmentVariable(environmentName);
    // An empty variable or stored value counts as unset.
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    QSettings store;
    const QString stored = store.value(settingsKey).toString();
    return stored.isEmpty() ? fallback : stored;
}
} // namespace

QString serverProgramDirectory() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Server"));
}

QString signalingServerCertificatePath() {
    return value("KAVELO_SERVER_CERT", QStringLiteral("app/serverCertificate"),
                 QDir(serverProgramDirectory()).filePath(QStringLiteral("kavelo-server.crt")));
}

quint16 signalingServerPort() {
    bool ok = false;
    const uint port = qEnvironmentVariable("KAVELO_SIGNALING_PORT").toUInt(&ok);
    // Text that is no number, 0 and 70000 all fall back to 8086.
    return ok && port > 0 && port <= 65535 ? quint16(port) : quint16(8086);
}

QString makerSiteHost() {
    return value("KAVELO_SITE_HOST", QStringLiteral("app/siteHost"), QStringLiteral("www.kavelo.jp"));
}

QString ownClientKey() {
    // The static is initialised once, even with several threads calling, so later changes to the
    // variable have no effect.
    static const QString key = [] {
        const QString given = qEnvironmentVariable("KAVELO_SERVER_APP_KEY");
        if (!given.isEmpty())
            return given;
        // 32 random bytes from the system's generator, as hexadecimal text.
        QByteArray bytes(32, Qt::Uninitialized);
        QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
        return QString::fromLatin1(bytes.toHex());
    }();
    return key;
}

} // namespace settings
