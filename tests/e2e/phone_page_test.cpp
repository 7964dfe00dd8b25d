// The server's own phone page in headless Chromium (fake camera, certificate warning passed over as a
// phone user accepts it once), loaded from https://127.0.0.1:<port>/ of the real server.
//
// PhonePageSignaling: a scripted PC on the same server reads what the page sends, message by message.
// PhonePageMirror: the application's call screen with the real GStreamer engine shows the page's camera.

#include "platform/diagnostics/log.h"
#include "platform/media/gst/gst_media_engine.h"
#include "platform/media/video_view.h"
#include "server/signaling_test_client.h"
#include "support/chromium_phone.h"
#include "support/e2e/call_screen_test.h"
#include "support/quadrant_pattern.h"
#include "support/test_server.h"
#include "view/src/call_sample/call_sample.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

const QRegularExpression kConnected(R"(^PHONE connected id=(\S+)$)");
const QString kPcId = QStringLiteral("123456");

// A video offer as a PC would send it; Chromium answers it (no media ever flows).
const std::string kPcOffer =
    "v=0\r\n"
    "o=- 4242 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:pcuf\r\n"
    "a=ice-pwd:pcpasswordpcpassword0123\r\n"
    "a=fingerprint:sha-256 "
    "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3B:E6:6E:47:5A:6A:C1:"
    "F4:18:5B:A8:E5\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:96 VP8/90000\r\n";

std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

QString pageUrl(const TestServer& server) {
    return QStringLiteral("https://%1:%2/").arg(server.host()).arg(server.port());
}

std::unique_ptr<ChromiumPhone> openPage(const TestServer& server, const QString& cameraFile = {}) {
    ChromiumPhone::Options options;
    options.page = pageUrl(server);
    options.cameraFile = cameraFile;
    return std::make_unique<ChromiumPhone>(options);
}

// The next message of that type for client, skipping others (peer lists, keepalives).
std::optional<Json> nextOfType(SignalingTestClient& client, const std::string& type) {
    for (int skipped = 0; skipped < 100; ++skipped) {
        auto message = client.next();
        if (!message || !message->is_object())
            return std::nullopt;
        if ((*message)["type"] == type)
            return message;
    }
    return std::nullopt;
}

// Registers client under id (as the application's own client, by its key, when id is the PC's); gives the
// peer list that answers it.
std::optional<Json> join(SignalingTestClient& client, const QString& id) {
    if (!client.open())
        return std::nullopt;
    Json data{{"name", "PC"}, {"id", id.toStdString()}, {"user_agent", "Windows"}};
    if (id == kPcId)
        data["key"] = TestServer::applicationKey;
    client.send({{"type", "new"}, {"data", data}});
    return nextOfType(client, "peers");
}

std::optional<QString> statusText(ChromiumPhone& page) {
    return page.evaluate("document.getElementById('status').textContent");
}

// The page's id on its latest connection.
QString latestId(ChromiumPhone& page, int fromLine = 0) {
    auto match = page.waitForLine(kConnected, 30000, fromLine);
    return match ? match->captured(1) : QString();
}

void expectAnswerFrom(SignalingTestClient& pc, const QString& phoneId, const std::string& sessionId) {
    const auto answer = nextOfType(pc, "answer");
    ASSERT_TRUE(answer) << "the page did not answer";
    const Json& data = (*answer)["data"];
    EXPECT_EQ(keysOf(data), (std::vector<std::string>{"to", "from", "description", "session_id"}));
    EXPECT_EQ(data["to"], kPcId.toStdString());
    EXPECT_EQ(data["from"], phoneId.toStdString());
    EXPECT_EQ(data["session_id"], sessionId);
    EXPECT_EQ(data["description"]["type"], "answer");
    // It sends its camera in the PC's video section.
    EXPECT_NE(data["description"]["sdp"].get<std::string>().find("a=sendrecv"), std::string::npos);
}

