#pragma once
// Self-signed TLS identities made on the spot, so a test can present the pinned certificate or a
// stranger's without touching files of the installed server.

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey key;
    QByteArray certificatePem;

    // A fresh P-256 key and a certificate for commonName, valid from an hour ago for a day.
    static TlsIdentity generate(const QString& commonName = QStringLiteral("localhost"));
    // Writes the certificate as PEM into directory and gives the file's path.
    QString writeCertificate(const QString& directory, const QString& fileName) const;
};
