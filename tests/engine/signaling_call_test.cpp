// The engine on the fake media engine against the real signaling server: registration, outgoing
// and incoming calls, candidates, hang-ups, "leave", close and reconnect.

#include "engine/engine_fixture.h"

#include "platform/diagnostics/async_report.h"
#include "view/src/utils/device_info.h"
#include "view/src/utils/turn.h"
#include "view/src/utils/websocket.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>

using Json = nlohmann::ordered_json;

namespace {
// Since no self id contains a 9, this id cannot equal the engine's own, so the two session ids
// built from the pair, "self-peer" and "peer-self", stay distinct.
const QString peerId = QStringLiteral("999001"); // self ids never hold a 9

// Turns a JSON string into a QString so failures print readably. get throws when the value is not
// a string, so the tests check for a null message before they index into it.
QString text(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}
} // namespace

// Adds nothing to the fixture. GoogleTest builds a fresh fixture object for each TEST_F, so the
// engine, the logs and the event lists start anew per test and nothing carries over between them.
class SignalingCallTest : public EngineFixture {};

// Registration is seen from both ends: first the engine's own log and events, then the list the
// server sends to a second client, then the list the engine hands to its owner.
TEST_F(SignalingCallTest, RegistersOnOpenAndHandsOnThePeerList) {
    connectEngine();
    const QString url = QStringLiteral("https://%1:%2/ws").arg(server->host()).arg(server->port());
    EXPECT_TRUE(logLines.contains(QStringLiteral("connect to ") + url));
    EXPECT_TRUE(logLines.contains(QStringLiteral("onOpen")));
    // The owner hears of the open socket before "new" goes out.
    ASSERT_GE(indexOf(QStringLiteral("SignalingState.ConnectionOpen")), 0);
    // The check above has to come first: a negative index for a missing ConnectionOpen would also
    // count as "less than" and let this pass.
    EXPECT_LT(indexOf(QStringLiteral("SignalingState.ConnectionOpen")), indexOf(QStringLiteral("send new")));

    TestPeer peer(*server, peerId);
    ASSERT_TRUE(peer.registered());
    const Json peers = peer.waitFor(QStringLiteral("peers"));
    // The engine registered first, so it is entry 0 and the peer entry 1. This is an ASSERT
    // because the lines below index into the array.
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(text(peers[0]["id"]), engine->selfId());
    EXPECT_EQ(text(peers[0]["name"]), DeviceInfo::label());
    EXPECT_EQ(text(peers[0]["user_agent"]), DeviceInfo::userAgent());

    // One list arrives when the engine is alone and a second when the peer joins. The 20000 ms is
    // a ceiling, not a pause: qWaitFor keeps the event loop running and returns as soon as the
    // condition holds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return peerListEvents.size() == 2; }, 20000));
    const Json& event = peerListEvents.back();
    // ordered_json keeps keys in insertion order, so begin() is the first key written and this
    // pins "self" ahead of "peers".
    EXPECT_EQ(event.begin().key(), "self");
    EXPECT_EQ(text(event["self"]), engine->selfId());
    EXPECT_EQ(event["peers"].size(), 2u);
    EXPECT_EQ(text(event["peers"][1]["id"]), peerId);
}

