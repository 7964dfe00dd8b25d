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

QList<QHostAddress> machineIpv4Addresses() {
    QList<QHostAddress> addresses;
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            addresses << address;
    }
    return addresses;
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
        QList<QHostAddress> expectedNames = machineIpv4Addresses();
        expectedNames << QHostAddress(QHostAddress::LocalHostIPv6);
        for (const QHostAddress& expected : expectedNames)
            EXPECT_TRUE(ipNames.contains(expected)) << expected.toString().toStdString();
        EXPECT_LE(certificate.effectiveDate(), QDateTime::currentDateTimeUtc());
        EXPECT_GT(certificate.expiryDate(), QDateTime::currentDateTimeUtc().addYears(5));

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
