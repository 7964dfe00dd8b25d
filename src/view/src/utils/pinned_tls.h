#pragma once
// TLS that trusts exactly one certificate: the local signaling server's self-signed one, read
// from settings::signalingServerCertificatePath(). No certificate authority is trusted. Shared by
// the signaling socket and the TURN credential request.
//
// The pin is compared twice: in the sslErrors handler (to let the self-signed certificate through)
// and again once the connection reports `encrypted`, before anything is written. A backend that
// validates the chain by itself raises no sslErrors at all, so only the second comparison is
// guaranteed to run.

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

// A client configuration that trusts no certificate authority (apart from those a test installed
// with setTrustedAuthoritiesForTesting).
QSslConfiguration clientConfiguration();

// Test seam: authorities that clientConfiguration() trusts from now on, so that a chain validates
// without any sslErrors (as with a backend that consults the system's roots). Empty restores the
// normal state.
void setTrustedAuthoritiesForTesting(const QList<QSslCertificate>& authorities);

// True when `presented` is exactly the configured certificate (a null one never matches).
bool isConfiguredCertificate(const QSslCertificate& presented);

// Applies the pinning to a socket. sslErrors: the errors are ignored only when the peer's
// certificate is the configured one. encrypted: the peer's certificate is compared again; on a
// match "<logPrefix> => <host>:<port>. " is logged and onAccepted runs (where the caller writes its
// first bytes); otherwise the socket is aborted and onRefused is told why. The socket must carry
// clientConfiguration(). Connect nothing else to `encrypted`.
void pinSocket(QSslSocket* socket, const QString& logPrefix, const QString& host, quint16 port,
               std::function<void()> onAccepted, std::function<void(const QString& reason)> onRefused);

// The same for a QNetworkAccessManager reply (host and port taken from its URL): a reply whose
// peer certificate is not the configured one is aborted on `encrypted`, before the request is
// sent. The request must carry clientConfiguration().
void pinReply(QNetworkReply* reply, const QString& logPrefix,
              std::function<void(const QString& reason)> onRefused = {});

} // namespace pinned_tls