// Walks one outgoing call through its stages: the invite captures media and sends an offer, the
// answer connects it, then a candidate, streams and a data channel follow on the same peer
// connection.
TEST_F(SignalingCallTest, OutgoingCallFromInviteToAnswerCandidatesAndStreams) {
    connectEngine();
    TestPeer peer(*server, peerId);
    ASSERT_TRUE(peer.registered());

    finish(engine->invite(peerId));
    // The caller's id comes first. Here the engine calls, so its own id leads; in the tests with
    // an incoming offer the peer's id leads.
    const QString sessionId = engine->selfId() + QStringLiteral("-") + peerId;
    ASSERT_EQ(engine->sessions().size(), 1u);
    EXPECT_TRUE(engine->sessions().contains(sessionId));

    const Json offer = peer.waitFor(QStringLiteral("offer"));
    ASSERT_FALSE(offer.is_null());
    EXPECT_EQ(text(offer["to"]), peerId);
    EXPECT_EQ(text(offer["from"]), engine->selfId());
    EXPECT_EQ(text(offer["session_id"]), sessionId);
    EXPECT_EQ(text(offer["media"]), QStringLiteral("video"));
    EXPECT_EQ(text(offer["description"]["type"]), QStringLiteral("offer"));
    // The fake puts the connection's name into the SDP, so this shows that the text sent is the
    // one produced by pc1.
    EXPECT_EQ(text(offer["description"]["sdp"]), QStringLiteral("v=0 fake offer of pc1"));

    // Both reports come before the offer is sent; the stream is added after its hook is set.
    const int invited = indexOf(QStringLiteral("CallState.CallStateInvite ") + sessionId);
    // Guards the two comparisons below, which mean nothing if the Invite report is missing.
    ASSERT_GE(invited, 0);
    // The two reports must be neighbours: if New is entry 4, Invite has to be entry 5, with no
    // other event in between.
    EXPECT_EQ(indexOf(QStringLiteral("CallState.CallStateNew ") + sessionId), invited - 1);
    EXPECT_LT(invited, indexOf(QStringLiteral("send offer")));
    // Compares the first five calls as one list, which fixes their order: the stream must be added
    // before the offer is created, or the offer would not describe it.
    EXPECT_EQ(media.calls.mid(0, 5),
              (QStringList{"getUserMedia", "createPeerConnection pc1", "pc1.addStream stream1",
                           "pc1.createOffer", "pc1.setLocalDescription offer"}));
    EXPECT_TRUE(events.contains(QStringLiteral("local stream1")));
    auto& pc = *media.peerConnections.at(0);
    EXPECT_TRUE(pc.onaddstreamSetAtAddStream);
    EXPECT_EQ(pc.offerConstraints.at(0), Json::object());

    // What the media engine is asked for: the capture constraints and the peer connection options.
    EXPECT_EQ(
        media.userMediaConstraints.at(0).dump(),
        R"({"audio":true,"video":{"mandatory":{"minWidth":"640","minHeight":"480","minFrameRate":"30"},)"
        R"("facingMode":"user","zoom":true,"volume":true,"optional":[]}})");
    Json expectedConfiguration = turn::fallbackIceServers();
    // Key order matters here: ordered_json compares objects as sequences of pairs, so this key is
    // added after those from the fallback servers, just as the engine is expected to do.
    expectedConfiguration["sdpSemantics"] = "plan-b";
    EXPECT_EQ(pc.configuration, expectedConfiguration);
    EXPECT_TRUE(pc.configuration["iceServers"][0].contains("url"));
    // Comparing the dumped text checks key order and value types as well as content, so true and
    // "true" would differ.
    EXPECT_EQ(pc.constraints.dump(), R"({"mandatory":{},"optional":[{"DtlsSrtpKeyAgreement":true}]})");

    peer.send(QStringLiteral("answer"), answer(engine->selfId(), peerId, sessionId));
    // Two separate waits, so the test requires both the report and the remote description but does
    // not fix which comes first.
    ASSERT_TRUE(waitForEvent(QStringLiteral("CallState.CallStateConnected ") + sessionId));
    ASSERT_TRUE(waitForCall(QStringLiteral("pc1.setRemoteDescription answer")));

    peer.send(QStringLiteral("candidate"),
              candidate(engine->selfId(), peerId, sessionId, "candidate:1 peer"));
    ASSERT_TRUE(waitForCall(QStringLiteral("pc1.addIceCandidate candidate:1 peer")));

    auto remote = media.makeRemoteStream();
    // The fake's callbacks are fired by hand and the events are read straight afterwards, so the
    // engine has to report both within the callback itself.
    pc.emitAddStream(remote);
    pc.emitRemoveStream(remote);
    // The two filtered lists are joined, "added" first, so this checks that each report occurs
    // exactly once, not their order relative to each other.
    EXPECT_EQ(eventsStartingWith(QStringLiteral("added ")) + eventsStartingWith(QStringLiteral("removed ")),
              (QStringList{"added " + sessionId + " remote1", "removed " + sessionId + " remote1"}));

    auto channel = media.makeDataChannel();
    pc.emitDataChannel(channel);
    const SessionPtr session = engine->sessions().find(sessionId);
    // The session must keep the very channel object that was announced and hook both its
    // callbacks; no message is sent over it here.
    EXPECT_EQ(session->dataChannel, channel);
    EXPECT_TRUE(channel->onmessage && channel->onstatechange);
    EXPECT_TRUE(asyncErrors.isEmpty()) << asyncErrors.join('\n').toStdString();
}

