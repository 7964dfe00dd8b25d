// The server on a shared Wi-Fi, where anyone may connect: what a stranger tries, one row each, against the
// real server over TLS. Throughout, the PC (the application's own client, by its launch key) is in a call
// with a phone browser paired through the QR code's secret; after every row that call must still be relayed
// both ways, and nothing of the stranger's may have reached either of them.
//
// Strangers on the network connect through this machine's unique-local IPv6 address, so that the server sees
// them as a LAN address and not as loopback.

#include "raw_web_socket_client.h"
#include "signaling_test_client.h"
#include "support/test_server.h"

#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* appKey = "k3y-of-the-application-0123456789";
constexpr const char* pairingSecret = "pairing-secret-from-the-qr-code-0123456789";
constexpr const char* pcId = "111111";
constexpr const char* phoneId = "222222";
constexpr const char* strangerId = "333333";

// An address of this machine that is neither loopback nor link-local, of the kind given (IPv6: unique-local;
// IPv4: any), or an empty text.
QString lanAddress(QAbstractSocket::NetworkLayerProtocol protocol) {
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() != protocol || address.isLoopback() || address.isLinkLocal())
            continue;
        if (protocol == QAbstractSocket::IPv4Protocol || address.isUniqueLocalUnicast())
            return address.toString();
    }
    return {};
}

bool isOutsideLocalNetworks(const QString& ipv4) {
    const QHostAddress address(ipv4);
    for (const char* range : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"}) {
        if (address.isInSubnet(QHostAddress::parseSubnet(range)))
            return false;
    }
    return true;
}

QProcessEnvironment withAppKey() {
    QProcessEnvironment environment;
    environment.insert("KAVELO_SERVER_APP_KEY", appKey);
    return environment;
}

// Reads and discards everything up to the answer of a fresh keepalive.
void settle(SignalingTestClient& client) {
    client.send({{"type", "keepalive"}, {"data", Json::object()}});
    for (auto message = client.next(); message; message = client.next()) {
        if ((*message)["type"] == "keepalive")
            return;
    }
    ADD_FAILURE() << "no keepalive answer";
}

// One HTTPS request written by hand over a TLS connection from host; gives everything the server answered
// before it closed the connection or 5 s passed.
QByteArray httpsExchange(const TestServer& server, const QString& host, const QByteArray& request) {
    RawWebSocketClient client(server, host);
    if (!client.connectTls())
        return "<no TLS connection>";
    client.write(request);
    return client.readUntilClosed(5000);
}

// Nothing comes to the client but the answers to two keepalives in a row. "peers" goes out as soon as the
// server's event loop comes round again, so the second round trip shows that none followed a registration.
bool hearsNothing(SignalingTestClient& client) {
    return client.roundTrip() && client.roundTrip();
}

const QString offer =
    QStringLiteral(R"({"type":"offer","data":{"to":"222222","from":"111111",)"
                   R"("description":{"sdp":"v=0","type":"offer"},"session_id":"111111-222222",)"
                   R"("media":"video"}})");
const QString answer = QStringLiteral(R"({"type":"answer","data":{"to":"111111","from":"222222",)"
                                      R"("description":{"sdp":"v=0","type":"answer"},)"
                                      R"("session_id":"111111-222222"}})");

struct SharedNetwork {
    TestServer server{{"--address", "" /* all interfaces */}, withAppKey()};
    QString lan = lanAddress(QAbstractSocket::IPv6Protocol);
    SignalingTestClient stranger{server, lan};
    SignalingTestClient pc{server};
    SignalingTestClient phone{server, lan};

    // The stranger registers first and sits first in "peers"; then the PC, which hands over the pairing
    // secret; then the phone that scanned the code. PC and phone start their call.
    bool start() {
        if (lan.isEmpty() || !(stranger.open() && pc.open() && phone.open()) || !stranger.join(strangerId))
            return false;
        pc.sendNew(pcId, {{"key", appKey}});
        pc.send({{"type", "pairing"}, {"data", {{"secret", pairingSecret}}}});
        phone.sendNew(phoneId, {{"pairing", pairingSecret}});
        if (!(server.waitForOutput("registered 222222")))
            return false;
        settle(pc);
        settle(phone);
        settle(stranger);
        return call();
    }

