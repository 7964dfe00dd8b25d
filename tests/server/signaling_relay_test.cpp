// Relaying between clients of the real server over loopback TLS: the peer list, offers/answers/candidates,
// goodbyes, departures, and bad input that must neither crash the server nor cost anybody their connection.

#include "raw_web_socket_client.h"
#include "signaling_test_client.h"
#include "support/test_server.h"

#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using Json = nlohmann::ordered_json;

namespace {

// The three ids are fixed because the raw JSON texts below spell them out. A session id joins two
// of them with a dash, as in "111111-222222".
constexpr const char* idA = "111111";
constexpr const char* idB = "222222";
constexpr const char* idC = "333333";

// Gives the ids in the order the list has them, so one comparison checks both membership and
// order. A timeout or another kind of message gives a one-element placeholder list, which matches
// no expected list and appears in the failure text.
std::vector<std::string> peerIds(const std::optional<Json>& message) {
    std::vector<std::string> ids;
    if (!message || (*message)["type"] != "peers" || !(*message)["data"].is_array())
        return {"<not a peers message>"};
    for (const Json& peer : (*message)["data"])
        ids.push_back(peer.value("id", "<no id>"));
    return ids;
}

// Reads and discards everything up to the answer of a fresh keepalive.
void settle(SignalingTestClient& client) {
    // Each join also sends a new list to the clients registered before it, so a client may hold
    // frames its test does not care about. The keepalive answer marks where that backlog ends.
    client.send({{"type", "keepalive"}, {"data", Json::object()}});
    // Each pass waits for one frame. A timeout gives an empty optional, which ends the loop and
    // records a failure without stopping the caller.
    for (auto message = client.next(); message; message = client.next()) {
        if ((*message)["type"] == "keepalive")
            return;
    }
    ADD_FAILURE() << "no keepalive answer";
}

} // namespace

// Three clients register in turn while a fourth only connects. Every frame due is read exactly
// once, so a surplus or missing announcement shifts the queue and fails the next expectation.
TEST(SignalingRelay, PeersFollowEveryJoinAndDepartureInJoinOrder) {
    // Declared ahead of the clients so that it is destroyed after them: each client keeps a
    // reference to it.
    TestServer server;
    SignalingTestClient a(server), b(server), c(server), watcher(server);
    ASSERT_TRUE(a.open() && b.open() && c.open() && watcher.open());

    a.send(
        {{"type", "new"}, {"data", {{"name", "mirror pc"}, {"id", idA}, {"user_agent", "kavelo/windows"}}}});
    const auto first = a.next();
    ASSERT_TRUE(first);
    // The whole text is compared, which also pins the member order: the client sent name before
    // id, yet the list has id first.
    EXPECT_EQ(
        first->dump(),
        R"({"type":"peers","data":[{"id":"111111","name":"mirror pc","user_agent":"kavelo/windows"}]})");

    b.send({{"type", "new"}, {"data", {{"name", "phone"}, {"id", idB}, {"user_agent", "phone/1"}}}});
    const std::vector<std::string> ab{idA, idB};
    // The newcomer gets the same list as the clients already there, itself included.
    EXPECT_EQ(peerIds(b.next()), ab);
    EXPECT_EQ(peerIds(a.next()), ab);

    // join() consumes c's own copy of the list, which leaves only those of a and b to read.
    ASSERT_TRUE(c.join(idC));
    const std::vector<std::string> abc{idA, idB, idC};
    EXPECT_EQ(peerIds(a.next()), abc);
    EXPECT_EQ(peerIds(b.next()), abc);

    // A connection that never registered hears none of it.
    EXPECT_TRUE(watcher.roundTrip());

    ASSERT_TRUE(b.close());
    const std::vector<std::string> ac{idA, idC};
    // Both remaining clients must get two frames in this order: "leave" with the bare id, then the
    // shortened list.
    for (SignalingTestClient* other : {&a, &c}) {
        const auto leave = other->next();
        ASSERT_TRUE(leave);
        EXPECT_EQ(leave->dump(), R"({"type":"leave","data":"222222"})");
        EXPECT_EQ(peerIds(other->next()), ac);
    }

    // A connection that drops without a close frame is a departure too.
    c.abort();
    // On a timeout value_or() supplies a null value, which dumps as "null" and fails the
    // comparison; an empty optional is never dereferenced.
    EXPECT_EQ(a.next().value_or(Json()).dump(), R"({"type":"leave","data":"333333"})");
    EXPECT_EQ(peerIds(a.next()), std::vector<std::string>{idA});

    // The departure of an unregistered connection is not announced.
    ASSERT_TRUE(watcher.close());
    // No client can see this departure, so the server's log tells when it has been handled.
    // Without the wait, the round trip below could finish first and prove nothing.
    ASSERT_TRUE(server.waitForOutput("(not registered)"));
    EXPECT_TRUE(a.roundTrip());
    EXPECT_TRUE(server.output().contains("departure 222222"));
}