// Runs the same incoming call twice, without and with early candidates. With none, the offer
// creates the session; with two, the candidates create it first and the offer must take it over.
TEST_F(SignalingCallTest, IncomingOfferTakesUpCandidatesThatCameBeforeIt) {
    for (const int earlyCandidates : {0, 2}) {
        SCOPED_TRACE(earlyCandidates);
        // Both rounds share one fixture object, so leftovers from the first would satisfy the
        // searches of the second. The list of peer connections is not cleared, which is why their
        // numbering runs on.
        events.clear();
        media.calls.clear();
        connectEngine();
        // Gives 999000 and then 999002, hiding the file-level id of the same name inside the loop.
        const QString peerId = QStringLiteral("99900%1").arg(earlyCandidates); // one per round
        TestPeer peer(*server, peerId);
        ASSERT_TRUE(peer.registered());
        const QString self = engine->selfId();
        const QString sessionId = peerId + QStringLiteral("-") + self;

        for (int i = 1; i <= earlyCandidates; ++i)
            peer.send(QStringLiteral("candidate"),
                      candidate(self, peerId, sessionId, QStringLiteral("candidate:%1").arg(i)));
        SessionPtr holder;
        if (earlyCandidates > 0) {
            // Both candidates must be held before the offer is sent, otherwise the round would not
            // test early arrival. The predicate also stores the session it finds, for comparison
            // later.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    holder = engine->sessions().find(sessionId);
                    return holder && holder->pendingCandidates.size() == 2u;
                },
                20000));
            // A session made by a candidate alone is just a holding place: it knows its peer but
            // has no peer connection, and the owner has been told of no call.
            EXPECT_EQ(holder->peerConnection, nullptr);
            EXPECT_EQ(holder->peerId, peerId);
            EXPECT_TRUE(eventsStartingWith(QStringLiteral("CallState.")).isEmpty());
        }

        peer.send(QStringLiteral("offer"), offer(self, peerId, sessionId));
        ASSERT_TRUE(waitForEvent(QStringLiteral("CallState.CallStateRinging ") + sessionId));
        const SessionPtr session = engine->sessions().find(sessionId);
        ASSERT_TRUE(session && session->peerConnection);
        if (holder) {
            // The offer must reuse the object that holds the candidates; a new session under the
            // same id would lose them.
            EXPECT_EQ(session, holder);
        }
        // The held list must be emptied once used, and the offer must not have left a second
        // session behind.
        EXPECT_TRUE(session->pendingCandidates.empty());
        EXPECT_EQ(engine->sessions().size(), 1u);

        // The held candidates go in, in order, once the remote description is set; then the reports.
        const QString pc = QStringLiteral("pc%1").arg(media.peerConnections.size());
        // For the second round this becomes pc2.setRemoteDescription offer, pc2.addIceCandidate
        // candidate:1, then candidate:2, then New and Ringing. WebRTC refuses candidates before a
        // remote description, hence the order.
        QStringList expected{"media " + pc + ".setRemoteDescription offer"};
        for (int i = 1; i <= earlyCandidates; ++i)
            expected << QStringLiteral("media %1.addIceCandidate candidate:%2").arg(pc).arg(i);
        expected << "CallState.CallStateNew " + sessionId << "CallState.CallStateRinging " + sessionId;
        const int from = indexOf(expected.first());
        ASSERT_GE(from, 0);
        // mid takes a run as long as the expected list, so an extra event in between fails the
        // test just as a wrong order does.
        EXPECT_EQ(events.mid(from, expected.size()), expected);
        EXPECT_TRUE(peer.receivedOfType(QStringLiteral("answer")).empty()); // only the owner answers

        // From here on the owner's consent is given: the answer expected below must result from
        // this call, as the check before it found none.
        engine->accept(sessionId);
        const Json answered = peer.waitFor(QStringLiteral("answer"));
        ASSERT_FALSE(answered.is_null());
        EXPECT_EQ(text(answered["to"]), peerId);
        EXPECT_EQ(text(answered["from"]), self);
        EXPECT_EQ(text(answered["session_id"]), sessionId);
        EXPECT_EQ(text(answered["description"]["type"]), QStringLiteral("answer"));
        EXPECT_TRUE(media.calls.contains(pc + ".createAnswer"));

        // The engine is closed and destroyed before the next round connects a new one, and the
        // peer leaves last, so the next list of clients starts without either.
        finish(engine->close());
        engine.reset();
        peer.disconnectFromServer();
    }
}

