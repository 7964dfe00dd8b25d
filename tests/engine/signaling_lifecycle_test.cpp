// The engine's edges: close, reconnect with TURN credentials, a PC without camera, failing peer
// connections, messages of the wrong form, and the local microphone and camera.

#include "engine/engine_fixture.h"

#include "platform/diagnostics/async_report.h"
#include "view/src/utils/websocket.h"

#include <QCoro/QCoroTask>
#include <QTest>

using Json = nlohmann::ordered_json;

namespace {
// Session ids in these tests join the inviter's id and the invited id: an offer from this peer
// gets "999001-<self>", an invite to it "<self>-999001".
const QString peerId = QStringLiteral("999001");

// Conversion throws when the value is not a JSON string, null included, so a credential field of
// the wrong type fails the test instead of comparing as an empty text.
QString text(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}
} // namespace

class SignalingLifecycleTest : public EngineFixture {};

// Builds up two live sessions, a data channel and a half-finished invite, closes the engine, and
// then plays in what arrives too late. The checks after close() are about absence: no session, no
// state change, no message to the peer.
TEST_F(SignalingLifecycleTest, CloseReleasesEverythingSilentlyAndIgnoresWhatComesLate) {
    connectEngine();
    TestPeer peer(*server, peerId);
    ASSERT_TRUE(peer.registered());
    const QString self = engine->selfId();
    // The invite finishes before the peer's offer is sent, so the outgoing connection is at index
    // 0 and the incoming one at index 1.
    finish(engine->invite(peerId));
    peer.send(QStringLiteral("offer"), offer(self, peerId, peerId + "-" + self));
    ASSERT_TRUE(waitForEvent("CallState.CallStateRinging " + peerId + "-" + self));
    auto& first = *media.peerConnections.at(0);
    auto& second = *media.peerConnections.at(1);
    // Hands the channel to the engine through the hook of the first connection; further down it
    // has to be closed along with that connection.
    first.emitDataChannel(media.makeDataChannel());

    // An invite still waiting for its peer connection when the engine closes.
    media.hold(QStringLiteral("createPeerConnection"));
    // Started without waiting, because this invite cannot finish while createPeerConnection is
    // held.
    diagnostics::startWithoutWaiting(engine->invite(QStringLiteral("999002")), QStringLiteral("test invite"));
    // close() must meet the invite exactly here: its capture is done, its connection not yet made.
    // Closing before this point would test a different path.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return media.waiting(QStringLiteral("createPeerConnection")) == 1; }, 20000));

    // Taken before close(), since localStream() is null afterwards; the test's own pointer keeps
    // the stream readable for the checks on disposal and on its tracks.
    const auto stream = std::static_pointer_cast<fakes::FakeMediaStream>(engine->localStream());
    // Three captures have happened: stream1 for the invite, stream2 for the incoming offer,
    // stream3 for the waiting invite. localStream() is the latest of them.
    ASSERT_EQ(stream->id(), QStringLiteral("stream3")); // the waiting invite's capture
    // From here on the list holds only what close() and the late input cause, so the checks at the
    // end can demand that no event of a kind is there.
    events.clear();
    finish(engine->close());
    EXPECT_TRUE(engine->sessions().empty());
    EXPECT_EQ(engine->localStream(), nullptr);
    EXPECT_TRUE(stream->disposed());
    for (const auto& track : stream->getTracks())
        EXPECT_TRUE(static_cast<fakes::FakeMediaStreamTrack&>(*track).stopped());
    // Waited for instead of checked at once: the connections and the channel may still be closing
    // when close() itself has finished.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return first.closed && second.closed && media.dataChannels[0]->closed(); }, 20000));

    // Lets the parked invite go on after the close. It still receives a third connection, which
    // the engine has to close again without making a session for it.
    media.release(QStringLiteral("createPeerConnection"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return media.peerConnections.size() == 3 && media.peerConnections[2]->closed; }, 20000));
    EXPECT_TRUE(engine->sessions().empty());

    // Late hooks and late messages change nothing.
    first.emitIceCandidate({QStringLiteral("candidate:late"), QStringLiteral("0"), 0});
    // The emit functions call a hook only if one is set, so this holds both for an engine that has
    // removed its hooks and for one that ignores the call.
    first.emitAddStream(media.makeRemoteStream());
    runScheduledDelays();
    peer.send(QStringLiteral("offer"), offer(self, peerId, peerId + "-again"));
    // Nothing can be waited for when nothing should happen, so a fixed time gives the late offer
    // its chance to come through the server.
    QTest::qWait(300);
    EXPECT_TRUE(engine->sessions().empty());
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("send")).isEmpty()) << events.join('\n').toStdString();
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("CallState.")).isEmpty());
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("added")).isEmpty());
    // Covers the peer's whole history: the sessions ended without a "bye" to the other side.
    EXPECT_TRUE(peer.receivedOfType(QStringLiteral("bye")).empty());
    EXPECT_TRUE(asyncErrors.isEmpty()) << asyncErrors.join('\n').toStdString();
}