    // The honest pair's offer and answer, each the next thing its recipient reads but for the server's own
    // news of other clients ("peers", "leave"): nothing relayed from anyone else came first.
    bool call() {
        pc.sendText(offer);
        const auto offered = nextRelayed(phone);
        EXPECT_EQ(offered, offer);
        phone.sendText(answer);
        const auto answered = nextRelayed(pc);
        EXPECT_EQ(answered, answer);
        return offered == offer && answered == answer;
    }

    static std::optional<QString> nextRelayed(SignalingTestClient& client) {
        for (auto text = client.nextText(); text; text = client.nextText()) {
            const Json message = Json::parse(text->toStdString(), nullptr, false);
            if (!message.is_object() || (message["type"] != "peers" && message["type"] != "leave"))
                return text;
        }
        return std::nullopt;
    }

    qsizetype dropsFrom(const QString& who) const {
        return server.output().count("dropped message from " + who);
    }
};

// What one message from the stranger does: dropped with a log line, the stranger still connected.
void expectDropped(SharedNetwork& scene, const QString& text) {
    const qsizetype before = scene.dropsFrom(strangerId);
    scene.stranger.sendText(text);
    settle(scene.stranger); // handled in order: dropped or relayed by now
    EXPECT_TRUE(scene.stranger.isConnected());
    EXPECT_GT(scene.dropsFrom(strangerId), before) << scene.server.output().toStdString();
}

} // namespace