// Holds the engine at two points inside its handling of the offer and slips a candidate in at
// each, to show that neither is lost, added too early or given a session of its own.
TEST_F(SignalingCallTest, CandidatesArrivingWhileTheOfferIsHandledReachItsPeerConnection) {
    connectEngine();
    TestPeer peer(*server, peerId);
    ASSERT_TRUE(peer.registered());
    const QString self = engine->selfId();
    const QString sessionId = peerId + QStringLiteral("-") + self;

    // One candidate while the capture is pending, one while the remote description is being set.
    media.hold(QStringLiteral("getUserMedia"));
    // Both holds are set before the offer goes out; set later, the handling could already have run
    // past them.
    media.hold(QStringLiteral("setRemoteDescription"));
    peer.send(QStringLiteral("offer"), offer(self, peerId, sessionId));
    ASSERT_TRUE(QTest::qWaitFor([&] { return media.waiting(QStringLiteral("getUserMedia")) == 1; }, 20000));
    peer.send(QStringLiteral("candidate"), candidate(self, peerId, sessionId, "candidate:1"));
    // Sending does not prove arrival. The log line does, so the capture is released only after the
    // engine has received the candidate.
    ASSERT_TRUE(QTest::qWaitFor([&] { return logLines.filter("candidate:1").size() == 1; }, 20000));
    media.release(QStringLiteral("getUserMedia"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return media.waiting(QStringLiteral("setRemoteDescription")) == 1; }, 20000));
    peer.send(QStringLiteral("candidate"), candidate(self, peerId, sessionId, "candidate:2"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return logLines.filter("candidate:2").size() == 1; }, 20000));
    // The peer connection exists by now, yet its remote description is still being set, so both
    // candidates have to wait.
    EXPECT_TRUE(media.callsStartingWith(QStringLiteral("pc1.addIceCandidate")).isEmpty());
    media.release(QStringLiteral("setRemoteDescription"));

    ASSERT_TRUE(waitForEvent(QStringLiteral("CallState.CallStateRinging ") + sessionId));
    // Both go in once each, in the order they arrived, although they came during different steps.
    EXPECT_EQ(media.callsStartingWith(QStringLiteral("pc1.addIceCandidate")),
              (QStringList{"pc1.addIceCandidate candidate:1", "pc1.addIceCandidate candidate:2"}));
    EXPECT_EQ(engine->sessions().size(), 1u);

    // Later candidates go straight to the peer connection.
    peer.send(QStringLiteral("candidate"), candidate(self, peerId, sessionId, "candidate:3"));
    ASSERT_TRUE(waitForCall(QStringLiteral("pc1.addIceCandidate candidate:3")));
}

