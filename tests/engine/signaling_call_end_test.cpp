// Every way a call can end without a clean goodbye: ICE that fails or stays disconnected, a peer
// that leaves while its call is still being prepared, and peers that send candidates without end.

#include "engine/engine_fixture.h"

#include "platform/diagnostics/async_report.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>

using Json = nlohmann::ordered_json;
using media::RTCIceConnectionState;

namespace {

// Data of a "bye" a peer sends: just the session and the sender.
Json byeFor(const QString& sessionId, const QString& from) {
    Json data = Json::object();
    data["session_id"] = sessionId.toStdString();
    data["from"] = from.toStdString();
    return data;
}

} // namespace

class SignalingCallEndTest : public EngineFixture {};

// Each round is a new peer calling the same engine, with ICE states emitted straight on the fake
// connection. Failed must end the call without any delay running; Disconnected must report an
// interruption and end the call only when the grace runs out with the link still down. The
// repeated states check that one change is reported once: two Disconnected give one "interrupted",
// two Failed give one bye.
TEST_F(SignalingCallEndTest, IceThatFailsOrStaysDisconnectedEndsTheCallLikeTheByeOfThePeer) {
    const struct {
        const char* name;
        std::vector<RTCIceConnectionState> states; // reported in this order
        bool runGrace;                             // the 8 s of a disconnection run out afterwards
        const char* logLine;                       // empty: the call goes on
        QStringList linkEvents;                    // what the owner heard of the link, in order
    } cases[] = {
        {"failed",
         {RTCIceConnectionState::Checking, RTCIceConnectionState::Failed},
         false,
         "ice: failed for ",
         {}},
        {"failed twice",
         {RTCIceConnectionState::Failed, RTCIceConnectionState::Failed},
         false,
         "ice: failed for ",
         {}},
        {"disconnected, then failed",
         {RTCIceConnectionState::Disconnected, RTCIceConnectionState::Failed},
         false,
         "ice: failed for ",
         {"interrupted"}},
        {"disconnected for good",
         {RTCIceConnectionState::Connected, RTCIceConnectionState::Disconnected},
         true,
         "ice: disconnected for ",
         {"interrupted"}},
        {"disconnected, then back within the grace",
         {RTCIceConnectionState::Disconnected, RTCIceConnectionState::Connected},
         true,
         "",
         {"interrupted", "back"}},
        {"disconnected twice, back once",
         {RTCIceConnectionState::Disconnected, RTCIceConnectionState::Disconnected,
          RTCIceConnectionState::Completed},
         true,
         "",
         {"interrupted", "back"}},
        {"disconnected, grace not over yet",
         {RTCIceConnectionState::Disconnected},
         false,
         "",
         {"interrupted"}},
    };
    connectEngine();
    const QString self = engine->selfId();
    int round = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Round 1 gives peer 999101. A fresh id per round keeps the session ids apart, so events
        // of one call cannot be taken for those of another.
        const QString peerId = QStringLiteral("99910%1").arg(++round);
        TestPeer peer(*server, peerId);
        ASSERT_TRUE(peer.registered());
        // The caller's id comes first in a session id; here the peer calls.
        const QString sessionId = peerId + "-" + self;
        peer.send(QStringLiteral("offer"), offer(self, peerId, sessionId));
        ASSERT_TRUE(waitForEvent("CallState.CallStateRinging " + sessionId));
        // The connection made last belongs to this call, as it is ringing by now and the earlier
        // rounds are over.
        auto& pc = *media.peerConnections.back();
        // What ringing scheduled and recorded is dropped, so that the first delay and the counts
        // below come from the ICE states alone.
        scheduledDelays.clear();
        scheduledActions.clear();
        logLines.clear();
        events.clear();

        for (const RTCIceConnectionState state : entry.states)
            pc.emitIceConnectionState(state);
        if (entry.runGrace) {
            // Also holds for the case where the link came back: the grace was scheduled at the
            // disconnection, and its action still runs here but must leave the recovered call
            // alone.
            ASSERT_FALSE(scheduledDelays.empty());
            EXPECT_EQ(scheduledDelays.front(), Signaling::iceDisconnectedGrace);
            runScheduledDelays();
        }
        // That something does not happen cannot be waited for, so the event loop gets a short
        // while in which a wrong ending would show.
        QTest::qWait(20);
        QStringList linkEvents;
        // Picks this call's link events and keeps their second word: "link interrupted 999101-x"
        // gives "interrupted".
        for (const QString& event : events.filter(QRegularExpression("^link \\S+ " + sessionId + "$")))
            linkEvents << event.section(u' ', 1, 1);
        EXPECT_EQ(linkEvents, entry.linkEvents);

        const QString bye = "CallState.CallStateBye " + sessionId;
        // An empty logLine marks the cases whose call must survive: no bye, session kept,
        // connection open and no "ice: " line logged.
        if (QString(entry.logLine).isEmpty()) {
            EXPECT_FALSE(events.contains(bye));
            EXPECT_TRUE(engine->sessions().contains(sessionId));
            EXPECT_FALSE(pc.closed);
            EXPECT_TRUE(logLines.filter(QStringLiteral("ice: ")).isEmpty())
                << logLines.join('\n').toStdString();
        } else {
            // Exactly one, also when the failure is reported twice.
            EXPECT_EQ(events.count(bye), 1) << events.join('\n').toStdString();
            EXPECT_TRUE(logLines.contains(entry.logLine + sessionId)) << logLines.join('\n').toStdString();
            EXPECT_FALSE(engine->sessions().contains(sessionId));
            // The session is gone at this point, but the closing of its connection may finish
            // later, so it is waited for.
            ASSERT_TRUE(QTest::qWaitFor([&] { return pc.closed; }, 20000));
        }
        peer.disconnectFromServer(); // ends a call still going, before the next round
        // The next round must start with this session gone; where the call survived, the peer's
        // departure is what ends it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !engine->sessions().contains(sessionId); }, 20000));
    }
    EXPECT_TRUE(asyncErrors.isEmpty()) << asyncErrors.join('\n').toStdString();
}

