// The server's certificate: made on first start for this machine's names, kept private, reused afterwards,
// and never overwritten when the folder holds something unusable.

#include "signaling_test_client.h"
#include "support/test_server.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QSslCertificate>
#include <QSslCertificateExtension>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

// IPv4 addresses and IPv6 addresses other than link-local ones.
QList<QHostAddress> machineLanAddresses() {
    QList<QHostAddress> addresses;
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol ||
            (address.protocol() == QAbstractSocket::IPv6Protocol && !address.isLinkLocal()))
            addresses << address;
    }
    return addresses;
}

QStringList extendedKeyUsage(const QSslCertificate& certificate) {
    for (const QSslCertificateExtension& extension : certificate.extensions()) {
        if (extension.oid() == "2.5.29.37")
            return extension.value().toStringList();
    }
    return {};
}

// A self-signed pair made by the openssl tool into folder, as an older version of the server (or someone
// else) left it.
void makeCertificate(const QString& folder, const QString& commonName, int days, const QString& names,
                     bool serverAuth) {
    QStringList arguments{"req",
                          "-x509",
                          "-newkey",
                          "ec",
                          "-pkeyopt",
                          "ec_paramgen_curve:P-256",
                          "-nodes",
                          "-keyout",
                          QDir(folder).filePath("kavelo-server.key"),
                          "-out",
                          QDir(folder).filePath("kavelo-server.crt"),
                          "-days",
                          QString::number(days),
                          "-subj",
                          "/O=KAVELO/CN=" + commonName,
                          "-addext",
                          "subjectAltName=" + names};
    if (serverAuth)
        arguments << "-addext"
                  << "extendedKeyUsage=serverAuth";
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start("openssl", arguments);
    ASSERT_TRUE(openssl.waitForFinished(20000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAll().toStdString();
    QFile::setPermissions(QDir(folder).filePath("kavelo-server.key"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

TEST(ServerCertificate, GeneratedForThisMachineOnFirstStartAndReusedAfterRestart) {
    QTemporaryDir folder;
    const QStringList arguments{"--cert-dir", folder.path()};
    QByteArray certificatePem;
    QByteArray keyPem;
    {
        TestServer server(arguments);
        ASSERT_TRUE(server.isRunning());
        EXPECT_TRUE(server.output().contains("generated certificate"));
        certificatePem = readFile(server.certificatePath());
        keyPem = readFile(server.keyPath());
        ASSERT_FALSE(certificatePem.isEmpty());
        ASSERT_FALSE(keyPem.isEmpty());
        EXPECT_FALSE(server.output().contains(keyPem.mid(40, 20))) << "key material in the log";

        const QSslCertificate certificate(certificatePem, QSsl::Pem);
        const auto names = certificate.subjectAlternativeNames();
        EXPECT_TRUE(names.values(QSsl::DnsEntry).contains("localhost"));
        QList<QHostAddress> ipNames;
        for (const QString& name : names.values(QSsl::IpAddressEntry))
            ipNames << QHostAddress(name);
        QList<QHostAddress> expectedNames = machineLanAddresses();
        expectedNames << QHostAddress(QHostAddress::LocalHostIPv6);
        for (const QHostAddress& expected : expectedNames)
            EXPECT_TRUE(ipNames.contains(expected)) << expected.toString().toStdString();
        EXPECT_LE(certificate.effectiveDate(), QDateTime::currentDateTimeUtc());
        // What iOS and macOS accept: at most 825 days, and the serverAuth extended key usage.
        EXPECT_LE(certificate.effectiveDate().daysTo(certificate.expiryDate()), 825);
        EXPECT_GT(certificate.expiryDate(), QDateTime::currentDateTimeUtc().addDays(300));
        EXPECT_EQ(extendedKeyUsage(certificate), QStringList{"TLS Web Server Authentication"});

#ifndef Q_OS_WIN
        struct stat keyStatus {};
        ASSERT_EQ(stat(QFile::encodeName(server.keyPath()).constData(), &keyStatus), 0);
        EXPECT_EQ(keyStatus.st_mode & 0777, 0600u);
#endif

        // Trusting only this certificate, with the usual host name check against 127.0.0.1, connects.
        SignalingTestClient client(server);
        ASSERT_TRUE(client.open());
        EXPECT_EQ(client.peerCertificate(), certificate);
    }

    TestServer restarted(arguments);
    ASSERT_TRUE(restarted.isRunning());
    EXPECT_FALSE(restarted.output().contains("generated certificate"));
    EXPECT_EQ(readFile(restarted.certificatePath()), certificatePem);
    EXPECT_EQ(readFile(restarted.keyPath()), keyPem);
    SignalingTestClient client(restarted);
    ASSERT_TRUE(client.open());
    EXPECT_EQ(client.peerCertificate(), QSslCertificate(certificatePem, QSsl::Pem));
}

TEST(ServerCertificate, UnusableFilesOrSettingsStopTheStartWithoutOverwritingAnything) {
    // A real pair from one server and the key of another, to build a mismatched pair.
    QTemporaryDir firstFolder;
    QTemporaryDir secondFolder;
    { TestServer first({"--cert-dir", firstFolder.path()}); }
    { TestServer second({"--cert-dir", secondFolder.path()}); }
    const QByteArray certificate = readFile(QDir(firstFolder.path()).filePath("kavelo-server.crt"));
    const QByteArray otherKey = readFile(QDir(secondFolder.path()).filePath("kavelo-server.key"));
    ASSERT_FALSE(certificate.isEmpty());
    ASSERT_FALSE(otherKey.isEmpty());

    struct Case {
        const char* name;
        QByteArray certificate; // written when not empty
        QByteArray key;         // written when not empty
        QStringList arguments;
    };
    const Case cases[] = {
        {"lone key", {}, otherKey, {}},
        {"lone certificate", certificate, {}, {}},
        {"key of another certificate", certificate, otherKey, {}},
        {"not PEM", "not a certificate", "not a key", {}},
        {"port out of range", {}, {}, {"--port", "70000"}},
        {"address that is no IP address", {}, {}, {"--address", "nowhere"}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QTemporaryDir folder;
        const QString certificatePath = QDir(folder.path()).filePath("kavelo-server.crt");
        const QString keyPath = QDir(folder.path()).filePath("kavelo-server.key");
        if (!testCase.certificate.isEmpty())
            writeFile(certificatePath, testCase.certificate);
        if (!testCase.key.isEmpty())
            writeFile(keyPath, testCase.key);

        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QString::fromUtf8(KAVELO_SERVER_EXECUTABLE),
                      QStringList{"--address", "127.0.0.1", "--port", "0", "--cert-dir", folder.path(),
                                  "--settings", QDir(folder.path()).filePath("none.ini")} +
                          testCase.arguments);
        ASSERT_TRUE(process.waitForFinished(20000));
        const QString output = QString::fromUtf8(process.readAll());
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_NE(process.exitCode(), 0) << output.toStdString();
        EXPECT_FALSE(output.contains("listening on")) << output.toStdString();
        EXPECT_EQ(QFile::exists(certificatePath), !testCase.certificate.isEmpty());
        EXPECT_EQ(QFile::exists(keyPath), !testCase.key.isEmpty());
        if (!testCase.certificate.isEmpty()) {
            EXPECT_EQ(readFile(certificatePath), testCase.certificate);
        }
        if (!testCase.key.isEmpty()) {
            EXPECT_EQ(readFile(keyPath), testCase.key);
        }
    }
}

TEST(ServerCertificate, OursIsMadeAgainWhenAPhoneWouldRefuseItOrItMissesThisPcsAddress) {
    const QString ours = "KAVELO local signaling server";
    QString currentIpv4;
    for (const QHostAddress& address : machineLanAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            currentIpv4 = address.toString();
    }
    ASSERT_FALSE(currentIpv4.isEmpty()) << "this test needs a non-loopback IPv4 address";
    const QString allNames = "DNS:localhost,IP:127.0.0.1,IP:" + currentIpv4;

    struct Case {
        const char* name;
        QString commonName;
        int days;
        QString names;
        bool serverAuth;
        bool renewed;
    };
    const Case cases[] = {
        {"ours, valid ten years", ours, 3650, allNames, true, true},
        {"ours, without serverAuth", ours, 397, allNames, false, true},
        {"ours, expiring in a week", ours, 7, allNames, true, true},
        {"ours, without this PC's address", ours, 397, "DNS:localhost,IP:127.0.0.1", true, true},
        {"ours and fine", ours, 397, allNames, true, false},
        {"someone else's, valid ten years", "mirror.example", 3650, "DNS:localhost", false, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QTemporaryDir folder;
        makeCertificate(folder.path(), testCase.commonName, testCase.days, testCase.names,
                        testCase.serverAuth);
        const QString certificatePath = QDir(folder.path()).filePath("kavelo-server.crt");
        const QByteArray before = readFile(certificatePath);

        TestServer server({"--cert-dir", folder.path()});
        ASSERT_TRUE(server.isRunning());
        const QByteArray after = readFile(certificatePath);
        EXPECT_EQ(after != before, testCase.renewed);
        EXPECT_EQ(server.output().contains("made a new certificate"), testCase.renewed)
            << server.output().toStdString();
        // The server presents what the file holds, so a client that pins the file follows.
        SignalingTestClient client(server);
        if (testCase.renewed || testCase.commonName == ours) {
            ASSERT_TRUE(client.open());
            EXPECT_EQ(client.peerCertificate(), QSslCertificate(after, QSsl::Pem));
        }
        if (testCase.renewed) {
            const QSslCertificate renewed(after, QSsl::Pem);
            EXPECT_LE(renewed.effectiveDate().daysTo(renewed.expiryDate()), 825);
            EXPECT_EQ(extendedKeyUsage(renewed), QStringList{"TLS Web Server Authentication"});
            EXPECT_TRUE(renewed.subjectAlternativeNames().values(QSsl::IpAddressEntry).contains(currentIpv4));
#ifndef Q_OS_WIN
            struct stat keyStatus {};
            ASSERT_EQ(stat(QFile::encodeName(server.keyPath()).constData(), &keyStatus), 0);
            EXPECT_EQ(keyStatus.st_mode & 0777, 0600u);
#endif
        }
    }
}

#ifndef Q_OS_WIN
TEST(ServerCertificate, AKeyOthersMayReadStopsTheStart) {
    QTemporaryDir folder;
    { TestServer first({"--cert-dir", folder.path()}); }
    const QString keyPath = QDir(folder.path()).filePath("kavelo-server.key");
    for (const QFileDevice::Permissions extra : {QFileDevice::ReadGroup, QFileDevice::ReadOther}) {
        ASSERT_TRUE(QFile::setPermissions(keyPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | extra));
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QString::fromUtf8(KAVELO_SERVER_EXECUTABLE),
                      {"--address", "127.0.0.1", "--port", "0", "--cert-dir", folder.path()});
        ASSERT_TRUE(process.waitForFinished(20000));
        const QString output = QString::fromUtf8(process.readAll());
        EXPECT_EQ(process.exitCode(), 1) << output.toStdString();
        EXPECT_TRUE(output.contains("may be read by other users")) << output.toStdString();
    }
}
#endif