class SignalingWithTurnTest : public EngineFixture {
  protected:
    // Offers two URIs that differ in port and transport, so the test can tell that only the first
    // one ends up in the ICE configuration.
    QProcessEnvironment serverEnvironment() const override {
        QProcessEnvironment environment;
        environment.insert(
            QStringLiteral("KAVELO_TURN_URIS"),
            QStringLiteral("turn:127.0.0.1:3478?transport=udp,turn:127.0.0.1:3479?transport=tcp"));
        environment.insert(QStringLiteral("KAVELO_TURN_SECRET"), QStringLiteral("engine-test-secret"));
        return environment;
    }
};

TEST_F(SignalingWithTurnTest, TurnEntryFromTheFirstCredentialAndNoSecondRequestOnReconnect) {
    connectEngine();
    ASSERT_TRUE(engine->turnCredential().has_value());
    const Json credential = *engine->turnCredential();
    const QString password = text(credential["password"]);
    // An empty password would be contained in all log lines and make the search at the end of the
    // test meaningless.
    ASSERT_FALSE(password.isEmpty());
    const Json entry = engine->iceServers()["iceServers"][0];
    EXPECT_EQ(engine->iceServers()["iceServers"].size(), 1u);
    EXPECT_EQ(text(entry["urls"]), QStringLiteral("turn:127.0.0.1:3478?transport=udp"));
    EXPECT_EQ(entry["username"], credential["username"]);
    EXPECT_EQ(text(entry["credential"]), password);

    SimpleWebSocket* firstSocket = engine->socket();
    // The log lines are counted instead of cleared: one response after the first connect, and
    // still one after the reconnect, means that the credential was reused.
    const int requests = logLines.filter(QStringLiteral("getTurnCredential:response")).size();
    EXPECT_EQ(requests, 1);
    peerListEvents.clear();
    // Removes the ConnectionOpen of the first connection; otherwise the wait below would be
    // satisfied at once by the old event.
    events.clear();
    diagnostics::startWithoutWaiting(engine->connect(), QStringLiteral("test reconnect"));
    // No event loop has run since connect() was started, so the new socket has to be in place
    // before connect() first suspends.
    EXPECT_NE(engine->socket(), firstSocket);
    ASSERT_TRUE(waitForEvent(QStringLiteral("SignalingState.ConnectionOpen")));
    EXPECT_EQ(logLines.filter(QStringLiteral("getTurnCredential:response")).size(), requests);

    // Peer connections get the TURN entry; no log line ever shows its password.
    TestPeer peer(*server, peerId);
    ASSERT_TRUE(peer.registered());
    finish(engine->invite(peerId));
    // Compares the configuration handed to the media engine with the engine's own list, so the
    // credential must reach the connection unchanged.
    EXPECT_EQ(media.peerConnections.at(0)->configuration["iceServers"], engine->iceServers()["iceServers"]);
    EXPECT_EQ(logLines.filter(QStringLiteral("iceServers: ")).size(), 1);
    EXPECT_TRUE(logLines.filter(password).isEmpty()) << logLines.filter(password).join('\n').toStdString();
}

TEST_F(SignalingLifecycleTest, WithoutCameraTheCallGoesOnReceiveOnly) {
    // Makes getUserMedia throw for both calls below; the engine is expected to log this and go on
    // without a local stream.
    media.failCapture = true;
    connectEngine();
    TestPeer peer(*server, peerId);
    ASSERT_TRUE(peer.registered());
    const QString self = engine->selfId();

    // Outgoing: the offer still goes out, and the peer's stream still reaches the owner.
    finish(engine->invite(peerId));
    const QString outgoing = self + "-" + peerId;
    ASSERT_TRUE(engine->sessions().contains(outgoing));
    // waitFor gives null on timeout, so a non-null result proves that the offer came through the
    // server.
    ASSERT_FALSE(peer.waitFor(QStringLiteral("offer")).is_null());
    EXPECT_EQ(eventsStartingWith(QStringLiteral("CallState.")),
              (QStringList{"CallState.CallStateNew " + outgoing, "CallState.CallStateInvite " + outgoing}));
    EXPECT_EQ(logLines.filter(QStringLiteral("createStream failed")).size(), 1);
    EXPECT_EQ(engine->localStream(), nullptr);
    EXPECT_TRUE(media.callsStartingWith(QStringLiteral("pc1.addStream")).isEmpty());
    // The hook runs inside this call, which is why the event can be checked on the next line
    // without waiting.
    media.peerConnections.at(0)->emitAddStream(media.makeRemoteStream());
    EXPECT_TRUE(events.contains("added " + outgoing + " remote1"));

    // Incoming: rings, and the answer goes out when accepted.
    const QString incoming = peerId + "-" + self;
    peer.send(QStringLiteral("offer"), offer(self, peerId, incoming));
    ASSERT_TRUE(waitForEvent("CallState.CallStateRinging " + incoming));
    engine->accept(incoming);
    ASSERT_FALSE(peer.waitFor(QStringLiteral("answer")).is_null());
    EXPECT_TRUE(asyncErrors.isEmpty()) << asyncErrors.join('\n').toStdString();
}