void sendPcOffer(SignalingTestClient& pc, const QString& phoneId, const std::string& sessionId) {
    pc.send({{"type", "offer"},
             {"data",
              {{"to", phoneId.toStdString()},
               {"from", kPcId.toStdString()},
               {"description", {{"sdp", kPcOffer}, {"type", "offer"}}},
               {"session_id", sessionId},
               {"media", "video"}}}});
}

// The page calls: its offer to the PC, and the candidates that follow, in the phone's own format.
void expectOfferFrom(SignalingTestClient& pc, const QString& phoneId) {
    const std::string sessionId = phoneId.toStdString() + "-" + kPcId.toStdString();
    const auto offer = nextOfType(pc, "offer");
    ASSERT_TRUE(offer) << "the page did not call the PC";
    const Json& data = (*offer)["data"];
    EXPECT_EQ(keysOf(data), (std::vector<std::string>{"to", "from", "description", "session_id", "media"}));
    EXPECT_EQ(data["to"], kPcId.toStdString());
    EXPECT_EQ(data["from"], phoneId.toStdString());
    EXPECT_EQ(data["session_id"], sessionId);
    EXPECT_EQ(data["media"], "video");
    EXPECT_EQ(keysOf(data["description"]), (std::vector<std::string>{"sdp", "type"}));
    EXPECT_EQ(data["description"]["type"], "offer");
    const std::string sdp = data["description"]["sdp"].get<std::string>();
    EXPECT_NE(sdp.find("m=video"), std::string::npos);
    EXPECT_TRUE(sdp.find("VP8/90000") != std::string::npos || sdp.find("H264/90000") != std::string::npos);

    const auto candidate = nextOfType(pc, "candidate");
    ASSERT_TRUE(candidate) << "no candidate from the page";
    const Json& candidateData = (*candidate)["data"];
    EXPECT_EQ(keysOf(candidateData), (std::vector<std::string>{"to", "from", "candidate", "session_id"}));
    EXPECT_EQ(candidateData["session_id"], sessionId);
    EXPECT_EQ(keysOf(candidateData["candidate"]),
              (std::vector<std::string>{"sdpMLineIndex", "sdpMid", "candidate"}));
    EXPECT_TRUE(candidateData["candidate"]["sdpMLineIndex"].is_number_integer());
}

TEST(PhonePageSignaling, RegistersAsABrowserAndCallsThePcNotAnotherPhone) {
    TestServer server;
    // A stranger that registered first, under six digits as the PC does: only the server's "pc" mark counts.
    SignalingTestClient otherPhone(server);
    ASSERT_TRUE(join(otherPhone, "999999"));
    SignalingTestClient pc(server);
    ASSERT_TRUE(join(pc, kPcId));

    auto page = openPage(server);
    const QString phoneId = latestId(*page);
    ASSERT_FALSE(phoneId.isEmpty()) << page->consoleLines().join('\n').toStdString();
    EXPECT_TRUE(QRegularExpression("^b[0-9a-z]{8}$").match(phoneId).hasMatch()) << phoneId.toStdString();

    const auto peers = nextOfType(pc, "peers");
    ASSERT_TRUE(peers);
    const Json& entry = (*peers)["data"].back();
    EXPECT_EQ(entry["id"], phoneId.toStdString());
    EXPECT_EQ(entry["name"], "ブラウザ");
    EXPECT_TRUE(QString::fromStdString(entry["user_agent"].get<std::string>()).startsWith("browser "))
        << entry.dump();

    ASSERT_NO_FATAL_FAILURE(expectOfferFrom(pc, phoneId));
    EXPECT_EQ(statusText(*page), QStringLiteral("\"接続中\""));
    // The other phone, listed before the PC, was left alone.
    otherPhone.send({{"type", "keepalive"}, {"data", Json::object()}});
    for (auto message = otherPhone.next(); message && (*message)["type"] != "keepalive";
         message = otherPhone.next())
        EXPECT_NE((*message)["type"], "offer") << message->dump();
}