namespace {

// Three registered clients with nothing left to read.
struct ThreeClients {
    // The clients are initialised from the server and refer to it, so it has to stay the first
    // member.
    TestServer server;
    SignalingTestClient a{server}, b{server}, c{server};

    // The && chain stops at the first failure and fixes the join order a, b, c. By the end a has
    // two unread lists and b has one, which settle() discards. A failure inside settle() is
    // recorded but does not change the result.
    bool start() {
        if (!(a.open() && b.open() && c.open() && a.join(idA) && b.join(idB) && c.join(idC)))
            return false;
        settle(a);
        settle(b);
        settle(c);
        return true;
    }
};

} // namespace

TEST(SignalingRelay, OfferAnswerAndCandidateReachTheNamedClientUnchanged) {
    ThreeClients clients;
    ASSERT_TRUE(clients.start());

    // Sent exactly as written, with spacing and member order of the sender's own.
    const QString offer = R"({ "type": "offer", "data": {"to":"222222","from":"111111",)"
                          R"("description":{"sdp":"v=0\r\n","type":"offer"},"session_id":"111111-222222",)"
                          R"("media":"video","extra":[1,2.50,"ü"]} })";
    // Goes the opposite way, from the invited client to the inviter, under the same session id as
    // the offer.
    const QString answer =
        R"({"type":"answer","data":{"to":"111111","from":"222222",)"
        R"("description":{"sdp":"v=0\r\n","type":"answer"},"session_id":"111111-222222"}})";
    const QString candidate = R"({"type":"candidate","data":{"to":"222222","from":"111111",)"
                              R"("candidate":{"sdpMLineIndex":0,)"
                              R"("sdpMid":"0","candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"},)"
                              R"("session_id":"111111-222222"}})";
    clients.a.sendText(offer);
    // Raw text is compared, not decoded JSON. A server that parsed and rewrote the message would
    // lose the spaces inside the braces and turn 2.50 into 2.5.
    EXPECT_EQ(clients.b.nextText(), offer);
    clients.b.sendText(answer);
    EXPECT_EQ(clients.a.nextText(), answer);
    clients.a.sendText(candidate);
    EXPECT_EQ(clients.b.nextText(), candidate);

    // Nothing went anywhere else.
    EXPECT_TRUE(clients.a.roundTrip());
    // A keepalive answer as the very next frame rules out an echo to a sender, a second delivery
    // and a copy to c.
    EXPECT_TRUE(clients.b.roundTrip());
    EXPECT_TRUE(clients.c.roundTrip());
    EXPECT_TRUE(clients.server.output().contains("relay offer 111111 -> 222222"));
}