// An offer whose media is "data" still rings, but must not touch camera or microphone.
TEST_F(SignalingCallTest, DataOfferCapturesNothingAndListensForNoStream) {
    connectEngine();
    TestPeer peer(*server, peerId);
    ASSERT_TRUE(peer.registered());
    const QString sessionId = peerId + QStringLiteral("-") + engine->selfId();
    peer.send(QStringLiteral("offer"), offer(engine->selfId(), peerId, sessionId, QStringLiteral("data")));
    ASSERT_TRUE(waitForEvent(QStringLiteral("CallState.CallStateRinging ") + sessionId));
    EXPECT_TRUE(media.callsStartingWith(QStringLiteral("getUserMedia")).isEmpty());
    EXPECT_TRUE(media.callsStartingWith(QStringLiteral("pc1.addStream")).isEmpty());
    auto& pc = *media.peerConnections.at(0);
    // The stream hook stays empty while the three others are set, so a data call can still
    // exchange candidates and receive its channel.
    EXPECT_FALSE(pc.onaddstream);
    EXPECT_TRUE(pc.onicecandidate && pc.onremovestream && pc.ondatachannel);
}

TEST_F(SignalingCallTest, LocalByeClosesTheSessionAndThenForgetsIt) {
    connectEngine();
    TestPeer peer(*server, peerId);
    ASSERT_TRUE(peer.registered());
    const QString self = engine->selfId();
    const QString sessionId = peerId + QStringLiteral("-") + self;
    peer.send(QStringLiteral("offer"), offer(self, peerId, sessionId));
    ASSERT_TRUE(waitForEvent(QStringLiteral("CallState.CallStateRinging ") + sessionId));
    // Drops the calls made while the call was set up, so that the exact list compared below holds
    // just the teardown.
    media.calls.clear();

    engine->bye(sessionId);
    const Json bye = peer.waitFor(QStringLiteral("bye"));
    ASSERT_FALSE(bye.is_null());
    // The whole message is compared, so an added key or a changed order fails too.
    EXPECT_EQ(bye.dump(),
              QStringLiteral(R"({"session_id":"%1","from":"%2"})").arg(sessionId, self).toStdString());
    // Closing the connection is the last step of the teardown, so once it is seen the full list
    // can be compared.
    ASSERT_TRUE(waitForCall(QStringLiteral("pc1.close")));
    EXPECT_EQ(media.calls,
              (QStringList{"stream1.audio.stop", "stream1.video.stop", "stream1.dispose", "pc1.close"}));
    EXPECT_EQ(engine->localStream(), nullptr);
    // Once closed, the session is gone: a hung-up call does not stay in the engine all day.
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->sessions().empty(); }, 20000));
    // The owner asked for this hang-up, so it is not reported back; CallStateBye is kept for calls
    // ended from the other side.
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("CallState.CallStateBye")).isEmpty());

    // The peer's own "bye" afterwards finds nothing left to end.
    Json peerBye = Json::object();
    peerBye["session_id"] = sessionId.toStdString();
    peerBye["from"] = peerId.toStdString(); // the server relays nothing without it
    peer.send(QStringLiteral("bye"), peerBye);
    // The log line shows that the engine has received the peer's message, without which the checks
    // below could pass too early.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return logLines.contains(QStringLiteral("bye: ") + sessionId); }, 20000));
    // An absence cannot be waited for, so this gives a wrong late report a short time to show up.
    QTest::qWait(50);
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("CallState.CallStateBye")).isEmpty());
    EXPECT_EQ(media.calls.count(QStringLiteral("pc1.close")), 1);

    // "bye" for a session that no longer exists is still sent.
    engine->bye(QStringLiteral("gone-session"));
    EXPECT_EQ(events.last(), QStringLiteral("send bye"));
}

