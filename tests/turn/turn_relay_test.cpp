// TURN through a real relay. coturn runs on loopback with a shared secret; our server hands out
// credentials for it on /api/turn; the browser phone may use relayed candidates only, so its
// picture can reach the application through the relay and no other way.

#include "coturn_relay.h"

#include "platform/diagnostics/async_report.h"
#include "platform/media/gst/gst_media_engine.h"
#include "support/chromium_phone.h"
#include "support/e2e/e2e_engine.h"
#include "support/test_server.h"
#include "view/src/call_sample/call_sample.h"
#include "view/src/call_sample/signaling.h"
#include "view/src/utils/turn.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

const QString kSecret = QStringLiteral("mirror-relay-secret");

// The credential the server hands out, fetched as the phone app fetches it.
std::optional<nlohmann::ordered_json> fetchCredential() {
    std::optional<nlohmann::ordered_json> credential;
    bool done = false;
    auto fetch = [&]() -> QCoro::Task<> {
        try {
            credential = co_await turn::getTurnCredential();
        } catch (const std::exception&) {
        }
        done = true;
    };
    diagnostics::startWithoutWaiting(fetch(), "test credential");
    (void)QTest::qWaitFor([&] { return done; }, 20000);
    return credential;
}

QString text(const nlohmann::ordered_json& object, const char* member) {
    return object.contains(member) && object[member].is_string()
               ? QString::fromStdString(object[member].get<std::string>())
               : QString();
}

// The page reads its query as a form does (URLSearchParams): "+" is a space, "%XX" a byte.
QMap<QString, QString> formFields(const QString& url) {
    QMap<QString, QString> fields;
    for (const QString& item : QUrl(url).query(QUrl::FullyEncoded).split(u'&')) {
        QByteArray key = item.section(u'=', 0, 0).toLatin1();
        QByteArray value = item.section(u'=', 1).toLatin1();
        fields[QUrl::fromPercentEncoding(key.replace('+', ' '))] =
            QUrl::fromPercentEncoding(value.replace('+', ' '));
    }
    return fields;
}

// Shared-secret passwords are base64, so about one in three has a "+": a page that read it as a space
// would be refused by the relay.
TEST(TurnRelay, PhonePageGetsTheCredentialAsIssued) {
    const QString passwords[] = {"Zm9v+YmFy/YmF6+cXV4eA==", "a b&c=d", "100%25+%2B", "日本"};
    for (const QString& password : passwords) {
        SCOPED_TRACE(password.toStdString());
        const auto fields = formFields(ChromiumPhone::pageUrl({.serverUrl = "wss://127.0.0.1:1/ws",
                                                               .turnUrl = "turn:127.0.0.1:3478?transport=udp",
                                                               .turnUser = "1797583581:kavelo-pc",
                                                               .turnPassword = password}));
        EXPECT_EQ(fields.value("turnPassword").toStdString(), password.toStdString());
        EXPECT_EQ(fields.value("turnUser").toStdString(), "1797583581:kavelo-pc");
        EXPECT_EQ(fields.value("turn").toStdString(), "turn:127.0.0.1:3478?transport=udp");
    }
}

TEST(TurnRelay, RelayOnlyPhoneReachesTheMirrorOnlyWithTheServersSecret) {
    struct Case {
        const char* name;
        QString serverSecret; // the relay's is kSecret
        bool pictureExpected;
    };
    const Case cases[] = {
        {"same secret", kSecret, true},
        {"the server's secret differs", QStringLiteral("another secret"), false},
    };
    if (CoturnRelay::program().isEmpty())
        GTEST_SKIP() << "turnserver (coturn) is not installed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoturnRelay relay(kSecret);
        QProcessEnvironment environment;
        environment.insert("KAVELO_TURN_URIS", relay.uri());
        environment.insert("KAVELO_TURN_SECRET", c.serverSecret);
        TestServer server({}, environment);
        server.applyToEnvironment();

        ui::Navigator navigator;
        navigator.resize(1280, 800);
        navigator.push(new QWidget, "home");
        navigator.show();
        QPointer<CallSample> screen = new CallSample(server.host(), kavelo::testing::e2eEngine());
        navigator.push(screen, CallSample::kTitle);
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen->ownId().has_value(); }, 30000));
        int framesReceived = 0;
        QObject::connect(screen->remoteStreamRenderer(), &media::VideoRenderer::frameAvailable, screen,
                         [&] { ++framesReceived; });

        // The application took its ICE server from /api/turn.
        const auto& servers = screen->signalingEngine()->iceServers()["iceServers"];
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_EQ(text(servers[0], "urls"), relay.uri());
        EXPECT_FALSE(text(servers[0], "credential").isEmpty());

        const auto credential = fetchCredential();
        ASSERT_TRUE(credential);
        ChromiumPhone phone({.serverUrl = ChromiumPhone::serverUrl(server.host(), server.port()),
                             .id = "610001",
                             .mode = "auto",
                             .turnUrl = relay.uri(),
                             .turnUser = text(*credential, "username"),
                             .turnPassword = text(*credential, "password"),
                             .relayOnly = true});
        ASSERT_TRUE(phone.waitForLine(QRegularExpression("^PHONE offer sent to=" + *screen->ownId())));
        // The page holds the password as issued.
        EXPECT_EQ(phone.evaluate("new URLSearchParams(location.search).get('turnPassword')").value_or(""),
                  '"' + text(*credential, "password") + '"');

        if (c.pictureExpected) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return framesReceived > 10; }, 60000))
                << "no picture through the relay; relay log:\n"
                << relay.log().right(4000).toStdString();
            const auto pair = phone.evaluate("window.phone.selectedPair()");
            ASSERT_TRUE(pair);
            const QJsonObject types = QJsonDocument::fromJson(pair->toUtf8()).object();
            EXPECT_EQ(types["local"].toString(), "relay") << pair->toStdString();
            // coturn gave out an allocation and relays to a peer it was given permission for.
            EXPECT_TRUE(relay.waitForLog("ALLOCATE processed, success", 5000));
            EXPECT_TRUE(relay.waitForLog("CREATE_PERMISSION processed, success", 5000));
        } else {
            // The relay refuses the credentials: a phone without other candidates never connects.
            // Once it has been refused, a few seconds show that nothing arrives another way.
            EXPECT_TRUE(QTest::qWaitFor([&] { return relay.log().contains("401"); }, 30000));
            QTest::qWait(4000);
            EXPECT_EQ(framesReceived, 0);
            EXPECT_FALSE(screen->callActive() && framesReceived > 0);
            EXPECT_TRUE(relay.log().contains("401")) << relay.log().right(4000).toStdString();
            EXPECT_FALSE(relay.log().contains("ALLOCATE processed, success"));
        }
        delete screen.data();
        QTest::qWait(500); // the engine closes its peer connections
    }
}

} // namespace