// Closing the page ends its call; hiding it does not (every_phone_test: shown again, it puts its
// camera back into the same call).
TEST(PhonePageSignaling, AnswersThePcsInvitationAndSaysByeWhenClosed) {
    TestServer server;
    auto page = openPage(server);
    const QString phoneId = latestId(*page);
    ASSERT_FALSE(phoneId.isEmpty()) << page->consoleLines().join('\n').toStdString();
    ASSERT_TRUE(page->waitForLine(QRegularExpression("^PHONE peers=" + phoneId + "$")));

    // The PC comes later, finds the page in its first list and invites it.
    SignalingTestClient pc(server);
    ASSERT_TRUE(join(pc, kPcId));
    const std::string sessionId = kPcId.toStdString() + "-" + phoneId.toStdString();
    sendPcOffer(pc, phoneId, sessionId);
    ASSERT_NO_FATAL_FAILURE(expectAnswerFrom(pc, phoneId, sessionId));

    ASSERT_EQ(page->evaluate("setTimeout(() => { location.href = 'about:blank'; }, 0); true"), "true");
    const auto bye = nextOfType(pc, "bye");
    ASSERT_TRUE(bye) << "no bye from the page";
    EXPECT_EQ((*bye)["data"], Json({{"session_id", sessionId}, {"from", phoneId.toStdString()}}));
    const auto leave = nextOfType(pc, "leave");
    ASSERT_TRUE(leave) << "the page stayed on the server";
    EXPECT_EQ((*leave)["data"], phoneId.toStdString());
}

