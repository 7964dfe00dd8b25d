// A client that goes silent without closing its connection (a phone that lost Wi-Fi or was locked) is
// dropped, and the others hear of it as of any departure; a quiet client that answers pings stays, the
// application's own client among them.

#include "raw_web_socket_client.h"
#include "signaling_test_client.h"
#include "support/test_server.h"
#include "view/src/utils/websocket.h"

#include <QTest>

#include <gtest/gtest.h>

using Json = nlohmann::ordered_json;

TEST(ClientLiveness, AFrozenClientIsDroppedAndTheOthersGetLeave) {
    constexpr int idleTimeoutMs = 2000;
    TestServer server({"--ping-interval", "500", "--idle-timeout", QString::number(idleTimeoutMs)});
    SignalingTestClient quiet(server);
    ASSERT_TRUE(quiet.open() && quiet.join("111111"));

    RawWebSocketClient frozen(server);
    ASSERT_TRUE(frozen.open());
    frozen.sendText(R"({"type":"new","data":{"name":"phone","id":"222222","user_agent":"frozen"}})");
    const auto peers = quiet.next();
    ASSERT_TRUE(peers && (*peers)["type"] == "peers" && (*peers)["data"].size() == 2u);

    // From here neither client sends a frame of its own; only the quiet one answers pings.
    const auto leave = quiet.next();
    ASSERT_TRUE(leave) << "the frozen client was never dropped";
    EXPECT_EQ(leave->dump(), R"({"type":"leave","data":"222222"})");
    const auto afterLeave = quiet.next();
    ASSERT_TRUE(afterLeave);
    EXPECT_EQ((*afterLeave)["data"].size(), 1u);
    EXPECT_TRUE(frozen.waitForDisconnected(20000));
    EXPECT_TRUE(server.output().contains("no answer for 2 s"));

    // The quiet client has been silent longer than the frozen one, yet stays: its pongs count.
    QTest::qWait(2 * idleTimeoutMs);
    EXPECT_TRUE(quiet.isConnected());
    EXPECT_TRUE(quiet.roundTrip());
}

TEST(ClientLiveness, TheApplicationsOwnClientStaysWhileQuiet) {
    // Generous: the client answers the pings whenever its event loop gets to them, and a loaded
    // machine may keep it busy for a second.
    constexpr int idleTimeoutMs = 3000;
    TestServer server({"--ping-interval", "300", "--idle-timeout", QString::number(idleTimeoutMs)});
    server.applyToEnvironment(); // the certificate it pins
    SimpleWebSocket socket(QStringLiteral("https://localhost:%1/ws").arg(server.port()));
    QStringList messages;
    bool closed = false;
    socket.onOpen = [&] {
        socket.send(
            R"({"type":"new","data":{"name":"KAVELO test","id":"314159","user_agent":"kavelo-pc/test"}})");
    };
    socket.onMessage = [&](const QString& message) { messages << message; };
    socket.onClose = [&](std::optional<int>, std::optional<QString>) { closed = true; };
    socket.connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.isEmpty(); }, 20000));

    // Idle timeouts without a frame of its own (some twenty pings): only its pongs keep it.
    QTest::qWait(2 * idleTimeoutMs);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(socket.isConnected());
    EXPECT_FALSE(server.output().contains("no answer for")) << server.output().toStdString();
    qunsetenv("KAVELO_SERVER_CERT");
    qunsetenv("KAVELO_SIGNALING_PORT");
}

TEST(ClientLiveness, SendingWithoutAnsweringPingsDoesNotKeepAClient) {
    // A client that writes but never reads would otherwise stay forever, its queue growing.
    constexpr int idleTimeoutMs = 2000;
    TestServer server({"--ping-interval", "500", "--idle-timeout", QString::number(idleTimeoutMs)});
    RawWebSocketClient talker(server);
    ASSERT_TRUE(talker.open());
    talker.sendText(R"({"type":"new","data":{"name":"phone","id":"222222","user_agent":"talker"}})");
    const bool dropped = QTest::qWaitFor(
        [&] {
            talker.sendText(R"({"type":"keepalive","data":{}})");
            QTest::qWait(200);
            return !talker.isConnected();
        },
        5 * idleTimeoutMs);
    EXPECT_TRUE(dropped) << server.output().toStdString();
    EXPECT_TRUE(server.output().contains("no answer for 2 s"));
}
