#pragma once
// TLS that trusts exactly one certificate: the local signaling server's self-signed one, read
// from settings::signalingServerCertificatePath(). No certificate authority is trusted. Shared by
// the signaling socket and the TURN credential request.

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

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

// Applies the pinning to a socket: the sslErrors handler ignores exactly the reported errors
// when the peer's certificate is the configured one, writes "<logPrefix> => <host>:<port>. "
// and otherwise aborts the connection.
void pinSocket(QSslSocket* socket, const QString& logPrefix, const QString& host, quint16 port);

// The same for a QNetworkAccessManager reply (host and port taken from its URL). The request must
// carry clientConfiguration().
void pinReply(QNetworkReply* reply, const QString& logPrefix);

} // namespace pinned_tls