TEST(SharedNetwork, NoStrangerReachesTheCallTheCameraOrTheServersMemory) {
    SharedNetwork scene;
    ASSERT_FALSE(scene.lan.isEmpty()) << "this test needs a unique-local IPv6 address on this machine";
    ASSERT_TRUE(scene.start()) << scene.server.output().toStdString();

    struct Case {
        const char* name;
        std::function<void(SharedNetwork&)> attack;
    };
    const Case cases[] = {
        {"sit first: the PC and the paired phone are marked, the stranger is not",
         [](SharedNetwork& scene) {
             SignalingTestClient watcher(scene.server);
             ASSERT_TRUE(watcher.open());
             watcher.sendNew("444444");
             const auto peers = watcher.next();
             ASSERT_TRUE(peers && (*peers)["type"] == "peers");
             ASSERT_EQ((*peers)["data"].size(), 4u);
             EXPECT_EQ((*peers)["data"][0].dump(),
                       R"({"id":"333333","name":"tester 333333","user_agent":"test/1"})");
             EXPECT_EQ((*peers)["data"][1].value("pc", false), true);
             EXPECT_EQ((*peers)["data"][2].value("paired", false), true);
             EXPECT_FALSE((*peers)["data"][1].contains("key")) << "the key is never sent on";
             ASSERT_TRUE(watcher.close());
         }},
        {"end the call: a candidate and a bye on its own session to the PC",
         [](SharedNetwork& scene) {
             expectDropped(scene, R"({"type":"candidate","data":{"to":"111111","from":"333333",)"
                                  R"("candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0},)"
                                  R"("session_id":"333333-111111"}})");
             expectDropped(scene, R"({"type":"bye","data":{"session_id":"333333-111111","from":"333333"}})");
             expectDropped(scene, R"({"type":"bye","data":{"session_id":"111111-333333"}})");
         }},
        {"take the mirror over: an offer to the PC",
         [](SharedNetwork& scene) {
             expectDropped(scene, R"({"type":"offer","data":{"to":"111111","from":"333333",)"
                                  R"("description":{"sdp":"v=0","type":"offer"},)"
                                  R"("session_id":"333333-111111","media":"video"}})");
         }},
        {"take the phone's camera: an offer to the phone",
         [](SharedNetwork& scene) {
             expectDropped(scene, R"({"type":"offer","data":{"to":"222222","from":"333333",)"
                                  R"("description":{"sdp":"v=0","type":"offer"},)"
                                  R"("session_id":"333333-222222","media":"video"}})");
         }},
        {"pass for the PC: a guessed key, a pairing secret of its own",
         [](SharedNetwork& scene) {
             SignalingTestClient impostor(scene.server, scene.lan);
             ASSERT_TRUE(impostor.open());
             impostor.sendNew("555555", {{"key", "guess"}});
             EXPECT_TRUE(hearsNothing(impostor)) << "registered with a wrong key";
             expectDropped(scene, R"({"type":"pairing","data":{"secret":"a-secret-of-the-strangers-own"}})");
             ASSERT_TRUE(impostor.close());
         }},
        {"cut a client off: a message of 1.8 MB in UTF-8, which is 600,000 UTF-16 units",
         [](SharedNetwork& scene) {
             // A client of this PC that no call shields; the PC's own reader stops at 1 MiB too.
             SignalingTestClient bystander(scene.server);
             // Sent as one frame, as a browser sends it.
             RawWebSocketClient flooder(scene.server, scene.lan);
             ASSERT_TRUE(bystander.open() && bystander.join("444444"));
             ASSERT_TRUE(flooder.open());
             flooder.sendText(R"({"type":"new","data":{"name":"f","id":"555555","user_agent":"u"}})");
             ASSERT_TRUE(scene.server.waitForOutput("registered 555555"));
             flooder.sendText(QStringLiteral(R"({"type":"offer","data":{"to":"444444","from":"555555",)"
                                             R"("session_id":"555555-444444","sdp":"%1"}})")
                                  .arg(QString(600000, QChar(0x3042)))
                                  .toUtf8());
             // Only its sender is cut off.
             EXPECT_TRUE(flooder.waitForDisconnected(20000));
             EXPECT_TRUE(scene.server.waitForOutput("departure 555555"));
             for (auto text = bystander.nextText(); text && !text->contains(R"("leave")");
                  text = bystander.nextText())
                 EXPECT_FALSE(text->contains("offer")) << "the message was relayed";
             EXPECT_TRUE(bystander.isConnected());
         }},
        {"run the server out of memory: a client that never reads",
         [](SharedNetwork& scene) {
             RawWebSocketClient sink(scene.server, scene.lan);
             ASSERT_TRUE(sink.open());
             sink.stopReading();
             sink.sendText(R"({"type":"new","data":{"name":"sink","id":"666666","user_agent":"u"}})");
             SignalingTestClient feeder(scene.server);
             ASSERT_TRUE(feeder.open() && feeder.join("777777"));
             const QString big = QStringLiteral(R"({"type":"offer","data":{"to":"666666","from":"777777",)"
                                                R"("session_id":"777777-666666","sdp":"%1"}})")
                                     .arg(QString(900 * 1024, 'x'));
             for (int i = 0; i < 60 && !scene.server.output().contains("queued that it does not read"); ++i) {
                 feeder.sendText(big);
                 ASSERT_TRUE(feeder.roundTrip());
             }
             EXPECT_TRUE(scene.server.waitForOutput("queued that it does not read"));
             EXPECT_TRUE(scene.server.waitForOutput("departure 666666"));
             ASSERT_TRUE(feeder.close());
         }},
        {"lock everyone out: connections from one address",
         [](SharedNetwork& scene) {
             std::vector<std::unique_ptr<SignalingTestClient>> held;
             // The stranger and the phone hold two already.
             for (int i = 0; i < 6; ++i) {
                 held.push_back(std::make_unique<SignalingTestClient>(scene.server, scene.lan));
                 ASSERT_TRUE(held.back()->open()) << "connection " << i + 3;
             }
             SignalingTestClient oneTooMany(scene.server, scene.lan);
             EXPECT_FALSE(oneTooMany.open());
             EXPECT_TRUE(scene.server.output().contains("connections from this address are open"));
             // This PC's own clients still get in.
             SignalingTestClient local(scene.server);
             ASSERT_TRUE(local.open());
             EXPECT_TRUE(local.roundTrip());
         }},
        {"lock everyone out: a connection that never upgrades, a body too large to read",
         [](SharedNetwork& scene) {
             RawWebSocketClient idle(scene.server, scene.lan);
             ASSERT_TRUE(idle.connectTls());
             EXPECT_TRUE(idle.waitForDisconnected(20000)) << "a connection without upgrade stayed";
             EXPECT_TRUE(scene.server.output().contains("no WebSocket and no request within 10 s"));

             const QByteArray answer =
                 httpsExchange(scene.server, scene.lan,
                               "POST /api/turn HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                                   QByteArray(1000, 'x'));
             EXPECT_TRUE(answer.startsWith("HTTP/1.1 413")) << answer.toStdString();
         }},
        {"take the PC's id in the moment after it leaves",
         [](SharedNetwork& scene) {
             // A client of this PC leaves; a stranger asks for its id at once.
             {
                 SignalingTestClient local(scene.server);
                 ASSERT_TRUE(local.open() && local.join("888888"));
                 ASSERT_TRUE(local.close());
             }
             SignalingTestClient thief(scene.server, scene.lan);
             ASSERT_TRUE(thief.open());
             thief.sendNew("888888");
             EXPECT_TRUE(hearsNothing(thief)) << "the departed id was given to another address";
             EXPECT_TRUE(scene.server.output().contains("which is kept for"));
             // Its own address gets it back.
             SignalingTestClient back(scene.server);
             ASSERT_TRUE(back.open() && back.join("888888"));
             ASSERT_TRUE(back.close());
         }},
        {"flood: registrations from one address, log lines from one client",
         [](SharedNetwork& scene) {
             const QString refusal = "registrations from " + scene.lan;
             for (int i = 0; i < 12 && !scene.server.output().contains(refusal); ++i) {
                 SignalingTestClient newcomer(scene.server, scene.lan);
                 ASSERT_TRUE(newcomer.open());
                 const QString id = QString::number(900000 + i);
                 newcomer.sendNew(id);
                 EXPECT_TRUE(QTest::qWaitFor(
                     [&] {
                         const QString output = scene.server.output();
                         return output.contains("registered " + id) || output.contains(refusal);
                     },
                     20000));
                 ASSERT_TRUE(newcomer.close());
             }
             EXPECT_TRUE(scene.server.output().contains(refusal)) << "12 registrations taken";
             // Loopback is not limited.
             SignalingTestClient local(scene.server);
             ASSERT_TRUE(local.open() && local.join("999999"));
             ASSERT_TRUE(local.close());

             const qsizetype before = scene.dropsFrom(strangerId);
             for (int i = 0; i < 200; ++i)
                 scene.stranger.sendText("not json\n[server] forged line");
             settle(scene.stranger);
             EXPECT_LE(scene.dropsFrom(strangerId) - before, 40);
         }},
        {"from a web page: an upgrade with another page's Origin",
         [](SharedNetwork& scene) {
             RawWebSocketClient page(scene.server, scene.lan);
             EXPECT_FALSE(page.open("Origin: https://evil.example\r\n"));
             EXPECT_TRUE(page.upgradeAnswer().startsWith("HTTP/1.1 403"))
                 << page.upgradeAnswer().toStdString();
             // The server's own page, and native clients (no Origin), are let in.
             RawWebSocketClient ownPage(scene.server, scene.lan);
             EXPECT_TRUE(ownPage.open(QStringLiteral("Origin: https://[%1]:%2\r\n")
                                          .arg(scene.lan)
                                          .arg(scene.server.port())
                                          .toLatin1()));
         }},
        {"any source: a connection from outside the local networks",
         [](SharedNetwork& scene) {
             const QString outside = lanAddress(QAbstractSocket::IPv4Protocol);
             if (outside.isEmpty() || !isOutsideLocalNetworks(outside))
                 GTEST_SKIP() << "no IPv4 address outside the local ranges here";
             for (int i = 0; i < 2; ++i) {
                 SignalingTestClient far(scene.server, outside);
                 EXPECT_FALSE(far.open());
             }
             EXPECT_EQ(scene.server.output().count("refused connections from " + outside), 1);
         }},
    };

    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.attack(scene);
        ASSERT_TRUE(scene.server.isRunning());
        ASSERT_TRUE(scene.pc.isConnected() && scene.phone.isConnected());
        // Nothing reached the pair: each reads the other's message first.
        EXPECT_TRUE(scene.call());
    }
}