// A call that never receives media (its answer lost on the way, a failed answer, a peer that never
// sends) ends as a silent peer does: reported disconnected at the deadline, ended after the grace.
// One that has received media by then goes on.
TEST_F(SignalingCallEndTest, ACallWithoutMediaByTheDeadlineEndsAsASilentPeerDoes) {
    // Who makes the offer decides the order of the ids in the session id and the step that starts
    // the deadline: our accept, or the arrival of the peer's answer.
    enum class Start { TheyOfferWeAccept, WeInviteTheyAnswer };
    const struct {
        const char* name;
        Start start;
        bool mediaArrives;
    } cases[] = {
        {"accepted, no media", Start::TheyOfferWeAccept, false},
        {"answered, no media", Start::WeInviteTheyAnswer, false},
        {"accepted, media", Start::TheyOfferWeAccept, true},
        {"answered, media", Start::WeInviteTheyAnswer, true},
    };
    connectEngine();
    const QString self = engine->selfId();
    int round = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const QString peerId = QStringLiteral("99930%1").arg(++round);
        TestPeer peer(*server, peerId);
        ASSERT_TRUE(peer.registered());
        QString sessionId;
        if (entry.start == Start::TheyOfferWeAccept) {
            sessionId = peerId + "-" + self;
            peer.send(QStringLiteral("offer"), offer(self, peerId, sessionId));
            ASSERT_TRUE(waitForEvent("CallState.CallStateRinging " + sessionId));
        } else {
            sessionId = self + "-" + peerId;
            // Run to its end, so that the connection of the invitation exists when it is looked up
            // below.
            finish(engine->invite(peerId));
        }
        auto& pc = *media.peerConnections.back();
        // Set before the deadline action runs, since that is when it makes a difference whether
        // media has come.
        pc.mediaReceived = entry.mediaArrives;
        // Delays from setting the call up are dropped, so the count below sees only those that
        // accepting or the answer scheduled. events is kept; the session id tells the rounds
        // apart.
        scheduledDelays.clear();
        scheduledActions.clear();
        logLines.clear();
        if (entry.start == Start::TheyOfferWeAccept) {
            engine->accept(sessionId);
        } else {
            peer.send(QStringLiteral("answer"), answer(self, peerId, sessionId));
            ASSERT_TRUE(waitForEvent("CallState.CallStateConnected " + sessionId));
        }
        // One deadline per call. After accept nothing is waited for, so accept must have scheduled
        // it by the time it returns.
        ASSERT_EQ(std::count(scheduledDelays.begin(), scheduledDelays.end(), Signaling::firstMediaDeadline),
                  1);

        // Two runs are needed because one run takes only the actions waiting at its start: the
        // deadline action schedules the grace, which is left for the second. A call that has media
        // must outlive both.
        runScheduledDelays(); // the deadline; a silent call is now reported disconnected
        runScheduledDelays(); // the grace of a disconnection
        QTest::qWait(20);

        const QString bye = "CallState.CallStateBye " + sessionId;
        if (entry.mediaArrives) {
            EXPECT_FALSE(events.contains(bye));
            EXPECT_TRUE(engine->sessions().contains(sessionId));
            EXPECT_FALSE(pc.closed);
        } else {
            EXPECT_TRUE(logLines.contains(QStringLiteral("no media from %1 within 10 s").arg(sessionId)))
                << logLines.join('\n').toStdString();
            EXPECT_EQ(events.count(bye), 1) << events.join('\n').toStdString();
            EXPECT_FALSE(engine->sessions().contains(sessionId));
            ASSERT_TRUE(QTest::qWaitFor([&] { return pc.closed; }, 20000));
        }
        peer.disconnectFromServer(); // ends a call still going, before the next round
        ASSERT_TRUE(QTest::qWaitFor([&] { return !engine->sessions().contains(sessionId); }, 20000));
    }
    EXPECT_TRUE(asyncErrors.isEmpty()) << asyncErrors.join('\n').toStdString();
}