// A bye carries no "to": the recipient is the half of the session id that is not the sender. With
// "111111-222222" sent by b, it goes to a. No offer is sent in this test, so the session id alone
// decides the route.
TEST(SignalingRelay, ByeGoesToTheOtherClientOfItsSession) {
    ThreeClients clients;
    ASSERT_TRUE(clients.start());

    struct Case {
        SignalingTestClient* sender;
        const char* senderId; // nullptr: no "from", which is taken as from the sender's connection
        SignalingTestClient* recipient;
        const char* sessionId;
    };
    // The sender stands in the first half in some cases and in the second in another, and
    // "333333-111111" puts the larger id first, so neither position nor numeric order may matter.
    const Case cases[] = {
        {&clients.a, idA, &clients.b, "111111-222222"}, // the inviter hangs up
        {&clients.b, idB, &clients.a, "111111-222222"}, // the invitee hangs up
        {&clients.c, idC, &clients.a, "333333-111111"},
        {&clients.b, nullptr, &clients.c, "222222-333333"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.sessionId);
        const QString bye =
            testCase.senderId
                ? QStringLiteral(R"({"type":"bye","data":{"session_id":"%1","from":"%2"}})")
                      .arg(testCase.sessionId, testCase.senderId)
                : QStringLiteral(R"({"type":"bye","data":{"session_id":"%1"}})").arg(testCase.sessionId);
        testCase.sender->sendText(bye);
        EXPECT_EQ(testCase.recipient->nextText(), bye);
        // Checking all three clients, the recipient too, shows that the bye arrived once and
        // leaves every queue empty for the next case.
        for (SignalingTestClient* client : {&clients.a, &clients.b, &clients.c})
            EXPECT_TRUE(client->roundTrip());
    }
}

