// Connection parameters that need no network: ICE server configurations built from a credential,
// peer connection options, the withholding of secrets in log text, and the client's identity.

#include "view/src/call_sample/random_string.h"
#include "view/src/utils/device_info.h"
#include "view/src/utils/turn.h"

#include <QRegularExpression>
#include <QSysInfo>

#include <gtest/gtest.h>

#include <set>

using turn::Json;

// The sizes matter as much as the values: the single member of the entry is "url", so neither
// "urls" nor a username or credential may appear beside it.
TEST(IceServers, FallbackIsOneStunEntryUnderUrl) {
    const Json fallback = turn::fallbackIceServers();
    ASSERT_EQ(fallback.size(), 1u);
    ASSERT_EQ(fallback["iceServers"].size(), 1u);
    const Json& entry = fallback["iceServers"][0];
    ASSERT_EQ(entry.size(), 1u);
    const QString url = QString::fromStdString(entry.at("url").get<std::string>());
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^stun:[a-z0-9.-]+:19302$)")).match(url).hasMatch())
        << url.toStdString();
}

// Results are compared as dumped text, so the order of members counts as well as their values. Of
// the credential, only the first uri is used, "password" becomes "credential", and other members
// such as "ttl" are dropped.
TEST(IceServers, TurnEntryFromCredential) {
    const struct {
        const char* name;
        const char* credential;
        const char* expected; // nullptr: no TURN entry, the fallback stays
    } cases[] = {
        {"first of several uris only",
         R"({"username":"1700:kavelo-pc","password":"pw","ttl":86400,"uris":["turn:a:3478?transport=udp","turns:b:5349"]})",
         R"({"iceServers":[{"urls":"turn:a:3478?transport=udp","username":"1700:kavelo-pc","credential":"pw"}]})"},
        {"member order is urls, username, credential whatever the input order",
         R"({"password":"pw","uris":["turn:a"],"username":"u"})",
         R"({"iceServers":[{"urls":"turn:a","username":"u","credential":"pw"}]})"},
        {"missing username and password read as null", R"({"uris":["turn:a"]})",
         R"({"iceServers":[{"urls":"turn:a","username":null,"credential":null}]})"},
        {"empty uris", R"({"username":"u","password":"pw","uris":[]})", nullptr},
        {"missing uris", R"({"username":"u","password":"pw"})", nullptr},
        {"uris not an array", R"({"username":"u","password":"pw","uris":"turn:a"})", nullptr},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::optional<Json> servers = turn::turnIceServers(Json::parse(entry.credential));
        // No expected text means the function must return no value; continuing here also keeps the
        // dereference below away from an empty optional.
        if (!entry.expected) {
            EXPECT_FALSE(servers.has_value());
            continue;
        }
        ASSERT_TRUE(servers.has_value());
        EXPECT_EQ(servers->dump(), entry.expected);
    }
}

TEST(IceServers, PeerConnectionOptions) {
    const Json fallback = turn::fallbackIceServers();
    const Json configuration = turn::peerConnectionConfiguration(fallback);
    // The expected text takes the url from the fallback itself, so this test pins only the shape:
    // "sdpSemantics" follows "iceServers", which is passed through unchanged.
    EXPECT_EQ(configuration.dump(), R"({"iceServers":[{"url":")" +
                                        fallback["iceServers"][0]["url"].get<std::string>() +
                                        R"("}],"sdpSemantics":"plan-b"})");
    EXPECT_FALSE(fallback.contains("sdpSemantics")) << "the configuration is a copy";

    EXPECT_EQ(turn::peerConnectionConstraints().dump(),
              R"({"mandatory":{},"optional":[{"DtlsSrtpKeyAgreement":true}]})");
}

TEST(IceServers, LoggedFormsWithholdSecrets) {
    const Json servers =
        *turn::turnIceServers(Json::parse(R"({"uris":["turn:a"],"username":"u","password":"s3cret"})"));
    // Checked both ways: the password is gone, yet the uri is still there, so the log line stays
    // useful.
    const std::string logged = turn::withheldCredentials(servers).dump();
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
    EXPECT_NE(logged.find("turn:a"), std::string::npos) << logged;
    EXPECT_EQ(servers["iceServers"][0]["credential"], "s3cret")
        << "the configuration itself keeps the password";

    // These are raw response texts, which need not be valid JSON, so the password has to be found
    // in broken text as well. In the third case a match that ended at the first quote would stop
    // at the escaped one and leave "cret" in the log. The last case has no password; its secret is
    // a character absent from the text, so only the kept part is really tested.
    const struct {
        const char* response;
        const char* secret; // must not survive
        const char* kept;   // must survive
    } responses[] = {
        {R"({"username":"u","password":"s3cret","uris":["turn:a"]})", "s3cret", R"("username":"u")"},
        {R"({ "password" : "s3cret" ,"nested":{"password":"inner"}})", "inner", "nested"},
        {R"({"password":"s3\"cret"})", "cret", "password"},
        {R"(<html>"password": "s3cret", broken)", "s3cret", "<html>"},
        {R"({"uris":["turn:a"]})", "\u0001", "turn:a"},
    };
    for (const auto& entry : responses) {
        SCOPED_TRACE(entry.response);
        const QString withheld = turn::withheldPasswordText(QString::fromUtf8(entry.response));
        EXPECT_FALSE(withheld.contains(QString::fromUtf8(entry.secret))) << withheld.toStdString();
        EXPECT_TRUE(withheld.contains(QString::fromUtf8(entry.kept))) << withheld.toStdString();
    }
}

TEST(ClientIdentity, SelfIdIsSixDigitsFromZeroToEight) {
    std::set<QChar> seen;
    // 2000 draws give 12000 digits, so a digit missing by chance from the nine possible ones is
    // practically ruled out. A generator that never reached 0 or 8 would fail the count below.
    for (int draw = 0; draw < 2000; ++draw) {
        const QString id = randomString();
        ASSERT_EQ(id.size(), 6) << id.toStdString();
        for (const QChar digit : id) {
            ASSERT_TRUE(digit >= u'0' && digit <= u'8') << id.toStdString();
            seen.insert(digit);
        }
    }
    EXPECT_EQ(seen.size(), 9u) << "every digit from 0 to 8 turns up";
    EXPECT_NE(randomString(), randomString()) << "a new id per call (1 in 531441 to fail by chance)";
}

TEST(ClientIdentity, LabelAndUserAgent) {
#ifdef Q_OS_WIN
    const QString os = QStringLiteral("windows");
#else
    // Gives "linux" on Linux, for example. System and host name are read at run time, so the
    // expected texts hold on whatever machine runs the test.
    const QString os = QSysInfo::kernelType().toLower();
#endif
    EXPECT_EQ(DeviceInfo::label(),
              QStringLiteral("KAVELO ") + os + u'(' + QSysInfo::machineHostName() + u')');
    EXPECT_EQ(DeviceInfo::userAgent(), QStringLiteral("kavelo-pc/") + os + QStringLiteral("-plugin 0.0.1"));
    EXPECT_EQ(DeviceInfo::clientToken(), QStringLiteral("kavelo-pc"));
}
