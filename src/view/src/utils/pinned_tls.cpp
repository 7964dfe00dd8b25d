#include "view/src/utils/pinned_tls.h"

#include "platform/diagnostics/log.h"
#include "platform/settings/app_settings.h"

#include <QFile>
#include <QNetworkReply>
#include <QSslSocket>
#include <QUrl>

namespace pinned_tls {
namespace {

QString refusalReason(const QSslCertificate& presented, const QList<QSslError>& errors) {
    QStringList texts;
    for (const QSslError& error : errors)
        texts << error.errorString();
    const QString subject = presented.subjectInfo(QSslCertificate::CommonName).join(u", ");
    return QStringLiteral("certificate refused (not the configured signaling server certificate; "
                          "subject \"%1\"): %2")
        .arg(subject, texts.join(u"; "));
}

} // namespace

QSslCertificate configuredCertificate() {
    const QString path = settings::signalingServerCertificatePath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        diagnostics::logLine(QStringLiteral("Signaling server certificate unreadable (%1: %2): every "
                                            "certificate is refused.")
                                 .arg(path, file.errorString()));
        return QSslCertificate();
    }
    const QByteArray contents = file.readAll();
    QList<QSslCertificate> certificates = QSslCertificate::fromData(contents, QSsl::Pem);
    if (certificates.isEmpty())
        certificates = QSslCertificate::fromData(contents, QSsl::Der);
    if (certificates.isEmpty() || certificates.first().isNull()) {
        diagnostics::logLine(
            QStringLiteral("Signaling server certificate file holds no certificate (%1): every "
                           "certificate is refused.")
                .arg(path));
        return QSslCertificate();
    }
    return certificates.first();
}

QSslConfiguration clientConfiguration() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({}); // no authority: only the pinned certificate gets through
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

bool isConfiguredCertificate(const QSslCertificate& presented) {
    if (presented.isNull())
        return false;
    const QSslCertificate configured = configuredCertificate();
    return !configured.isNull() && configured == presented;
}

void pinSocket(QSslSocket* socket, const QString& logPrefix, const QString& host, quint16 port,
               std::function<void(const QString& reason)> onRefused) {
    QObject::connect(socket, &QSslSocket::sslErrors, socket,
                     [socket, logPrefix, host, port, onRefused](const QList<QSslError>& errors) {
                         const QSslCertificate presented = socket->peerCertificate();
                         if (isConfiguredCertificate(presented)) {
                             diagnostics::logLine(logPrefix +
                                                  QStringLiteral(" => %1:%2. ").arg(host).arg(port));
                             socket->ignoreSslErrors(errors);
                         } else if (onRefused) {
                             onRefused(refusalReason(presented, errors));
                         }
                     });
}

void pinReply(QNetworkReply* reply, const QString& logPrefix) {
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [reply, logPrefix](const QList<QSslError>& errors) {
                         QSslCertificate presented = reply->sslConfiguration().peerCertificate();
                         if (presented.isNull() && !errors.isEmpty())
                             presented = errors.first().certificate();
                         if (!isConfiguredCertificate(presented))
                             return; // errors stay unignored: the request fails
                         const QUrl url = reply->url();
                         diagnostics::logLine(
                             logPrefix + QStringLiteral(" => %1:%2. ").arg(url.host()).arg(url.port(443)));
                         reply->ignoreSslErrors(errors);
                     });
}

} // namespace pinned_tls
