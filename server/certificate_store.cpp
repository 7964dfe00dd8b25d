/*
 * Provides the server's TLS certificate and private key from one folder, making a self-signed pair
 * when there is none and a new one when its own no longer suits. loadOrCreate drives the work:
 * generate only writes the two PEM files, and load reads them back, checks them and fills
 * _certificate and _privateKey. A pair just made therefore passes the same checks as one supplied
 * by the user. Failures return false with a message in *error, which must point to a string.
 */
#include "certificate_store.h"

#include "server_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QSaveFile>
#include <QSslCertificateExtension>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

namespace server {
namespace {

// Apple's systems refuse TLS server certificates valid for more than 825 days; 397 days is what browsers
// accept from public authorities, and the store renews the certificate in time anyway.
constexpr long validityDays = 397;
// 397 * 24 * 3600 = 34,300,800 seconds, which fits a 32-bit long as on Windows.
constexpr long validitySeconds = validityDays * 24 * 3600;
constexpr int maximumAcceptedValidityDays = 825;
// A certificate of ours is made again when it expires within this many days.
constexpr int renewalDays = 30;
// Written into new certificates and also used by renewalReason to recognise them. If it changes,
// certificates made earlier count as foreign and are no longer renewed.
constexpr const char* commonName = "KAVELO local signaling server";

// The release function is part of the type, so these pointers carry no extra state; unique_ptr
// does not call it for null.
template <auto release> struct OpenSslDeleter {
    template <typename T> void operator()(T* pointer) const { release(pointer); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using Bio = std::unique_ptr<BIO, OpenSslDeleter<BIO_free>>;
using BigNumber = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;

// Adds one extension from OpenSSL's configuration syntax. The certificate is named as both issuer
// and subject because it signs itself. X509_add_ext stores a copy, so the local extension is still
// ours to free.
bool addExtension(X509* certificate, int nid, const QString& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const QByteArray text = value.toLatin1();
    const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, text.constData()));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

QByteArray bioContents(BIO* bio) {
    char* data = nullptr;
    // The pointer received here still belongs to the BIO; QByteArray copies the bytes, so the
    // result may outlive it.
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, qsizetype(size));
}

QString subjectAlternativeNames() {
    QStringList names{"DNS:localhost"};
    for (const QHostAddress& address : CertificateStore::subjectAddresses())
        names << "IP:" + address.toString();
    return names.join(',');
}

// Writes data to a new file that only the owner may read and write. On Windows the permissions map to the
// read-only flag only; the folder's access list decides who can read the key there.
bool writePrivateFile(const QString& path, const QByteArray& data, QString* error) {
    QFile file(path);
    // NewOnly makes the open fail if the file exists, so an existing key is never overwritten
    // here. The permissions apply from creation, leaving no moment with wider ones. The flush
    // belongs to the test because a full disk may show only when the buffer is written out.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(data) != data.size() || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Replaces an existing file in one step; QSaveFile keeps the old file's permissions.
bool replaceFile(const QString& path, const QByteArray& data, QString* error) {
    QSaveFile file(path);
    // The data goes to a temporary file until commit puts it in place; if an earlier step fails,
    // the old file remains as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

CertificateStore::CertificateStore(QString directory) : _directory(std::move(directory)) {}

QString CertificateStore::certificatePath() const {
    return QDir(_directory).filePath(certificateFileName);
}

QString CertificateStore::keyPath() const {
    return QDir(_directory).filePath(keyFileName);
}

QList<QHostAddress> CertificateStore::subjectAddresses() {
    QList<QHostAddress> addresses{QHostAddress(QHostAddress::LocalHost),
                                  QHostAddress(QHostAddress::LocalHostIPv6)};
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        // Link-local IPv6 addresses need a scope, which a certificate cannot name.
        const bool usable = address.protocol() == QAbstractSocket::IPv4Protocol ||
                            (address.protocol() == QAbstractSocket::IPv6Protocol && !address.isLinkLocal());
        // The two loopback addresses are already in the list, and one address can turn up on
        // several interfaces.
        if (usable && !address.isLoopback() && !addresses.contains(address))
            addresses << address;
    }
    return addresses;
}

// Returns why a certificate must be made again, or nothing if it can stay. The test for foreign
// certificates comes first, so that the later rules apply only to our own; the first rule broken
// gives the reason.
std::optional<QString> CertificateStore::renewalReason(const QSslCertificate& certificate,
                                                       const QList<QHostAddress>& currentAddresses,
                                                       const QDateTime& now) {
    if (!certificate.subjectInfo(QSslCertificate::CommonName).contains(QString::fromLatin1(commonName)) ||
        certificate.issuerDisplayName() != certificate.subjectDisplayName())
        return std::nullopt; // not one of ours: never replaced
    // Certificates from generate span 397 days and one hour, well below this limit.
    if (certificate.effectiveDate().daysTo(certificate.expiryDate()) > maximumAcceptedValidityDays)
        return QStringLiteral("it is valid for longer than %1 days").arg(maximumAcceptedValidityDays);
    // With 29 days left it is renewed, with 30 it is kept. An expired certificate gives a negative
    // count and is renewed too.
    if (now.daysTo(certificate.expiryDate()) < renewalDays)
        return QStringLiteral("it expires on %1").arg(certificate.expiryDate().toString(Qt::ISODate));
    bool serverAuth = false;
    for (const QSslCertificateExtension& extension : certificate.extensions()) {
        // This is the object identifier of the extended key usage extension; the text compared
        // below is OpenSSL's long name for serverAuth.
        if (extension.oid() == QLatin1String("2.5.29.37"))
            serverAuth =
                extension.value().toStringList().contains(QLatin1String("TLS Web Server Authentication"));
    }
    if (!serverAuth)
        return QStringLiteral("it lacks the serverAuth extended key usage");
    // Only a missing address matters: a certificate that still names an address the PC has lost is
    // kept.
    const QStringList names = certificate.subjectAlternativeNames().values(QSsl::IpAddressEntry);
    for (const QHostAddress& address : currentAddresses) {
        // IPv4 only: phones reach the PC by the IPv4 address its QR code shows, while temporary IPv6
        // addresses change daily and would change the certificate as often.
        if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback())
            continue;
        // Compared as parsed addresses, not as text, so the spelling in the certificate does not
        // matter.
        const bool named = std::any_of(names.begin(), names.end(), [&address](const QString& name) {
            return QHostAddress(name) == address;
        });
        if (!named)
            return QStringLiteral("it does not name this PC's address %1").arg(address.toString());
    }
    return std::nullopt;
}

bool CertificateStore::loadOrCreate(QString* error) {
    const bool haveCertificate = QFile::exists(certificatePath());
    const bool haveKey = QFile::exists(keyPath());
    // Half a pair cannot be completed, since a newly generated half would not match the one
    // present.
    if (haveCertificate != haveKey) {
        *error = QStringLiteral("found only one of %1 and %2: remove it or supply both")
                     .arg(certificatePath(), keyPath());
        return false;
    }
    if (!haveCertificate) {
        if (!QDir().mkpath(_directory)) {
            *error = QStringLiteral("cannot create folder %1").arg(_directory);
            return false;
        }
        if (!generate(false, error))
            return false;
        logLine(QStringLiteral("generated certificate %1 (%2)")
                    .arg(certificatePath(), subjectAlternativeNames()));
        return load(error);
    }
    // Has to come before the renewal check, which reads _certificate. It also means that a pair
    // that cannot be read or does not match is reported and never overwritten.
    if (!load(error))
        return false;
    const auto reason = renewalReason(_certificate, subjectAddresses(), QDateTime::currentDateTimeUtc());
    if (!reason)
        return true;
    // The application pins the file written here, so its pin follows.
    if (!generate(true, error))
        return false;
    logLine(QStringLiteral("made a new certificate %1 (%2): %3")
                .arg(certificatePath(), subjectAlternativeNames(), *reason));
    return load(error);
}

// Makes a new key each time, also on renewal, and builds everything in memory before touching the
// disk, so a failure in OpenSSL leaves the files alone. The members do not change; the caller has
// to load afterwards.
bool CertificateStore::generate(bool replace, QString* error) const {
    const Key key(EVP_EC_gen("P-256"));
    const Certificate certificate(X509_new());
    const BigNumber serial(BN_new());
    // The chain stops at the first failure. Version 2 means X.509 v3, as the field counts from
    // zero, and extensions need v3. The 127-bit random serial stays positive and within the 20
    // bytes allowed. The start lies one hour in the past so that clients whose clocks run a little
    // behind accept the certificate.
    bool ok = key && certificate && serial && X509_set_version(certificate.get(), 2) == 1 &&
              BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validitySeconds) != nullptr &&
              X509_set_pubkey(certificate.get(), key.get()) == 1;
    if (ok) {
        // This name belongs to the certificate and must not be freed. Using it as the issuer as
        // well makes the certificate self-issued, which renewalReason relies on.
        X509_NAME* name = X509_get_subject_name(certificate.get());
        ok = X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>("KAVELO"), -1, -1, 0) == 1 &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1 &&
             X509_set_issuer_name(certificate.get(), name) == 1;
    }
    // The key identifier is a hash of the public key, so the key must be set by now. Signing comes
    // last because the signature covers all the fields before it; X509_sign returns the
    // signature's size, hence the test for more than 0.
    ok = ok && addExtension(certificate.get(), NID_subject_alt_name, subjectAlternativeNames()) &&
         addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") &&
         addExtension(certificate.get(), NID_ext_key_usage, "serverAuth") &&
         addExtension(certificate.get(), NID_subject_key_identifier, "hash") &&
         X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;

