#pragma once
// The server's TLS identity: kavelo-server.crt and kavelo-server.key in one folder. On first start, when both
// are missing, a self-signed certificate for this machine is made and written there; later starts load it, so
// the certificate that clients pin stays the same. A certificate of ours is made again, in place, when it
// would no longer be accepted (valid longer than 825 days, no serverAuth usage, expiring within 30 days) or
// does not name this PC's current IPv4 address; certificates from elsewhere are never replaced. A key file
// that other users may read is refused.

#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <optional>

namespace server {

class CertificateStore {
  public:
    static constexpr const char* certificateFileName = "kavelo-server.crt";
    static constexpr const char* keyFileName = "kavelo-server.key";

    explicit CertificateStore(QString directory);

    QString certificatePath() const;
    QString keyPath() const;

    // Loads the certificate and key, first generating them when both files are missing. A folder holding only
    // one of them, unreadable files or a key that does not belong to the certificate is an error: nothing is
    // overwritten.
    bool loadOrCreate(QString* error);

    QSslCertificate certificate() const { return _certificate; }
    QSslKey privateKey() const { return _privateKey; }

    // The addresses a generated certificate names besides "localhost": loopback and this machine's IPv4
    // addresses.
    static QList<QHostAddress> subjectAddresses();
    // Why a certificate should be made again, or nothing when it is fine or not one of ours.
    static std::optional<QString> renewalReason(const QSslCertificate& certificate,
                                                const QList<QHostAddress>& currentAddresses,
                                                const QDateTime& now);

  private:
    // replace: over an existing pair, else into a folder without one.
    bool generate(bool replace, QString* error) const;
    bool load(QString* error);

    QString _directory;
    QSslCertificate _certificate;
    QSslKey _privateKey;
};

} // namespace server