TEST(SharedNetwork, RelayCredentialsOnlyForThisPcAndRegisteredClients) {
    TestServer server({"--address", "" /* all interfaces */});
    const QString lan = lanAddress(QAbstractSocket::IPv6Protocol);
    ASSERT_FALSE(lan.isEmpty());
    const QByteArray request = "GET /api/turn?service=turn&username=u HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_TRUE(httpsExchange(server, lan, request).startsWith("HTTP/1.1 403"));
    const QByteArray local = httpsExchange(server, "127.0.0.1", request);
    EXPECT_TRUE(local.startsWith("HTTP/1.1 200")) << local.toStdString();
    // Credentials stay in no cache and are read as JSON only.
    EXPECT_TRUE(local.toLower().contains("cache-control: no-store")) << local.toStdString();
    EXPECT_TRUE(local.toLower().contains("x-content-type-options: nosniff")) << local.toStdString();
    SignalingTestClient phone(server, lan);
    ASSERT_TRUE(phone.open() && phone.join("222222"));
    EXPECT_TRUE(httpsExchange(server, lan, request).startsWith("HTTP/1.1 200"));
}

TEST(SharedNetwork, BrowserOnlyServesTheApplicationAndPairedPhonesOnly) {
    TestServer server({"--address", "" /* all interfaces */, "--paired-only"}, withAppKey());
    const QString lan = lanAddress(QAbstractSocket::IPv6Protocol);
    ASSERT_FALSE(lan.isEmpty());
    SignalingTestClient pc(server), early(server, lan), stranger(server, lan), phone(server, lan);
    ASSERT_TRUE(pc.open() && early.open() && stranger.open() && phone.open());

    // A page that registers before the application has told the secret is refused too.
    early.sendNew("444444", {{"pairing", pairingSecret}});
    ASSERT_TRUE(early.waitForDisconnected());
    EXPECT_EQ(early.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);

    pc.sendNew(pcId, {{"key", appKey}});
    pc.send({{"type", "pairing"}, {"data", {{"secret", pairingSecret}}}});
    ASSERT_TRUE(pc.roundTrip() || pc.roundTrip());

    stranger.sendNew(strangerId, {{"pairing", "another-secret-0123456789"}});
    ASSERT_TRUE(stranger.waitForDisconnected());
    EXPECT_EQ(stranger.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);

    phone.sendNew(phoneId, {{"pairing", pairingSecret}});
    const auto peers = phone.next();
    ASSERT_TRUE(peers && (*peers)["type"] == "peers") << server.output().toStdString();
    EXPECT_EQ((*peers)["data"].size(), 2u);
    EXPECT_TRUE(server.output().contains("not paired"));
}