    const Bio certificatePem(BIO_new(BIO_s_mem()));
    // The key is written without a passphrase, so the file's permissions are its only protection.
    const Bio keyPem(BIO_new(BIO_s_mem()));
    ok = ok && certificatePem && keyPem && PEM_write_bio_X509(certificatePem.get(), certificate.get()) == 1 &&
         PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (!ok) {
        *error = QStringLiteral("OpenSSL could not make a certificate");
        return false;
    }
    if (replace) {
        // Each file replaced whole, keeping its mode; a crash between the two leaves a pair that does not
        // match, which the next start reports instead of using it.
        return replaceFile(keyPath(), bioContents(keyPem.get()), error) &&
               replaceFile(certificatePath(), bioContents(certificatePem.get()), error);
    }
    // The key first: a crash between the two writes leaves a lone key, which the next start reports.
    if (!writePrivateFile(keyPath(), bioContents(keyPem.get()), error))
        return false;
    QFile certificateFile(certificatePath());
    const QByteArray certificateData = bioContents(certificatePem.get());
    // Like the key, the certificate must not exist yet; being public, it gets the default
    // permissions.
    if (!certificateFile.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        certificateFile.write(certificateData) != certificateData.size() || !certificateFile.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(certificatePath(), certificateFile.errorString());
        return false;
    }
    return true;
}