// The peer goes away while its call is still being made here (capture, peer connection, remote
// description): nothing of the call stays, what was made is closed, and the owner hears nothing.
TEST_F(SignalingCallEndTest, APeerThatLeavesWhileItsCallIsPreparedLeavesNothingBehind) {
    // TheirOffer prepares an incoming call, OurInvite an outgoing one; both must notice that the
    // peer has gone.
    enum class Start { TheirOffer, OurInvite };
    // Leave drops the peer's connection to the server, so the engine learns of it from there; Bye
    // is a message from the peer about this one session.
    enum class Departure { Leave, Bye };
    const struct {
        const char* name;
        Start start;
        // The media engine call kept unfinished while the peer goes, which fixes the point the
        // preparation has reached.
        const char* heldOperation;
        Departure departure;
    } cases[] = {
        {"offer, leave during capture", Start::TheirOffer, "getUserMedia", Departure::Leave},
        {"offer, leave while the peer connection is made", Start::TheirOffer, "createPeerConnection",
         Departure::Leave},
        {"offer, bye while the remote description is set", Start::TheirOffer, "setRemoteDescription",
         Departure::Bye},
        {"offer, bye during capture", Start::TheirOffer, "getUserMedia", Departure::Bye},
        {"invite, leave while the peer connection is made", Start::OurInvite, "createPeerConnection",
         Departure::Leave},
    };
    int round = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each round closes its engine at the end, so the next needs a new one. The fake media
        // engine is shared by the rounds.
        connectEngine();
        events.clear();
        logLines.clear();
        // Streams and connections of earlier rounds stay in these lists; the sizes mark where this
        // round's begin.
        const std::size_t capturesBefore = media.capturedStreams.size();
        const std::size_t connectionsBefore = media.peerConnections.size();
        const QString self = engine->selfId();
        const QString peerId = QStringLiteral("99920%1").arg(++round);
        TestPeer peer(*server, peerId);
        ASSERT_TRUE(peer.registered());
        const QString held = QString::fromLatin1(entry.heldOperation);
        // Held before the offer or invitation starts, or the preparation could pass this step
        // unnoticed.
        media.hold(held);

        QString sessionId;
        std::shared_ptr<bool> inviteDone = std::make_shared<bool>(false);
        if (entry.start == Start::TheirOffer) {
            sessionId = peerId + "-" + self;
            peer.send(QStringLiteral("offer"), offer(self, peerId, sessionId));
        } else {
            sessionId = self + "-" + peerId;
            // The lambda captures nothing: a coroutine copies its parameters into its frame, while
            // captures would sit in the lambda object, which is gone after this statement although
            // the invitation is still held. The flag is set only if the invitation returns without
            // throwing.
            [](QCoro::Task<> invite, std::shared_ptr<bool> done) -> QCoro::Task<> {
                co_await std::move(invite);
                *done = true;
            }(engine->invite(peerId), inviteDone);
        }
        // Only once the engine waits inside the held call does the peer go, so the departure is
        // sure to fall in the middle of the preparation.
        ASSERT_TRUE(QTest::qWaitFor([&] { return media.waiting(held) == 1; }, 20000));

        if (entry.departure == Departure::Leave)
            peer.disconnectFromServer();
        else
            peer.send(QStringLiteral("bye"), byeFor(sessionId, peerId));
        // The release must come after the engine has noticed the departure. Released earlier, the
        // preparation could finish first and a normal call would be ended instead.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return logLines.contains("cancelled " + sessionId +
                                         ": its peer left "
                                         "while it was being prepared");
            },
            20000))
            << logLines.join('\n').toStdString();
        // The preparation now resumes with a result it no longer needs, such as a captured stream,
        // and has to let go of it.
        media.release(held);

        // Whatever was made for the call is let go.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (std::size_t i = connectionsBefore; i < media.peerConnections.size(); ++i)
                    if (!media.peerConnections[i]->closed)
                        return false;
                for (std::size_t i = capturesBefore; i < media.capturedStreams.size(); ++i)
                    if (!media.capturedStreams[i]->disposed())
                        return false;
                return true;
            },
            20000))
            << media.calls.join('\n').toStdString();
        // The check above also passes when no connection was made. This makes sure there was one
        // to close, except for a hold during capture, where the preparation may stop before making
        // any.
        if (std::string(entry.heldOperation) != "getUserMedia") {
            EXPECT_GT(media.peerConnections.size(), connectionsBefore) << "the call was caught half-made";
        }
        // Gives late callbacks and sends time to show up before their absence is checked.
        QTest::qWait(50);
        EXPECT_TRUE(engine->sessions().empty());
        EXPECT_EQ(engine->localStream(), nullptr);
        EXPECT_TRUE(eventsStartingWith(QStringLiteral("CallState.")).isEmpty())
            << events.join('\n').toStdString();
        EXPECT_TRUE(eventsStartingWith(QStringLiteral("send offer")).isEmpty());
        if (entry.start == Start::OurInvite) {
            // True only if the invitation ran to its end without an exception, so a cancelled
            // invitation is no error to its caller.
            EXPECT_TRUE(*inviteDone) << "the invitation ends quietly";
        }
        EXPECT_TRUE(asyncErrors.isEmpty()) << asyncErrors.join('\n').toStdString();
        finish(engine->close());
    }
}

