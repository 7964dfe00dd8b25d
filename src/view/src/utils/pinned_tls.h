#pragma once
// TLS that trusts exactly one certificate: the local signaling server's self-signed one, read
// from settings::signalingServerCertificatePath(). No certificate authority is trusted. Shared by
// the signaling socket and the TURN credential request.

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

#include <functional>

class QNetworkReply;
class QSslSocket;

namespace pinned_tls {

// The configured certificate; null when the file is missing, unreadable or holds no PEM
// certificate (then every certificate is refused; the reason is logged once per load).
QSslCertificate configuredCertificate();

// A client configuration that trusts no certificate authority.
QSslConfiguration clientConfiguration();

// True when `presented` is exactly the configured certificate (a null one never matches).
bool isConfiguredCertificate(const QSslCertificate& presented);

// Applies the pinning to a socket: when the peer's certificate is the configured one, the
// sslErrors handler writes "<logPrefix> => <host>:<port>. " and ignores exactly the reported
// errors; otherwise it leaves them unignored, so the TLS handshake fails, after telling
// onRefused why. The socket must carry clientConfiguration().
void pinSocket(QSslSocket* socket, const QString& logPrefix, const QString& host, quint16 port,
               std::function<void(const QString& reason)> onRefused = {});

// The same for a QNetworkAccessManager reply (host and port taken from its URL). The request must
// carry clientConfiguration().
void pinReply(QNetworkReply* reply, const QString& logPrefix);

} // namespace pinned_tls
