// A stranger on the shop's network during a real call: the application's call screen (real GStreamer engine)
// shows the camera of the server's own phone page in headless Chromium, opened with the pairing secret of the
// screen's browser QR code. The stranger is a scripted client of the same server that registered before
// anyone else, so it sits first in every peer list, and it tries to get in: answering the screen's first
// invitation once the phone's call is up, ending the call with a candidate and a "bye" on its own session,
// offering to the PC and offering to the phone. Throughout, the picture stays, nothing of the stranger's
// reaches the PC or the phone (so no call with it comes up and the PC's camera never reaches it), and the
// phone keeps its call.

#include "platform/diagnostics/log.h"
#include "platform/media/gst/gst_media_engine.h"
#include "server/signaling_test_client.h"
#include "support/chromium_phone.h"
#include "support/e2e/call_screen_test.h"
#include "support/test_server.h"
#include "view/server_launch/browser_pairing_panel.h"
#include "view/server_launch/parent_widget.h"
#include "view/src/call_sample/call_sample.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

const QString kStrangerId = QStringLiteral("999999");

// An offer as a browser would make it; nobody answering it ever sees media.
const std::string kStrangerOffer =
    "v=0\r\n"
    "o=- 4242 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:stuf\r\n"
    "a=ice-pwd:strangerpasswordstranger01\r\n"
    "a=fingerprint:sha-256 "
    "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3B:E6:6E:47:5A:6A:C1:"
    "F4:18:5B:A8:E5\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:96 VP8/90000\r\n";

class StrangerDuringACall : public kavelo::testing::CallScreenTest {
  protected:
    void TearDown() override {
        page.reset();
        CallScreenTest::TearDown();
    }

    // Everything the stranger has received so far, up to the answer of a fresh keepalive.
    std::vector<Json> strangerHeard() {
        std::vector<Json> heard;
        stranger.send({{"type", "keepalive"}, {"data", Json::object()}});
        for (auto message = stranger.next(); message && (*message)["type"] != "keepalive";
             message = stranger.next())
            heard.push_back(*message);
        return heard;
    }

    // The call with the phone still shows its picture: new frames keep arriving, and the page still sends.
    void expectCallGoesOn(const char* after) {
        SCOPED_TRACE(after);
        const int before = framesReceived;
        EXPECT_TRUE(QTest::qWaitFor([&] { return framesReceived > before + 10; }, 10000))
            << "the picture stopped";
        ASSERT_TRUE(screen);
        EXPECT_TRUE(screen->callActive());
        EXPECT_EQ(screen->currentSession() ? screen->currentSession()->sessionId : QString(), phoneSession);
        EXPECT_EQ(page->evaluate("document.getElementById('status').textContent"),
                  QStringLiteral("\"映像を送信中\""));
    }

    void send(const Json& message) { stranger.send(message); }

    SignalingTestClient stranger{server};
    std::unique_ptr<ChromiumPhone> page;
    QString phoneSession;
};