// A peer (or anyone who can reach the server) sending candidates and never an offer: what the
// engine holds stays bounded, the oldest giving way.
TEST_F(SignalingCallEndTest, CandidatesWithoutOfferAreHeldWithinBounds) {
    // Not connected to the server: the messages below are handed straight to onMessage.
    makeEngine();
    // The number ends up in the candidate text, as in "candidate:4", which shows later which ones
    // were kept and in what order.
    const auto candidateMessage = [](const QString& sessionId, int number) {
        Json message = Json::object();
        message["type"] = "candidate";
        message["data"] = candidate(QStringLiteral("self"), QStringLiteral("p"), sessionId,
                                    QStringLiteral("candidate:%1").arg(number));
        return message;
    };

    // Two more than the limit, so the two oldest, p-s1 and p-s2, must give way and p-s3 becomes
    // the oldest kept. Each one dropped logs a line, hence the count of 2 below.
    const int sessionCount = int(Signaling::maxCandidateOnlySessions) + 2;
    for (int i = 1; i <= sessionCount; ++i)
        finish(engine->onMessage(candidateMessage(QStringLiteral("p-s%1").arg(i), 0)));
    ASSERT_EQ(engine->sessions().size(), Signaling::maxCandidateOnlySessions);
    EXPECT_FALSE(engine->sessions().contains(QStringLiteral("p-s1")));
    EXPECT_FALSE(engine->sessions().contains(QStringLiteral("p-s2")));
    EXPECT_TRUE(engine->sessions().contains(QStringLiteral("p-s3")));
    EXPECT_TRUE(engine->sessions().contains(QStringLiteral("p-s%1").arg(sessionCount)));
    EXPECT_EQ(logLines.filter(QStringLiteral("sessions wait for an offer")).size(), 2);

    // The newest session, which already holds candidate 0 from the loop above.
    const QString flooded = QStringLiteral("p-s%1").arg(sessionCount);
    // With the limit of 64 this sends 1 to 67, making 68 with candidate 0. The oldest four, 0 to
    // 3, are dropped, which leaves 4 to 67.
    const int candidateCount = int(Signaling::maxHeldCandidates) + 3;
    for (int i = 1; i <= candidateCount; ++i)
        finish(engine->onMessage(candidateMessage(flooded, i)));
    const SessionPtr session = engine->sessions().find(flooded);
    ASSERT_EQ(session->pendingCandidates.size(), Signaling::maxHeldCandidates);
    EXPECT_EQ(session->pendingCandidates.front().candidate, QStringLiteral("candidate:4"));
    EXPECT_EQ(session->pendingCandidates.back().candidate,
              QStringLiteral("candidate:%1").arg(candidateCount));
    EXPECT_EQ(logLines.filter(QStringLiteral("held for ") + flooded).size(), 4); // 0 and 1..3

    // The offer still takes up what was held, in order.
    Json offerMessage = Json::object();
    offerMessage["type"] = "offer";
    offerMessage["data"] =
        offer(QStringLiteral("self"), QStringLiteral("p"), flooded, QStringLiteral("data"));
    finish(engine->onMessage(offerMessage));
    // 64 is maxHeldCandidates written out; a change of that limit has to be followed here.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return media.callsStartingWith(QStringLiteral("pc1.addIceCandidate")).size() == 64; }, 20000));
    // The oldest candidate still held is handed over first.
    EXPECT_EQ(media.callsStartingWith(QStringLiteral("pc1.addIceCandidate")).front(),
              QStringLiteral("pc1.addIceCandidate candidate:4"));
    // A session with a peer connection is no candidate-only session: it is never dropped for room.
    for (int i = 1; i <= sessionCount; ++i)
        finish(engine->onMessage(candidateMessage(QStringLiteral("q-s%1").arg(i), 0)));
    // The new sessions are enough to push out any older candidate-only session, so this one would
    // be gone if it still counted as one after its offer.
    EXPECT_TRUE(engine->sessions().contains(flooded));
}
