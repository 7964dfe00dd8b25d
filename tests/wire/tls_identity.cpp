/*
 * Makes a throwaway key and self-signed certificate with OpenSSL and hands them to Qt. Both are
 * written as PEM into memory and read back by Qt's classes, so no file is needed to build an
 * identity. The PEM text is kept, and writeCertificate saves those same bytes, so a pin file
 * matches the certificate a server presents. Failed checks surface as std::runtime_error.
 */
#include "tls_identity.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace {

// The free function is a template argument, so the deleter holds no state.
template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertificatePointer = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPointer = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Copies the bytes, because the memory belongs to the BIO and goes with it.
QByteArray bioContents(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return QByteArray(data, length);
}

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("TlsIdentity: ") + what);
}

} // namespace

TlsIdentity TlsIdentity::generate(const QString& commonName) {
    KeyPointer key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");

    CertificatePointer certificate(X509_new());
    // Versions count from zero: 2 means X.509 v3.
    check(certificate && X509_set_version(certificate.get(), 2), "certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()),
                     long(QRandomGenerator::global()->bounded(1, 1 << 30)));
    // Offsets are in seconds from now; the hour back tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const QByteArray commonNameUtf8 = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonNameUtf8.data()), -1, -1, 0);
    // Issuer equal to subject makes it self-signed. Signing comes last, since it covers the fields
    // set above.
    X509_set_issuer_name(certificate.get(), name);
    // X509_sign returns the signature's length, not 1.
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing");

    BioPointer certificateBio(BIO_new(BIO_s_mem()));
    BioPointer keyBio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certificateBio.get(), certificate.get()) == 1, "certificate PEM");
    check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");

    TlsIdentity identity;
    identity.certificatePem = bioContents(certificateBio.get());
    identity.certificate = QSslCertificate(identity.certificatePem, QSsl::Pem);
    identity.key = QSslKey(bioContents(keyBio.get()), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    check(!identity.certificate.isNull() && !identity.key.isNull(), "Qt could not read the generated PEM");
    return identity;
}

QString TlsIdentity::writeCertificate(const QString& directory, const QString& fileName) const {
    const QString path = QDir(directory).filePath(fileName);
    QFile file(path);
    // A short write counts as failure too.
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
              file.write(certificatePem) == certificatePem.size(),
          "writing the certificate");
    return path;
}