// With four sessions stored, peer A leaves. Both of its calls must close, but just the later one
// in stored order is reported, and the sessions of B must stay until B itself leaves.
TEST_F(SignalingCallTest, LeaveClosesAndReportsOnlyTheLastMatchingSession) {
    connectEngine();
    const QString self = engine->selfId();
    TestPeer a(*server, QStringLiteral("999001"));
    TestPeer b(*server, QStringLiteral("999002"));
    ASSERT_TRUE(a.registered() && b.registered());

    // Stored in this order: <self>-A, A-<self>, B (no "-"), B0 (no "-").
    finish(engine->invite(a.id));
    a.send(QStringLiteral("offer"), offer(self, a.id, a.id + "-" + self));
    ASSERT_TRUE(waitForEvent("CallState.CallStateRinging " + a.id + "-" + self));
    // The server relays no session id without "-": these two reach the engine directly.
    for (const QString& id : {b.id, b.id + "0"}) {
        // Builds the type and data envelope by hand and passes it in already parsed. The second
        // id, "9990020", begins with the first, "999002", which matters for the last check of the
        // test.
        Json message = Json::object();
        message["type"] = "offer";
        message["data"] = offer(self, b.id, id);
        finish(engine->onMessage(message));
        ASSERT_TRUE(waitForEvent("CallState.CallStateRinging " + id));
    }
    ASSERT_EQ(engine->sessions().size(), 4u);
    // The sessions are fetched and held now, because the engine forgets them on leaving while
    // their ids and connections are still needed below.
    const SessionPtr invited = engine->sessions().find(self + "-" + a.id);
    const SessionPtr offered = engine->sessions().find(a.id + "-" + self);
    // The cast is unchecked; it holds because this engine runs on the fake media engine, which
    // creates these connections.
    auto* invitedPc = static_cast<fakes::FakePeerConnection*>(invited->peerConnection.get());
    auto* offeredPc = static_cast<fakes::FakePeerConnection*>(offered->peerConnection.get());

    // Read before the peer leaves, since the closing lets go of the capture. Several calls have
    // captured by now, so the name is asked for, not assumed to be stream1.
    const QString currentStream = engine->localStream()->id();
    a.disconnectFromServer();
    ASSERT_TRUE(waitForEvent("CallState.CallStateBye " + offered->sessionId));
    EXPECT_EQ(eventsStartingWith(QStringLiteral("CallState.CallStateBye")).size(), 1);
    // The closing starts (the local capture is let go first) before the report.
    const int stopped = indexOf("media " + currentStream + ".audio.stop");
    ASSERT_GE(stopped, 0) << events.join('\n').toStdString();
    EXPECT_LT(stopped, indexOf("CallState.CallStateBye " + offered->sessionId));
    // Both of the departed peer's calls are closed, though only one is reported.
    ASSERT_TRUE(QTest::qWaitFor([&] { return offeredPc->closed && invitedPc->closed; }, 20000));
    // The two remaining sessions keep their stored order after the removals.
    ASSERT_EQ(engine->sessions().size(), 2u);
    EXPECT_EQ(engine->sessions().entries()[0].first, b.id);
    EXPECT_EQ(engine->sessions().entries()[1].first, b.id + "0");

    // A client without sessions leaving changes nothing.
    {
        TestPeer c(*server, QStringLiteral("999003"));
        ASSERT_TRUE(c.registered());
        c.disconnectFromServer();
    }
    // An ignored "leave" produces no event, so the raw log text is the sign that it has arrived
    // and the session count can be checked.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return logLines.filter(R"("leave","data":"999003")").size() == 1; }, 20000));
    EXPECT_EQ(engine->sessions().size(), 2u);

    // An id without "-" matches only the whole id.
    b.disconnectFromServer();
    ASSERT_TRUE(waitForEvent("CallState.CallStateBye " + b.id));
    // "9990020" starts with the id that left, yet stays: without a "-" there is no part to
    // compare, and a shared beginning is not a match.
    ASSERT_EQ(engine->sessions().size(), 1u);
    EXPECT_TRUE(engine->sessions().contains(b.id + "0"));
}