TEST_F(SignalingLifecycleTest, AFailingPeerConnectionEndsTheCallAttemptWithoutTrace) {
    connectEngine();
    TestPeer peer(*server, peerId);
    ASSERT_TRUE(peer.registered());
    // Set only now, so that the failure hits the creation of the connection and not the setup
    // before it.
    media.failPeerConnection = true;

    // An invite that fails passes the MediaError on to its caller. The incoming offer further down
    // has no such caller, so there the same failure has to show up in asyncErrors.
    const std::exception_ptr failure = finish(engine->invite(peerId), /*failureExpected=*/true);
    EXPECT_THROW(std::rethrow_exception(failure), media::MediaError);
    EXPECT_TRUE(engine->sessions().empty());
    // The capture comes before the connection, so stream1 already exists when the connection
    // fails.
    ASSERT_NE(engine->localStream(), nullptr); // the capture stays
    EXPECT_EQ(engine->localStream()->id(), QStringLiteral("stream1"));

    peer.send(QStringLiteral("offer"), offer(engine->selfId(), peerId, peerId + "-" + engine->selfId()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !asyncErrors.isEmpty(); }, 20000));
    EXPECT_TRUE(asyncErrors.first().contains(QStringLiteral("fake peer connection failure")));
    // Leaves time for a wrongly reported state or a wrongly sent offer to appear before the checks
    // that there is none.
    QTest::qWait(100);
    EXPECT_TRUE(engine->sessions().empty());
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("CallState.")).isEmpty());
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("send offer")).isEmpty());
    EXPECT_TRUE(peer.receivedOfType(QStringLiteral("offer")).empty());

    // A failing offer creation is only logged: nothing is sent.
    media.failPeerConnection = false;
    // Nobody is registered under this id; the test needs only the connection that the invite
    // creates.
    diagnostics::startWithoutWaiting(engine->invite(QStringLiteral("999002")), QStringLiteral("test invite"));
    // The size is 1 and not 3 because the two failed attempts threw before their connection was
    // added to the list.
    ASSERT_TRUE(QTest::qWaitFor([&] { return media.peerConnections.size() == 1; }, 20000));
    // The flag belongs to the connection and can be set only once that exists; createOffer reads
    // it after its own event-loop turn.
    media.peerConnections[0]->failCreateOffer = true;
    // contains() compares whole entries, so the log line has to be the bare exception text.
    ASSERT_TRUE(QTest::qWaitFor([&] { return logLines.contains(QStringLiteral("fake createOffer failure")); },
                                20000));
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("send offer")).isEmpty());
}