// Each case is checked from three sides: the sender's round trip shows it is still connected and
// got no reply, the log shows the message was dropped, and b's next frame shows that nothing was
// passed on.
TEST(SignalingRelay, BadInputIsDroppedWithoutDisturbingAnyone) {
    TestServer server;
    SignalingTestClient a(server), b(server);
    ASSERT_TRUE(a.open() && b.open() && a.join(idA) && b.join(idB));
    settle(a);
    settle(b);

    // 200,000 brackets stay well below the 1 MiB message limit, so it is the depth that is tested:
    // a parser that recurses once per level could exhaust its stack.
    const QString nested = QString("[").repeated(100000) + QString("]").repeated(100000);
    struct Case {
        const char* name;
        bool fromNewConnection; // else from the registered client a
        QString text;           // sent as a binary frame when binary is set
        bool binary = false;
    };
    // Most entries are close to a message that would be accepted. "Offer" differs from a known
    // type only in its capital letter, and the numeric ids have the right digits but the wrong
    // JSON type, so neither may be converted or matched loosely.
    const Case cases[] = {
        {"not JSON", false, "{oops"},
        {"empty frame", false, ""},
        {"array at the top", false, "[1,2,3]"},
        {"no type", false, R"({"data":{"to":"222222"}})"},
        {"type not a string", false, R"({"type":7,"data":{"to":"222222"}})"},
        {"unknown type", false, R"({"type":"Offer","data":{"to":"222222","from":"111111"}})"},
        {"data not an object", false, R"({"type":"offer","data":"222222"})"},
        {"deeply nested data", false, R"({"type":"offer","data":)" + nested + "}"},
        {"no to", false, R"({"type":"offer","data":{"from":"111111","session_id":"111111-222222"}})"},
        {"to not a string", false,
         R"({"type":"answer","data":{"to":222222,"from":"111111","session_id":"111111-222222"}})"},
        {"to names nobody", false,
         R"({"type":"candidate","data":{"to":"999999","from":"111111","session_id":"111111-999999"}})"},
        {"from names another client", false, R"({"type":"offer","data":{"to":"222222","from":"333333"}})"},
        {"from not a string", false, R"({"type":"answer","data":{"to":"222222","from":111111}})"},
        {"bye of a session without the sender", false,
         R"({"type":"bye","data":{"session_id":"222222-333333","from":"111111"}})"},
        {"bye of a session with itself", false,
         R"({"type":"bye","data":{"session_id":"111111-111111","from":"111111"}})"},
        {"bye session not a string", false, R"({"type":"bye","data":{"session_id":111111,"from":"111111"}})"},
        {"bye from another", false,
         R"({"type":"bye","data":{"session_id":"111111-222222","from":"222222"}})"},
        {"new again", false, R"({"type":"new","data":{"id":"444444","name":"x","user_agent":"y"}})"},
        {"binary frame", false, R"({"type":"offer","data":{"to":"222222","from":"111111"}})", true},
        {"offer before new", true, R"({"type":"offer","data":{"to":"222222","from":"555555"}})"},
        {"new without user_agent", true, R"({"type":"new","data":{"id":"555555","name":"x"}})"},
        {"new with a numeric id", true, R"({"type":"new","data":{"id":555555,"name":"x","user_agent":"y"}})"},
        {"new with an empty id", true, R"({"type":"new","data":{"id":"","name":"x","user_agent":"y"}})"},
        {"new with a taken id", true, R"({"type":"new","data":{"id":"222222","name":"x","user_agent":"y"}})"},
    };
    // Sent after every case as a probe. It has to be relayable on its own, or b's read would fail
    // for a reason unrelated to the case.
    const QString goodOffer =
        R"({"type":"offer","data":{"to":"222222","from":"111111","session_id":"111111-222222"}})";
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The log grows over the whole test, so a case is judged by the increase and not by the
        // presence of the text.
        const qsizetype droppedBefore = server.output().count("dropped message");
        // Owns the extra connection for one pass of the loop; sender only points to it or to a.
        std::unique_ptr<SignalingTestClient> newcomer;
        SignalingTestClient* sender = &a;
        if (testCase.fromNewConnection) {
            newcomer = std::make_unique<SignalingTestClient>(server);
            // Opened but not joined, because the text of the case must be the first message the
            // server gets from this connection.
            ASSERT_TRUE(newcomer->open());
            sender = newcomer.get();
        }
        // The binary case holds an offer that names a valid sender and recipient, so the kind of
        // frame is what gets it dropped.
        if (testCase.binary)
            sender->sendBinary(testCase.text.toUtf8());
        else
            sender->sendText(testCase.text);

        // The sender is still connected and nothing came back to it first.
        EXPECT_TRUE(sender->roundTrip());
        // A message that was ignored without a log line would pass the round trip, so the count
        // must rise as well, within 20 s.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return server.output().count("dropped message") > droppedBefore; }, 20000));
        // b got nothing from it: the next good relay is the first thing b reads.
        a.sendText(goodOffer);
        EXPECT_EQ(b.nextText(), goodOffer);
        if (newcomer) {
            // A rejected newcomer can still register properly.
            ASSERT_TRUE(newcomer->join("666666"));
            // Leaving again frees "666666" for the next newcomer; a taken id is refused.
            ASSERT_TRUE(newcomer->close());
            // Registering and leaving sends three frames to each of a and b: the list of three,
            // the leave and the list of two. All are read here, or the next case's probe would not
            // be the first frame b sees.
            for (SignalingTestClient* client : {&a, &b}) {
                EXPECT_EQ(peerIds(client->next()), (std::vector<std::string>{idA, idB, "666666"}));
                EXPECT_EQ(client->next().value_or(Json()).dump(), R"({"type":"leave","data":"666666"})");
                EXPECT_EQ(peerIds(client->next()), (std::vector<std::string>{idA, idB}));
            }
        }
        ASSERT_TRUE(server.isRunning());
        ASSERT_TRUE(a.isConnected() && b.isConnected());
    }
    // a kept its first id: "new again" changed nothing.
    a.sendText(R"({"type":"bye","data":{"session_id":"111111-222222","from":"111111"}})");
    // Had the second "new" renamed a to "444444", this bye would come from a foreign id and be
    // dropped. On a timeout the null value has no type and the comparison fails.
    EXPECT_EQ(b.next().value_or(Json())["type"], "bye");
}

