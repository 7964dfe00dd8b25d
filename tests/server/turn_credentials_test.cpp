// TURN credentials over HTTPS from the real server, checked against an HMAC computed here, and the answers to
// other plain HTTPS requests.

#include "support/test_server.h"

#include <QDateTime>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace {

// Sends plain HTTPS GET requests to a running server and compares status and JSON body with what
// each request must give. get() turns the event loop until the reply is finished and returns an
// HttpAnswer for the tests to judge. For credentials, the user name from the answer is signed
// again by expectedPassword() with the configured secret, and the two passwords must match. Start
// arguments and environment decide what a server offers, so each configuration gets a TestServer
// of its own.
struct HttpAnswer {
    int status = 0;
    nlohmann::json body;
};

// GET https://127.0.0.1:<port><pathAndQuery>, trusting only the server's certificate.
HttpAnswer get(const TestServer& server, const QString& pathAndQuery) {
    QNetworkAccessManager network;
    QNetworkRequest request(
        QUrl(QStringLiteral("https://%1:%2%3").arg(server.host()).arg(server.port()).arg(pathAndQuery)));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(server.certificatePath()));
    request.setSslConfiguration(configuration);
    QNetworkReply* reply = network.get(request);
    EXPECT_TRUE(QTest::qWaitFor([reply] { return reply->isFinished(); }, 20000));
    HttpAnswer answer;
    // Without an HTTP response the attribute is invalid and the status becomes 0, which matches no
    // expected status.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // With exceptions turned off, a body that is not JSON becomes a discarded value, for which
    // is_object() is false.
    answer.body = nlohmann::json::parse(reply->readAll().toStdString(), nullptr, false);
    // Qt reports 4xx statuses as errors too: for 404 both sides are false and the check holds. A
    // 200 whose transfer broke off gives false and true, and fails.
    EXPECT_EQ(reply->error() == QNetworkReply::NoError, answer.status == 200)
        << reply->errorString().toStdString();
    reply->deleteLater();
    return answer;
}

// base64(HMAC-SHA1(secret, message)), through OpenSSL's generic MAC interface.
QByteArray expectedPassword(const QByteArray& secret, const QByteArray& message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macLength = 0;
    char digest[] = "SHA1";
    // A null result means failure. For SHA-1 macLength becomes 20, less than the buffer holds, so
    // only those bytes are encoded, as 28 characters.
    EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, secret.constData(), size_t(secret.size()),
                        reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()),
                        mac, sizeof mac, &macLength),
              nullptr);
    return QByteArray(reinterpret_cast<const char*>(mac), qsizetype(macLength)).toBase64();
}

} // namespace