// Each message goes straight to onMessage on an engine without connection; a message of the
// wrong form ends its handling with a log line and leaves no trace.
TEST_F(SignalingLifecycleTest, MessagesOfTheWrongFormAreDroppedWhereTheyFail) {
    struct Case {
        const char* message;
        bool dropped;         // a "Dropped" log line
        std::size_t sessions; // sessions afterwards
        QStringList events;   // events reported (media calls excluded)
        bool capture = false; // getUserMedia was called
    };
    // Two outcomes without a session must be told apart: a known type with unreadable data logs
    // "Dropped", while an unknown type such as "Offer" or "error", or none, is passed over without
    // it. For sdpMLineIndex the integer 0 is accepted, but 0.0 and "0" are dropped. That
    // well-formed candidate for an unknown session leaves one session and no event, as it may come
    // ahead of its offer.
    const Case cases[] = {
        {R"({"type":"peers","data":{"id":"1"}})", true, 0, {}},
        {R"({"type":"peers","data":[]})", false, 0, {"peers"}},
        {R"({"type":"offer","data":{"from":1,"media":"video","session_id":"s","description":{}}})",
         true,
         0,
         {}},
        {R"({"type":"offer","data":{"from":"p","session_id":"s","description":{}}})", true, 0, {}},
        {R"({"type":"offer","data":{"from":"p","media":"video","session_id":null}})", true, 0, {}},
        // A bad description is read after the session is made: nothing of it stays, nothing is reported.
        {R"({"type":"offer","data":{"from":"p","media":"data","session_id":"s","description":"x"}})",
         true,
         0,
         {}},
        {R"({"type":"offer","data":{"from":"p","media":"video","session_id":"s","description":{"sdp":1}}})",
         true,
         0,
         {"local stream1"},
         true},
        {R"({"type":"answer","data":{"session_id":"nobody","description":{"sdp":"v=0","type":"answer"}}})",
         false,
         0,
         {}},
        {R"({"type":"candidate","data":{"from":"p","session_id":"s","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0.0}}})",
         true,
         0,
         {}},
        {R"({"type":"candidate","data":{"from":"p","session_id":"s","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":"0"}}})",
         true,
         0,
         {}},
        {R"({"type":"candidate","data":{"from":"p","session_id":"s","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0}}})",
         false,
         1,
         {}},
        {R"({"type":"candidate","data":{"session_id":"s","candidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":null}}})",
         true,
         0,
         {}},
        {R"({"type":"candidate","data":{"from":"p","session_id":"s","candidate":"c"}})", true, 0, {}},
        {R"({"type":"leave","data":{"id":"p"}})", true, 0, {}},
        {R"({"type":"bye","data":{"session_id":7}})", true, 0, {}},
        {R"({"type":"Offer","data":{"from":"p","media":"video","session_id":"s","description":{}}})",
         false,
         0,
         {}},
        {R"({"type":"error","data":"boom"})", false, 0, {}},
        {R"({"data":{}})", false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh engine for each case, as many rows share the session id "s" and the session
        // count must not include the row before.
        makeEngine();
        events.clear();
        logLines.clear();
        media.calls.clear();
        finish(engine->onMessage(Json::parse(c.message)));
        QTest::qWait(20); // let started work run
        EXPECT_EQ(!logLines.filter(QStringLiteral("Dropped")).isEmpty(), c.dropped)
            << logLines.join('\n').toStdString();
        EXPECT_EQ(engine->sessions().size(), c.sessions);
        QStringList reported = events;
        // The event list also carries the media calls; taking them out leaves the reports to the
        // owner, while the capture is checked separately through media.calls.
        reported.erase(std::remove_if(reported.begin(), reported.end(),
                                      [](const QString& e) { return e.startsWith(QLatin1String("media ")); }),
                       reported.end());
        EXPECT_EQ(reported, c.events);
        EXPECT_EQ(media.calls.contains(QStringLiteral("getUserMedia")), c.capture);
        EXPECT_TRUE(asyncErrors.isEmpty()) << asyncErrors.join('\n').toStdString();
    }

    // The empty peer list still reaches the owner, with the self id.
    makeEngine();
    peerListEvents.clear();
    finish(engine->onMessage(Json::parse(R"({"type":"peers","data":[]})")));
    ASSERT_EQ(peerListEvents.size(), 1u);
    // Compares the exact text, so the order of members counts as well: ordered_json keeps
    // insertion order, with "self" first.
    EXPECT_EQ(peerListEvents[0].dump(),
              QStringLiteral(R"({"self":"%1","peers":[]})").arg(engine->selfId()).toStdString());

    logLines.clear();
    finish(engine->onMessage(Json::parse(R"({"type":"keepalive","data":{}})")));
    EXPECT_EQ(logLines, QStringList{QStringLiteral("keepalive response!")});
}

TEST_F(SignalingLifecycleTest, MuteMicOnlyEverDisablesAndSwitchCameraUsesTheVideoTrack) {
    makeEngine();
    // Without a local stream both calls must do nothing, not even reach the media engine.
    engine->muteMic();
    engine->switchCamera();
    EXPECT_TRUE(media.calls.isEmpty()); // nothing captured yet

    peerListEvents.clear();
    // An incoming video offer given directly to onMessage is the shortest way to a captured
    // stream, with no server involved.
    finish(
        engine->onMessage(Json::parse(R"({"type":"offer","data":{"from":"p","media":"video",)"
                                      R"("session_id":"p-x","description":{"sdp":"v=0","type":"offer"}}})")));
    const auto stream = engine->localStream();
    ASSERT_NE(stream, nullptr);
    media.calls.clear();
    engine->muteMic();
    // A toggle would switch the microphone on again here; instead the second call sets false once
    // more, which gives two equal entries below.
    engine->muteMic();
    EXPECT_FALSE(stream->getAudioTracks()[0]->enabled());
    EXPECT_TRUE(stream->getVideoTracks()[0]->enabled());
    EXPECT_EQ(media.calls, (QStringList{"stream1.audio.enabled=false", "stream1.audio.enabled=false"}));

    // The fake records the call first and throws a turn later, so the test waits for the call and
    // then for the engine's log line.
    media.failSwitchCamera = true;
    engine->switchCamera();
    ASSERT_TRUE(waitForCall(QStringLiteral("switchCamera stream1.video")));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !logLines.filter(QStringLiteral("switchCamera: ")).isEmpty(); }, 20000));
    EXPECT_TRUE(asyncErrors.isEmpty()); // one camera only is no error
}