TEST_F(StrangerDuringACall, ThePictureStaysAndNoCallWithTheStrangerComesUp) {
    // The stranger is first on the server: it sits first in every "peers".
    ASSERT_TRUE(stranger.open() && stranger.join(kStrangerId));

    ASSERT_NO_FATAL_FAILURE(openScreen());
    const QString pcId = *screen->ownId();
    // Alone with the stranger, the screen invites it, as it would invite the phone app; the stranger keeps
    // that invitation unanswered for later.
    std::optional<Json> invitation;
    for (auto message = stranger.next(); message; message = stranger.next()) {
        if ((*message)["type"] == "offer") {
            invitation = (*message)["data"];
            break;
        }
    }
    ASSERT_TRUE(invitation) << "the screen did not invite the only other client";

    // The phone scans the browser QR code: the page with the screen's pairing secret after "#".
    const QString secret = screen->pairingPanel()->browserPairing()->pairingSecret();
    ChromiumPhone::Options options;
    options.page = QStringLiteral("https://%1:%2/#%3").arg(server.host()).arg(server.port()).arg(secret);
    page = std::make_unique<ChromiumPhone>(options);
    // The stranger is listed first, yet the page calls the PC's own client.
    ASSERT_TRUE(page->waitForLine(QRegularExpression("^PHONE offer sent to=" + pcId + " "), 60000))
        << page->consoleLines().join('\n').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen && screen->callActive(); }, 30000))
        << "no call on the PC";
    ASSERT_TRUE(QTest::qWaitFor([&] { return framesReceived > 10; }, 30000)) << "no picture arrived";
    ASSERT_TRUE(page->waitForLine(QRegularExpression("^PHONE state=映像を送信中$"), 30000));
    phoneSession = screen->currentSession()->sessionId;
    ASSERT_FALSE(phoneSession.startsWith(kStrangerId) || phoneSession.endsWith(kStrangerId));
    const QString phoneId = phoneSession.section('-', 0, 0) == pcId ? phoneSession.section('-', 1, 1)
                                                                    : phoneSession.section('-', 0, 0);
    for (const Json& message : strangerHeard())
        EXPECT_NE(message["type"], "offer") << "the page called the stranger: " << message.dump();

    // Sit first, answer late: the screen's first invitation is answered now that the phone's call is up.
    const std::string invitedSession = (*invitation)["session_id"].get<std::string>();
    send({{"type", "answer"},
          {"data",
           {{"to", pcId.toStdString()},
            {"from", kStrangerId.toStdString()},
            {"description", {{"sdp", kStrangerOffer}, {"type", "answer"}}},
            {"session_id", invitedSession}}}});
    ASSERT_NO_FATAL_FAILURE(expectCallGoesOn("a late answer to the screen's first invitation"));

    // End the call: a candidate and a "bye" on its own session with the PC.
    const std::string ownSession = kStrangerId.toStdString() + "-" + pcId.toStdString();
    send({{"type", "candidate"},
          {"data",
           {{"to", pcId.toStdString()},
            {"from", kStrangerId.toStdString()},
            {"candidate",
             {{"sdpMLineIndex", 0},
              {"sdpMid", "0"},
              {"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}}},
            {"session_id", ownSession}}}});
    send({{"type", "bye"}, {"data", {{"session_id", ownSession}, {"from", kStrangerId.toStdString()}}}});
    ASSERT_NO_FATAL_FAILURE(expectCallGoesOn("a candidate and a bye on the stranger's own session"));

    // Take the mirror over: an offer to the PC. Take the phone's camera: an offer to the phone.
    for (const QString& target : {pcId, phoneId}) {
        send({{"type", "offer"},
              {"data",
               {{"to", target.toStdString()},
                {"from", kStrangerId.toStdString()},
                {"description", {{"sdp", kStrangerOffer}, {"type", "offer"}}},
                {"session_id", kStrangerId.toStdString() + "-" + target.toStdString()},
                {"media", "video"}}}});
        ASSERT_NO_FATAL_FAILURE(
            expectCallGoesOn(target == pcId ? "an offer to the PC" : "an offer to the phone"));
    }

    // Nobody answered the stranger, nor offered it anything: no call, so neither camera reaches it.
    for (const Json& message : strangerHeard()) {
        EXPECT_NE(message["type"], "answer") << message.dump();
        EXPECT_NE(message["type"], "offer") << message.dump();
    }
    for (const QString& line : log)
        EXPECT_FALSE(line.startsWith("Received data:") && line.contains(kStrangerId)) << line.toStdString();
    for (const QString& line : page->consoleLines())
        EXPECT_FALSE(line.contains("from=" + kStrangerId) || line.contains("to=" + kStrangerId))
            << line.toStdString();
    EXPECT_TRUE(screen->callActive());
    EXPECT_EQ(screen->currentSession()->sessionId, phoneSession);
}

} // namespace
