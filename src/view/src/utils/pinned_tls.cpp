/*
 * Decides whether a TLS peer is accepted by comparing the certificate it presents with the one in
 * the configured file. pinSocket() and pinReply() attach the same pair of handlers to a socket or
 * a reply: both ask isConfiguredCertificate(), which loads the file anew, and both word a refusal
 * with refusalReason(). The handlers have to be attached before the handshake raises its signals,
 * or these pass unheard. The state kept here is the list of test authorities, which
 * clientConfiguration() puts into the configuration it returns.
 */
#include "view/src/utils/pinned_tls.h"

#include "platform/diagnostics/log.h"
#include "platform/settings/app_settings.h"

#include <QFile>
#include <QNetworkReply>
#include <QSslSocket>
#include <QUrl>

namespace pinned_tls {
namespace {

// With an empty error list, as passed by the `encrypted` handlers, the text ends after the
// subject. Otherwise the errors follow it, as in: subject "localhost"): first error; second error.
QString refusalReason(const QSslCertificate& presented, const QList<QSslError>& errors) {
    QStringList texts;
    for (const QSslError& error : errors)
        texts << error.errorString();
    const QString subject = presented.subjectInfo(QSslCertificate::CommonName).join(u", ");
    QString reason = QStringLiteral("certificate refused (not the configured signaling server certificate; "
                                    "subject \"%1\")")
                         .arg(subject);
    if (!texts.isEmpty())
        reason += QStringLiteral(": ") + texts.join(u"; ");
    return reason;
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
    // fromData() gives an empty list when the bytes are not in the requested format, so binary DER
    // is tried second. Of a file with several certificates just the first counts.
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

static QList<QSslCertificate>& testAuthorities() {
    static QList<QSslCertificate> authorities;
    return authorities;
}

QSslConfiguration clientConfiguration() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // No authority: only the pinned certificate gets through.
    configuration.setCaCertificates(testAuthorities());
    // Verification has to stay on: its failure on a self-signed certificate is what raises
    // sslErrors, where the first comparison takes place.
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

void setTrustedAuthoritiesForTesting(const QList<QSslCertificate>& authorities) {
    testAuthorities() = authorities;
}

bool isConfiguredCertificate(const QSslCertificate& presented) {
    if (presented.isNull())
        return false;
    const QSslCertificate configured = configuredCertificate();
    // Two null certificates compare equal, so a failed load has to be ruled out before the
    // comparison.
    return !configured.isNull() && configured == presented;
}

void pinSocket(QSslSocket* socket, const QString& logPrefix, const QString& host, quint16 port,
               std::function<void()> onAccepted, std::function<void(const QString& reason)> onRefused) {
    // The socket is also the context object, so the handler is disconnected when it is destroyed.
    // Delivery has to stay direct, because ignoreSslErrors() takes effect only if called while
    // sslErrors is being emitted.
    QObject::connect(
        socket, &QSslSocket::sslErrors, socket, [socket, onRefused](const QList<QSslError>& errors) {
            const QSslCertificate presented = socket->peerCertificate();
            if (isConfiguredCertificate(presented))
                socket->ignoreSslErrors(errors); // exactly these; `encrypted` compares again
            else if (onRefused)
                onRefused(refusalReason(presented, errors)); // unignored errors fail the handshake
        });
    QObject::connect(socket, &QSslSocket::encrypted, socket,
                     [socket, logPrefix, host, port, onAccepted, onRefused] {
                         const QSslCertificate presented = socket->peerCertificate();
                         if (!isConfiguredCertificate(presented)) {
                             // The reason goes out before abort(), which can emit the socket's
                             // disconnect signals at once; the owner then already knows why the
                             // connection ended.
                             if (onRefused)
                                 onRefused(refusalReason(presented, {}));
                             socket->abort(); // the handshake fails with the reason just given
                             return;
                         }
                         diagnostics::logLine(logPrefix + QStringLiteral(" => %1:%2. ").arg(host).arg(port));
                         if (onAccepted)
                             onAccepted();
                     });
}

void pinReply(QNetworkReply* reply, const QString& logPrefix,
              std::function<void(const QString& reason)> onRefused) {
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [reply, onRefused](const QList<QSslError>& errors) {
                         // Only the connection's own peer certificate counts, never one named by an error.
                         const QSslCertificate presented = reply->sslConfiguration().peerCertificate();
                         if (isConfiguredCertificate(presented))
                             reply->ignoreSslErrors(errors);
                         else if (onRefused)
                             onRefused(refusalReason(presented, errors));
                     });
    // Delivered before the request is written: aborting here sends nothing.
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply, logPrefix, onRefused] {
        const QSslCertificate presented = reply->sslConfiguration().peerCertificate();
        if (!isConfiguredCertificate(presented)) {
            // abort() finishes the reply from within the call, and getTurnCredential() resumes
            // right there and reads the refusal, so the reason has to be handed over first.
            if (onRefused)
                onRefused(refusalReason(presented, {}));
            reply->abort();
            return;
        }
        const QUrl url = reply->url();
        // port() without an argument gives -1 for a URL that names no port; 443 is the https
        // default.
        diagnostics::logLine(logPrefix + QStringLiteral(" => %1:%2. ").arg(url.host()).arg(url.port(443)));
    });
}

} // namespace pinned_tls