TEST(PhonePageSignaling, ReconnectsAfterTheServerRestartsAndCallsThePcAgain) {
    auto server = std::make_unique<TestServer>();
    const quint16 port = server->port();
    auto page = openPage(*server);
    const QString firstId = latestId(*page);
    ASSERT_FALSE(firstId.isEmpty()) << page->consoleLines().join('\n').toStdString();
    ASSERT_TRUE(page->waitForLine(QRegularExpression("^PHONE peers=" + firstId + "$")));
    EXPECT_EQ(statusText(*page), QStringLiteral("\"接続中\""));

    const int beforeStop = page->lineCount();
    server.reset();
    ASSERT_TRUE(page->waitForLine(QRegularExpression("^PHONE state=切断されました$"), 30000, beforeStop));
    EXPECT_EQ(statusText(*page), QStringLiteral("\"切断されました\""));
    // Retries while the server is away.
    ASSERT_TRUE(page->waitForLine(QRegularExpression("^PHONE reconnect in \\d+ ms$"), 30000, beforeStop));

    // The same port again; the PC is there before the page is back, so the page calls it.
    const int beforeRestart = page->lineCount();
    server = std::make_unique<TestServer>(QStringList{"--port", QString::number(port)});
    ASSERT_EQ(server->port(), port);
    SignalingTestClient pc(*server);
    ASSERT_TRUE(join(pc, kPcId));
    const QString secondId = latestId(*page, beforeRestart);
    ASSERT_FALSE(secondId.isEmpty()) << page->consoleLines().join('\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(expectOfferFrom(pc, secondId));
    EXPECT_EQ(statusText(*page), QStringLiteral("\"接続中\""));
}

// The application's call screen, as the user sees it, shows the camera of the page.
class PhonePageMirror : public kavelo::testing::CallScreenTest {
  protected:
    QTemporaryDir folder;
};

TEST_F(PhonePageMirror, TheWindowShowsThePagesCameraWhicheverSideStartsTheCall) {
    struct Case {
        const char* name;
        bool pageFirst; // the PC then invites the page; otherwise the page calls the PC
    };
    // The page's camera plays a picture of known content, checked quadrant by quadrant below.
    const QString camera = folder.filePath(QStringLiteral("quadrants.y4m"));
    ASSERT_TRUE(kavelo::testing::writeQuadrantPatternY4m(camera));
    for (const Case c : {Case{"page calls the PC", false}, Case{"PC invites the page", true}}) {
        SCOPED_TRACE(c.name);
        framesReceived = 0;
        std::unique_ptr<ChromiumPhone> page;
        if (c.pageFirst) {
            page = openPage(server, camera);
            ASSERT_TRUE(page->waitForLine(QRegularExpression("^PHONE peers=b\\w+$")));
        }
        openScreen();
        if (!c.pageFirst)
            page = openPage(server, camera);
        const QString expectedLine = c.pageFirst ? "^PHONE answer sent to=" : "^PHONE offer sent to=";
        ASSERT_TRUE(page->waitForLine(QRegularExpression(expectedLine + *screen->ownId()), 30000))
            << page->consoleLines().join('\n').toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen->callActive(); }, 30000)) << "no call on the PC";
        ASSERT_TRUE(QTest::qWaitFor([&] { return framesReceived > 10; }, 30000)) << "no picture arrived";
        ASSERT_TRUE(page->waitForLine(QRegularExpression("^PHONE state=映像を送信中$"), 30000));
        EXPECT_EQ(statusText(*page), QStringLiteral("\"映像を送信中\""));

        // The window's body shows the page's camera picture where the picture is drawn.
        QTest::qWait(500);
        const auto views = screen->remoteViews();
        ASSERT_EQ(views.size(), 2u);
        const QImage body = views[1]->grab().toImage();
        const QRect picture = views[1]->pictureRect().toAlignedRect().intersected(body.rect());
        ASSERT_FALSE(picture.isEmpty());
        kavelo::testing::expectQuadrantPattern(body, picture);
        EXPECT_GT(views[1]->framesPainted(), 0u);

        // Closing the page ends the call on the PC, which goes back to its home screen.
        ASSERT_EQ(page->evaluate("setTimeout(() => { location.href = 'about:blank'; }, 0); true"), "true");
        EXPECT_TRUE(QTest::qWaitFor([&] { return navigator.depth() == 1; }, 30000))
            << "the call screen stayed";
        page.reset();
        delete screen.data();
    }
}

} // namespace

TEST(PhonePageSignaling, RefusesAnOfferFromAnyoneButThePcsOwnClient) {
    TestServer server;
    auto page = openPage(server);
    const QString phoneId = latestId(*page);
    ASSERT_FALSE(phoneId.isEmpty()) << page->consoleLines().join('\n').toStdString();
    SignalingTestClient pc(server);
    ASSERT_TRUE(join(pc, kPcId));

    // Before any call of the page's, so the server relays it: a client that is not the PC's offers.
    SignalingTestClient stranger(server);
    ASSERT_TRUE(join(stranger, "999999"));
    stranger.send({{"type", "offer"},
                   {"data",
                    {{"to", phoneId.toStdString()},
                     {"from", "999999"},
                     {"description", {{"sdp", kPcOffer}, {"type", "offer"}}},
                     {"session_id", "999999-" + phoneId.toStdString()},
                     {"media", "video"}}}});
    EXPECT_TRUE(page->waitForLine(QRegularExpression("^PHONE offer refused from=999999$")))
        << page->consoleLines().join('\n').toStdString();

    // The PC's own offer is answered.
    const std::string sessionId = kPcId.toStdString() + "-" + phoneId.toStdString();
    sendPcOffer(pc, phoneId, sessionId);
    ASSERT_NO_FATAL_FAILURE(expectAnswerFrom(pc, phoneId, sessionId));
    stranger.send({{"type", "keepalive"}, {"data", Json::object()}});
    for (auto message = stranger.next(); message && (*message)["type"] != "keepalive";
         message = stranger.next())
        EXPECT_NE((*message)["type"], "answer") << message->dump();
}