// The fixture records requested delays here instead of waiting, so the test can look at the moment
// between report and sending, then run the delays itself.
TEST_F(SignalingCallTest, LocalCandidatesGoOutOneSecondLaterInReportOrder) {
    connectEngine();
    TestPeer peer(*server, peerId);
    ASSERT_TRUE(peer.registered());
    finish(engine->invite(peerId));
    const QString sessionId = engine->selfId() + "-" + peerId;
    auto& pc = *media.peerConnections.at(0);

    pc.emitIceCandidate({QStringLiteral("candidate:a"), QStringLiteral("0"), 0});
    pc.emitIceCandidate({QStringLiteral("candidate:b"), std::nullopt, std::nullopt});
    pc.emitIceCandidate({QStringLiteral("candidate:c"), QStringLiteral("1"), 1});
    // Each candidate asks for its own delay of 1000 ms; they are not merged into one or added up.
    EXPECT_EQ(scheduledDelays, (std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000))));
    EXPECT_TRUE(logLines.filter(R"("type":"candidate")").isEmpty());

    runScheduledDelays();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return peer.receivedOfType(QStringLiteral("candidate")).size() == 3; }, 20000));
    const auto sent = peer.receivedOfType(QStringLiteral("candidate"));
    // Pins the exact text on the wire, including the key order, with the line index as a number
    // and the mid as a string.
    EXPECT_EQ(sent[0].dump(),
              QStringLiteral(R"({"to":"%1","from":"%2","candidate":{"sdpMLineIndex":0,"sdpMid":"0",)"
                             R"("candidate":"candidate:a"},"session_id":"%3"})")
                  .arg(peerId, engine->selfId(), sessionId)
                  .toStdString());
    // Missing values are sent as explicit nulls, not left out, so the candidate object has the
    // same three keys in both cases.
    EXPECT_EQ(sent[1]["candidate"].dump(),
              R"({"sdpMLineIndex":null,"sdpMid":null,"candidate":"candidate:b"})");
    EXPECT_EQ(text(sent[2]["candidate"]["candidate"]), QStringLiteral("candidate:c"));
}

TEST_F(SignalingCallTest, TheRealCandidateDelayWaitsASecondAndNeverOutlivesTheEngine) {
    // Uses real delays, so the engine is made and connected by hand here. The first peer list is
    // the sign that it has registered.
    makeEngine(/*manualDelays=*/false);
    diagnostics::startWithoutWaiting(engine->connect(), QStringLiteral("test connect"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !peerListEvents.empty(); }, 20000));
    TestPeer peer(*server, peerId);
    ASSERT_TRUE(peer.registered());
    finish(engine->invite(peerId));
    auto& pc = *media.peerConnections.at(0);

    QElapsedTimer sinceReport;
    // Started before the candidate is reported, so the measured time covers the whole delay and
    // cannot come out too short.
    sinceReport.start();
    pc.emitIceCandidate({QStringLiteral("candidate:timed"), QStringLiteral("0"), 0});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !logLines.filter("candidate:timed").isEmpty(); }, 20000));
    // The limit lies 10 ms under the second to leave room for rounding in timers and clocks.
    EXPECT_GE(sinceReport.elapsed(), 990); // a lower bound only: the delay must not be cut short

    // A candidate whose delay is still running when the engine goes is never sent.
    pc.emitIceCandidate({QStringLiteral("candidate:late"), QStringLiteral("0"), 0});
    engine.reset();
    // Longer than the 1000 ms delay, so a timer that had survived the engine would have fired by
    // now and left its line in the log.
    QTest::qWait(1300);
    EXPECT_TRUE(logLines.filter("candidate:late").isEmpty());
}

TEST_F(SignalingCallTest, RegistersAsTheApplicationsOwnClientAndPairsWithoutLoggingEitherSecret) {
    connectEngine();
    const QString secret = QStringLiteral("pairing-secret-of-this-panel-0123456789");
    // Set after connecting, so the secret travels in a "pairing" message of its own; set before,
    // as in the next test, it goes out within "new".
    engine->setPairingSecret(secret);
    TestPeer phone(*server, peerId, {{"pairing", secret.toStdString()}});
    ASSERT_TRUE(phone.registered());
    // Lists sent before both sides are recognised lack one of the flags, so the predicate skips
    // them. A missing key counts as false through the default given to value.
    const Json peers = phone.waitFor(QStringLiteral("peers"), [](const Json& list) {
        return list.size() == 2 && list[0].value("pc", false) && list[1].value("paired", false);
    });
    EXPECT_FALSE(peers.is_null()) << "the server did not take the engine for the application's client, or "
                                     "the phone for paired";
    // The message must still be logged, with the secret replaced; otherwise the search below would
    // also pass if nothing were logged at all.
    ASSERT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("send: pairing")) &&
               line.contains(QStringLiteral(R"({"type":"pairing","data":{"secret":"<not logged>"}})"));
    })) << logLines.join('\n').toStdString();
    // Goes through the whole log, connection and registration included, for both the application's
    // key and the pairing secret.
    for (const QString& line : logLines) {
        EXPECT_FALSE(line.contains(QLatin1String(TestServer::applicationKey))) << line.toStdString();
        EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
}