// Goes from the cheapest check to the parsed pair and stops at the first that fails. The members
// are assigned only after key and certificate are known to match, so earlier failures leave them
// as they were.
bool CertificateStore::load(QString* error) {
#ifndef Q_OS_WIN
    // A key that others may read is no secret: refuse it rather than serve with it.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    // One of the six bits is enough to refuse: mode 640 fails because of the group's read bit, 600
    // passes.
    if (QFile::permissions(keyPath()) & others) {
        *error = QStringLiteral("%1 may be read by other users: make it readable by its owner only "
                                "(chmod 600)")
                     .arg(keyPath());
        return false;
    }
#endif
    QFile certificateFile(certificatePath());
    QFile keyFile(keyPath());
    if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1 or %2").arg(certificatePath(), keyPath());
        return false;
    }
    const QByteArray certificateData = certificateFile.readAll();
    const QByteArray keyData = keyFile.readAll();

    // OpenSSL tells whether the key belongs to the certificate, whatever the key's algorithm.
    const Bio certificateBio(BIO_new_mem_buf(certificateData.constData(), int(certificateData.size())));
    // These BIOs read straight from the byte arrays without copying, so both arrays must stay
    // alive and unchanged until parsing is done.
    const Bio keyBio(BIO_new_mem_buf(keyData.constData(), int(keyData.size())));
    const Certificate certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    const Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!certificate || !key) {
        *error = QStringLiteral("%1 or %2 is not a PEM certificate / private key")
                     .arg(certificatePath(), keyPath());
        return false;
    }
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        *error = QStringLiteral("%1 does not belong to %2").arg(keyPath(), certificatePath());
        return false;
    }

    _certificate = QSslCertificate(certificateData, QSsl::Pem);
    // QSslKey has to be told the algorithm, so it is taken from the key OpenSSL has parsed. If Qt
    // can make nothing of the data, the null check below reports it.
    const QSsl::KeyAlgorithm algorithm = EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA  ? QSsl::Rsa
                                         : EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC ? QSsl::Ec
                                                                                      : QSsl::Opaque;
    _privateKey = QSslKey(keyData, algorithm, QSsl::Pem);
    if (_certificate.isNull() || _privateKey.isNull()) {
        *error = QStringLiteral("unsupported certificate or key in %1").arg(_directory);
        return false;
    }
    return true;
}

} // namespace server