TEST(TurnCredentials, SignedForTheConfiguredSecretFromEnvironmentOrSettingsFile) {
    QTemporaryDir settingsFolder;
    const QString settingsFile = QDir(settingsFolder.path()).filePath("kavelo-server.ini");
    {
        // The destructor at the end of this block writes pending values, so the file is complete
        // before a server is started with it.
        QSettings ini(settingsFile, QSettings::IniFormat);
        ini.setValue("turn/uris", QStringList{"turn:relay.test:3478?transport=udp", "turns:relay.test:5349"});
        // The letter outside ASCII makes the password match only if the server signs with its
        // UTF-8 bytes after reading the INI file.
        ini.setValue("turn/secret", "file secret ü");
        ini.setValue("turn/ttl", 3600);
    }
    QProcessEnvironment environment;
    // The space after the comma must not reach the answer: the expected second entry starts
    // directly with "turn:".
    environment.insert("KAVELO_TURN_URIS", "turn:a.test:3478, turn:b.test:3478?transport=tcp");
    environment.insert("KAVELO_TURN_SECRET", "env-s3cret");
    environment.insert("KAVELO_TURN_TTL", "600");

    struct Case {
        const char* name;
        QStringList arguments;
        QProcessEnvironment environment;
        QByteArray secret;
        qint64 ttl;
        std::vector<std::string> uris;
    };
    const Case cases[] = {
        {"environment",
         {},
         environment,
         "env-s3cret",
         600,
         {"turn:a.test:3478", "turn:b.test:3478?transport=tcp"}},
        {"settings file",
         {"--settings", settingsFile},
         {},
         "file secret ü",
         3600,
         {"turn:relay.test:3478?transport=udp", "turns:relay.test:5349"}},
        {"environment before settings file",
         {"--settings", settingsFile},
         environment,
         "env-s3cret",
         600,
         {"turn:a.test:3478", "turn:b.test:3478?transport=tcp"}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TestServer server(testCase.arguments, testCase.environment);
        ASSERT_TRUE(server.isRunning());
        // The server takes its time somewhere between the two readings. With readings 1000 and
        // 1002 and a ttl of 600, the expiry may be 1600 to 1602.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const HttpAnswer answer = get(server, "/api/turn?service=turn&username=mirror%20client");
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        ASSERT_EQ(answer.status, 200);
        ASSERT_TRUE(answer.body.is_object()) << answer.body.dump();

        // The form is expiry, colon, name. A missing member gives an empty text without a colon,
        // so the test stops before a number is parsed.
        const std::string userName = answer.body.value("username", "");
        const auto colon = userName.find(':');
        ASSERT_NE(colon, std::string::npos) << userName;
        EXPECT_EQ(userName.substr(colon + 1), "mirror client");
        const qint64 expiry = std::stoll(userName.substr(0, colon));
        EXPECT_GE(expiry, before + testCase.ttl);
        EXPECT_LE(expiry, after + testCase.ttl);
        // The signature covers the whole user name, expiry included, exactly as it was sent.
        const QByteArray password = expectedPassword(testCase.secret, QByteArray::fromStdString(userName));
        EXPECT_EQ(answer.body.value("password", ""), password.toStdString());
        EXPECT_EQ(answer.body.value("ttl", 0), testCase.ttl);
        EXPECT_EQ(answer.body["uris"], nlohmann::json(testCase.uris));

        // The secret and the password never reach the log.
        EXPECT_FALSE(server.output().contains(QString::fromUtf8(testCase.secret)));
        EXPECT_FALSE(server.output().contains(QString::fromUtf8(password)));
    }
}

TEST(TurnCredentials, NoTurnServerGivesEmptyUris) {
    QProcessEnvironment uriWithoutSecret;
    uriWithoutSecret.insert("KAVELO_TURN_URIS", "turn:a.test:3478");
    for (const QProcessEnvironment& environment : {QProcessEnvironment(), uriWithoutSecret}) {
        TestServer server({}, environment);
        ASSERT_TRUE(server.isRunning());
        const HttpAnswer answer = get(server, "/api/turn?service=turn&username=u");
        ASSERT_EQ(answer.status, 200);
        // The whole object is compared, so a username or password member would fail the test, also
        // when addresses are configured but the secret is not.
        EXPECT_EQ(answer.body, nlohmann::json::parse(R"({"ttl":86400,"uris":[]})"));
    }
}

TEST(HttpRoutes, EveryPlainRequestGetsAnAnswer) {
    TestServer server;
    struct Case {
        const char* pathAndQuery;
        int status;
    };
    const Case cases[] = {
        {"/api/turn?username=u", 400},
        {"/api/turn?service=stun&username=u", 400},
        {"/api/turn?service=turn", 400},
        {"/api/turn?service=turn&username=", 400},
        {"/ws", 426}, // no upgrade asked for
        {"/nothing-here", 404},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.pathAndQuery);
        const HttpAnswer answer = get(server, testCase.pathAndQuery);
        EXPECT_EQ(answer.status, testCase.status);
        // The client takes any JSON body as a credential: a refusal must carry no TURN servers.
        EXPECT_FALSE(answer.body.is_object() && answer.body.contains("uris"));
    }
    EXPECT_TRUE(server.isRunning());
}