TEST(SignalingRelay, AHugeMessageEndsOnlyItsSendersConnection) {
    TestServer server;
    SignalingTestClient a(server), b(server), flooder(server);
    ASSERT_TRUE(a.open() && b.open() && flooder.open() && a.join(idA) && b.join(idB) &&
                flooder.join("444444"));
    // The flooder needs no settling: it joined last, and join() already consumed the one list it
    // was sent.
    settle(a);
    settle(b);

    // Over 1 MiB: refused by the transport before it is buffered whole.
    flooder.sendText(QString(1536 * 1024, 'x'));
    // 1536 * 1024 characters of one byte each make 1,572,864 bytes, half as much again as the
    // limit of 1,048,576.
    ASSERT_TRUE(flooder.waitForDisconnected());
    EXPECT_EQ(flooder.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    // To the others the forced end looks like any departure: a leave, then the list without the
    // flooder.
    for (SignalingTestClient* client : {&a, &b}) {
        EXPECT_EQ(client->next().value_or(Json()).dump(), R"({"type":"leave","data":"444444"})");
        EXPECT_EQ(peerIds(client->next()), (std::vector<std::string>{idA, idB}));
    }

    // Relaying between the remaining two must still work after the oversized message.
    const QString offer =
        R"({"type":"offer","data":{"to":"222222","from":"111111","session_id":"111111-222222"}})";
    a.sendText(offer);
    EXPECT_EQ(b.nextText(), offer);
    EXPECT_TRUE(server.isRunning());
}

namespace {

// Two clients in a call, a and b, and a third registered client that tries to reach into it.
struct CallWithIntruder {
    TestServer server;
    SignalingTestClient a{server}, b{server}, intruder{server};
    static constexpr const char* intruderId = "333333";

    // The intruder joins last, so the peer list holds a, b and the intruder at indexes 0 to 2 and
    // a further client lands at index 3.
    bool start() {
        if (!(a.open() && b.open() && intruder.open() && a.join(idA) && b.join(idB) &&
              intruder.join(intruderId)))
            return false;
        settle(a);
        settle(b);
        settle(intruder);
        return true;
    }
};

// A connection that tries to register with the given id and is refused: nobody hears of it.
void expectRegistrationRefused(CallWithIntruder& scene, const QString& id) {
    SignalingTestClient newcomer(scene.server);
    // A fatal assertion in a helper returns from the helper only, so the calling loop goes on with
    // its next id.
    ASSERT_TRUE(newcomer.open());
    newcomer.send(
        {{"type", "new"}, {"data", {{"name", "n"}, {"id", id.toStdString()}, {"user_agent", "u"}}}});
    // "peers" would follow at the server's next turn of its event loop: a second round trip shows none came.
    EXPECT_TRUE(newcomer.roundTrip() && newcomer.roundTrip()) << "no peers list for a refused id";
    // Connections are limited in number, so each attempt gives its place back before the next.
    ASSERT_TRUE(newcomer.close());
}

} // namespace

// After every case a and b exchange an offer and an answer. Since each reads exactly one frame,
// anything the case let through to either of them would be read in its place and fail the
// comparison.
TEST(SignalingRelay, NoClientReachesIntoAnotherPairsCallAndConnectionsAreBounded) {
    CallWithIntruder scene;
    ASSERT_TRUE(scene.start());

    // A case uses one of the two members: with an empty act the text is sent by the intruder,
    // otherwise act does everything itself.
    struct Case {
        const char* name;
        QString intruderSends;                      // a message that must be dropped, or
        std::function<void(CallWithIntruder&)> act; // something else that must not reach a or b
    };
    const QString longName =
        QString("mirror\x01\n\x1b") + QString(57, QChar(0xf1)) + QString::fromUtf8("😀") + QString(1000, 'z');
    // What must remain of longName: the three control characters are removed without counting, and
    // the rest is cut to 6 + 57 + 1 = 64 characters. The emoji is the 64th and takes two UTF-16
    // units, so a cut at 64 units would split it.
    const QString cutName = QString("mirror") + QString(57, QChar(0xf1)) + QString::fromUtf8("😀");
    // Cases that send a text must stay ahead of the over-long name case. That one leaves a list
    // and a leave unread in the intruder's queue, and the intruder's round trip would then find
    // those first.
    const Case cases[] = {
        {"forged from", // b would take it for a call from a
         R"({"type":"offer","data":{"to":"222222","from":"111111","description":{"sdp":"x","type":"offer"},)"
         R"("session_id":"333333-222222","media":"video"}})",
         {}},
        {"no from",
         R"({"type":"candidate","data":{"to":"222222","candidate":{"candidate":"c","sdpMid":"0",)"
         R"("sdpMLineIndex":0},"session_id":"333333-222222"}})",
         {}},
        {"session id of the other pair",
         R"({"type":"candidate","data":{"to":"222222","from":"333333","candidate":{"candidate":"c",)"
         R"("sdpMid":"0","sdpMLineIndex":0},"session_id":"111111-222222"}})",
         {}},
        {"session id without the recipient",
         R"({"type":"offer","data":{"to":"222222","from":"333333","description":{"sdp":"x","type":"offer"},)"
         R"("session_id":"333333-111111","media":"video"}})",
         {}},
        {"session id with a third part",
         R"({"type":"offer","data":{"to":"222222","from":"333333","description":{"sdp":"x","type":"offer"},)"
         R"("session_id":"333333-222222-111111","media":"video"}})",
         {}},
        {"a valid message with more after a NUL", // a parser that stops at the NUL would pass it all on
         QString(R"({"type":"candidate","data":{"to":"222222","from":"333333","candidate":{"candidate":"c",)"
                 R"("sdpMid":"0","sdpMLineIndex":0},"session_id":"333333-222222"}})") +
             QChar(0) + QString(R"({"type":"bye","data":{"session_id":"111111-222222","from":"111111"}})"),
         {}},
        {"bye into the other pair's session",
         R"({"type":"bye","data":{"session_id":"111111-222222","from":"333333"}})",
         {}},
        {"ids that are refused",
         {},
         [](CallWithIntruder& scene) {
             // The refused ids hold a dash, which separates the halves of a session id, hold a
             // control character, are one character too long, are huge or are empty. A million
             // characters still fit into a 1 MiB message, so the id check refuses it and not the
             // transport. The literal after \x01 is split because a hex escape would otherwise
             // swallow the digits 44.
             for (const QString& id : {QString("444-444"),
                                       QString("44\x01"
                                               "44"),
                                       QString(33, '4'), QString(1000 * 1000, '4'), QString()}) {
                 // Shortened so that a failure does not print a million characters.
                 SCOPED_TRACE(id.left(40).toStdString());
                 expectRegistrationRefused(scene, id);
             }
         }},
        {"over-long name with control characters",
         {},
         [&](CallWithIntruder& scene) {
             // The longest id, of every kind of character allowed, is accepted.
             const std::string id = "Ab_9." + std::string(27, '7');
             // The id has 5 + 27 = 32 characters, just below the 33 refused in the case before.
             SignalingTestClient newcomer(scene.server);
             ASSERT_TRUE(newcomer.open());
             newcomer.send({{"type", "new"},
                            {"data", {{"name", longName.toStdString()}, {"id", id}, {"user_agent", "u"}}}});
             // The newcomer and both callers must see the same cleaned name, so the server has to
             // store or send the cut form and not the one it received.
             for (SignalingTestClient* client : {&newcomer, &scene.a, &scene.b}) {
                 const auto peers = client->next();
                 ASSERT_TRUE(peers && (*peers)["data"].is_array() && (*peers)["data"].size() == 4);
                 EXPECT_EQ((*peers)["data"][3]["id"], id);
                 EXPECT_EQ(QString::fromStdString((*peers)["data"][3].value("name", "")), cutName);
             }
             ASSERT_TRUE(newcomer.close());
             // Reads the two frames of the departure, so that the offer after the case is again
             // the first thing waiting.
             for (SignalingTestClient* client : {&scene.a, &scene.b}) {
                 EXPECT_EQ((*client->next())["type"], "leave");
                 EXPECT_EQ((*client->next())["type"], "peers");
             }
         }},
        {"one connection too many",
         {},
         [](CallWithIntruder& scene) {
             // Held by pointer because a client cannot be moved: it contains a QWebSocket, and its
             // receive handler captures its address. Leaving the lambda destroys them all and
             // frees their places.
             std::vector<std::unique_ptr<SignalingTestClient>> fillers;
             // Counting starts at 3 for a, b and the intruder. The 61 fillers bring the total to
             // 64; they never register, so a and b hear nothing of them.
             for (int i = 3; i < 64; ++i) {
                 fillers.push_back(std::make_unique<SignalingTestClient>(scene.server));
                 ASSERT_TRUE(fillers.back()->open()) << "connection " << i + 1;
             }
             // Qt's own client reads 1013 as a protocol error: the frame is read by hand.
             RawWebSocketClient refused(scene.server);
             // The refusal is not a failed handshake: the connection opens first and is then
             // closed with a code.
             ASSERT_TRUE(refused.open());
             ASSERT_TRUE(refused.waitForDisconnected(20000));
             EXPECT_EQ(refused.firstCloseCode(), 1013); // try again later
             // A connection that ends frees its place.
             ASSERT_TRUE(fillers.back()->close());
             SignalingTestClient next(scene.server);
             ASSERT_TRUE(next.open());
             // Opening alone would not show acceptance, since the refused connection opened too;
             // an answered keepalive does.
             EXPECT_TRUE(next.roundTrip());
         }},
        {"silent connection",
         {},
         [](CallWithIntruder& scene) {
             SignalingTestClient silent(scene.server);
             ASSERT_TRUE(silent.open());
             // Runs the event loop for 4 s, well inside the 10 s the log line names, so that an
             // early close would be noticed.
             QTest::qWait(4000);
             EXPECT_TRUE(silent.isConnected()) << "closed long before its time was up";
             // Up to 20 s more, which leaves ample room for the roughly 6 s that remain.
             ASSERT_TRUE(silent.waitForDisconnected());
             EXPECT_EQ(silent.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
             EXPECT_TRUE(scene.server.output().contains("no registration within 10 s"));
         }},
    };

    const QString offer =
        R"({"type":"offer","data":{"to":"222222","from":"111111",)"
        R"("description":{"sdp":"v=0","type":"offer"},"session_id":"111111-222222","media":"video"}})";
    const QString answer = R"({"type":"answer","data":{"to":"111111","from":"222222",)"
                           R"("description":{"sdp":"v=0","type":"answer"},"session_id":"111111-222222"}})";
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        if (testCase.act) {
            testCase.act(scene);
        } else {
            // The count is tied to the intruder's id, so a message dropped from another client
            // cannot satisfy the check.
            const qsizetype droppedBefore = scene.server.output().count("dropped message from 333333");
            scene.intruder.sendText(testCase.intruderSends);
            // Handled in order: once this returns, the message has been dropped or relayed.
            EXPECT_TRUE(scene.intruder.roundTrip());
            EXPECT_GT(scene.server.output().count("dropped message from 333333"), droppedBefore);
        }
        // Nothing reached a or b: what the pair sends each other is the first thing each reads.
        scene.a.sendText(offer);
        EXPECT_EQ(scene.b.nextText(), offer);
        // The reply checks a's queue in the same way as the offer checked b's.
        scene.b.sendText(answer);
        EXPECT_EQ(scene.a.nextText(), answer);
        ASSERT_TRUE(scene.server.isRunning());
        // The intruder must stay connected as well: a dropped message costs its sender nothing but
        // that message.
        ASSERT_TRUE(scene.a.isConnected() && scene.b.isConnected() && scene.intruder.isConnected());
    }
}
