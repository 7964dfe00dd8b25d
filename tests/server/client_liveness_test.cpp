// A client that goes silent without closing its connection (a phone that lost Wi-Fi or was locked) is
// dropped, and the others hear of it as of any departure; a quiet client that answers pings stays.

#include "raw_web_socket_client.h"
#include "signaling_test_client.h"
#include "support/test_server.h"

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
