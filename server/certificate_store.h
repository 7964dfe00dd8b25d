#pragma once
// The server's TLS identity: kavelo-server.crt and kavelo-server.key in one folder. On first start, when both
// are missing, a self-signed certificate for this machine is made and written there; later starts load it, so
// the certificate that clients pin stays the same.

#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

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

  private:
    bool generate(QString* error) const;
    bool load(QString* error);

    QString _directory;
    QSslCertificate _certificate;
    QSslKey _privateKey;
};

} // namespace server