// The application tells its pairing secret in its "new": the first "peers" it gets already marks a page that
// registered with the secret before it (after a server restart, the page is often quicker). The separate
// "pairing" message still sets a new secret while it stays registered.
TEST(SharedNetwork, TheApplicationsFirstPeerListMarksAPageThatPairedBeforeIt) {
    TestServer server({"--address", "" /* all interfaces */}, withAppKey());
    const QString lan = lanAddress(QAbstractSocket::IPv6Protocol);
    ASSERT_FALSE(lan.isEmpty());
    SignalingTestClient phone(server, lan), pc(server), later(server, lan);
    ASSERT_TRUE(phone.open() && pc.open() && later.open());
    phone.sendNew(phoneId, {{"pairing", pairingSecret}});
    ASSERT_TRUE(server.waitForOutput("registered 222222"));

    pc.sendNew(pcId, {{"key", appKey}, {"pairing", pairingSecret}});
    const auto peers = pc.next();
    ASSERT_TRUE(peers && (*peers)["type"] == "peers") << server.output().toStdString();
    ASSERT_EQ((*peers)["data"].size(), 2u);
    EXPECT_TRUE((*peers)["data"][0].value("paired", false)) << peers->dump();
    EXPECT_TRUE((*peers)["data"][1].value("pc", false)) << peers->dump();
    EXPECT_FALSE((*peers)["data"][1].contains("paired")) << "the application presents no secret, it sets it";
    EXPECT_FALSE(server.output().contains(pairingSecret));

    const char* nextSecret = "the-next-pairing-panel-secret-0123456789";
    pc.send({{"type", "pairing"}, {"data", {{"secret", nextSecret}}}});
    ASSERT_TRUE(pc.roundTrip() || pc.roundTrip());
    later.sendNew("444444", {{"pairing", nextSecret}});
    ASSERT_TRUE(server.waitForOutput("registered 444444"));
    EXPECT_TRUE(server.output().contains(QRegularExpression("registered 444444 .*, paired")))
        << server.output().toStdString();
}
