#include "platform/media/gst/ice_server_config.h"

#include <gtest/gtest.h>

using media::gst::IceServerConfig;
using Json = nlohmann::ordered_json;

TEST(IceServerConfigTest, MapsServerEntriesToWebrtcbinUris) {
    struct Case {
        const char* name;
        Json configuration;
        QString stun;
        QStringList turns;
    } cases[] = {
        {"singular url, plan-b asked for",
         Json::parse(R"({"iceServers":[{"url":"stun:stun.example.net:19302"}],"sdpSemantics":"plan-b"})"),
         "stun://stun.example.net:19302",
         {}},
        {"turn with credentials, encoded",
         Json::parse(
             R"({"iceServers":[{"urls":"turn:127.0.0.1:3478?transport=udp","username":"1700000000:u@x",
                        "credential":"p/w+="}]})"),
         "",
         {"turn://1700000000%3Au%40x:p%2Fw%2B%3D@127.0.0.1:3478?transport=udp"}},
        {"urls array, first stun wins",
         Json::parse(R"({"iceServers":[{"urls":["stun:a:1","stun:b:2","turns:c:5349"],"username":"u",
                        "credential":"c"}]})"),
         "stun://a:1",
         {"turns://u:c@c:5349"}},
        {"null credentials (a credential answer without them)",
         Json::parse(R"({"iceServers":[{"urls":"turn:h:1","username":null,"credential":null}]})"),
         "",
         {"turn://:@h:1"}},
        {"no servers", Json::parse(R"({"sdpSemantics":"plan-b"})"), "", {}},
        {"malformed entries skipped",
         Json::parse(R"({"iceServers":[1,{"url":5},{"url":"stun:"},{"urls":"http:x"}]})"),
         "",
         {}},
    };
    for (const auto& c : cases) {
        const auto config = IceServerConfig::fromConfiguration(c.configuration);
        EXPECT_EQ(config.stunServer, c.stun) << c.name;
        EXPECT_EQ(config.turnServers, c.turns) << c.name;
    }
}

TEST(IceServerConfigTest, OnLoopbackOnlyKeepsTheServersOfThisMachine) {
    struct Case {
        const char* name;
        Json configuration;
        QString stun;
        QStringList turns;
    } cases[] = {
        {"public STUN fallback left out",
         Json::parse(R"({"iceServers":[{"url":"stun:stun.l.google.com:19302"}]})"),
         "",
         {}},
        {"loopback servers kept",
         Json::parse(R"({"iceServers":[{"urls":["stun:127.0.0.1:3478","turn:127.0.0.1:3478"],
                        "username":"u","credential":"p"}]})"),
         "stun://127.0.0.1:3478",
         {"turn://u:p@127.0.0.1:3478"}},
        {"IPv6 loopback and localhost kept, a LAN address left out",
         Json::parse(
             R"({"iceServers":[{"urls":["turn:[::1]:3478","turns:localhost:5349","turn:192.0.2.7:3478"],
                        "username":"u","credential":"p"}]})"),
         "",
         {"turn://u:p@[::1]:3478", "turns://u:p@localhost:5349"}},
        {"a host named like loopback is not loopback",
         Json::parse(R"({"iceServers":[{"urls":"stun:127.0.0.1.example.net:3478"}]})"),
         "",
         {}},
    };
    for (const auto& c : cases) {
        const auto config = IceServerConfig::fromConfiguration(c.configuration).onLoopbackOnly();
        EXPECT_EQ(config.stunServer, c.stun) << c.name;
        EXPECT_EQ(config.turnServers, c.turns) << c.name;
    }
}