// After a server restart the phone page may register again before the application: the engine's very first
// peer list must already mark it paired, or the call screen could invite a stranger listed before it.
TEST_F(SignalingCallTest, FirstPeerListMarksAPhonePairedBeforeTheEngineRegistered) {
    const QString secret = QStringLiteral("pairing-secret-of-this-panel-0123456789");
    // Makes the engine without connecting it, so that the stranger and then the phone register
    // first and take places 0 and 1, leaving place 2 to the engine.
    makeEngine();
    TestPeer stranger(*server, QStringLiteral("999002"));
    TestPeer phone(*server, peerId, {{"pairing", secret.toStdString()}});
    ASSERT_TRUE(stranger.registered() && phone.registered());
    // Must come before connect, so that the secret is already known when "new" is written.
    engine->setPairingSecret(secret);
    diagnostics::startWithoutWaiting(engine->connect(), QStringLiteral("test connect"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !peerListEvents.empty(); }, 20000));

    // front() is the very first list received. A later one could carry the mark even if the first
    // did not, and would prove nothing.
    const Json& first = peerListEvents.front()["peers"];
    ASSERT_EQ(first.size(), 3u) << first.dump();
    EXPECT_EQ(text(first[1]["id"]), peerId);
    EXPECT_TRUE(first[1].value("paired", false)) << first.dump();
    // The stranger stands ahead of the phone and must stay unmarked, so that choosing the paired
    // entry does not pick whoever is listed first.
    EXPECT_FALSE(first[0].value("paired", false)) << first.dump();
    // Told in "new", never in the log.
    ASSERT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("send: new")) &&
               line.contains(QStringLiteral(R"("pairing":"<not logged>")"));
    })) << logLines.join('\n').toStdString();
    for (const QString& line : logLines)
        EXPECT_FALSE(line.contains(secret)) << line.toStdString();
}

// The message holds a raw line break directly before a key that looks like the start of a log
// line, so an unescaped copy in the log would look like an entry of its own.
TEST_F(SignalingCallTest, ReceivedTextIsLoggedOnOneLineWhateverItHolds) {
    connectEngine();
    TestPeer peer(*server, peerId);
    ASSERT_TRUE(peer.registered());
    // JSON allows line breaks between tokens, so a relayed message can carry them.
    peer.sendText(
        QStringLiteral("{\"type\":\"candidate\",\r\n\"[server] forged\":1,\"data\":{\"to\":\"%1\","
                       "\"from\":\"%2\",\"session_id\":\"%2-%1\",\"candidate\":{\"candidate\":\"c\","
                       "\"sdpMid\":\"0\",\"sdpMLineIndex\":0}}}")
            .arg(engine->selfId(), peerId));
    // Waits until the odd key shows up in the log; without that, the loop below could pass on a
    // log that does not contain the message yet.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::any_of(logLines.begin(), logLines.end(),
                               [](const QString& line) { return line.contains("[server] forged"); });
        },
        20000));
    for (const QString& line : logLines) {
        // Checks both characters, since either one alone can start a new line in some viewers.
        EXPECT_FALSE(line.contains('\n') || line.contains('\r')) << line.toStdString();
        // The key may appear, but only inside the entry for received text, so its origin stays
        // visible.
        if (line.contains("[server] forged"))
            EXPECT_TRUE(line.startsWith("Received data: ")) << line.toStdString();
    }
}
