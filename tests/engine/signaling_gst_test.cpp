// Two engines, each on the real GStreamer media engine (test capture, loopback ICE), call each
// other through the real signaling server: one invites, the other accepts when it rings, and each
// side's renderer receives the other side's picture.

#include "platform/diagnostics/async_report.h"
#include "platform/media/gst/gst_media_engine.h"
#include "support/test_exit_status.h"
#include "support/test_server.h"
#include "view/src/call_sample/signaling.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

// One side of the call: its media engine, its engine and a renderer bound to the remote stream.
struct Side {
    explicit Side(const TestServer& server) : engine(server.host(), media) {}

    media::gst::GstMediaEngine media;
    Signaling engine;
    std::unique_ptr<media::VideoRenderer> renderer;
    QStringList callStates;
    int peerCount = 0;
    int frames = 0;
    qint64 firstFrameAtMs = -1;
};

void wire(Side& side, const QElapsedTimer& clock, bool acceptsCalls) {
    side.renderer = side.media.createVideoRenderer();
    QObject::connect(side.renderer.get(), &media::VideoRenderer::frameAvailable, [&side, &clock] {
        if (side.frames++ == 0)
            side.firstFrameAtMs = clock.elapsed();
    });
    side.engine.onPeerList = [&side](const nlohmann::ordered_json& event) {
        side.peerCount = static_cast<int>(event["peers"].size());
    };
    side.engine.onCallState = [&side, acceptsCalls](const SessionPtr& session, CallState state) {
        side.callStates << toString(state);
        if (acceptsCalls && state == CallState::CallStateRinging)
            side.engine.accept(session->sessionId);
    };
    side.engine.onRemoteStreamAdded = [&side](const SessionPtr&, const Signaling::StreamPtr& stream) {
        side.renderer->setSrcObject(stream);
    };
}

QCoro::Task<> initialize(media::VideoRenderer& renderer, bool& done) {
    co_await renderer.initialize();
    done = true;
}

// The caller invites, the callee accepts when it rings; frames must reach the callee's renderer,
// and the caller's too unless the callee has no camera. The caller then hangs up.
void runCall(bool calleeWithoutCamera) {
    TestServer server;
    server.applyToEnvironment();
    const QByteArray capture = qgetenv("KAVELO_CAPTURE");
    QElapsedTimer clock;
    clock.start();

    Side caller(server);
    Side callee(server);
    wire(caller, clock, false);
    wire(callee, clock, true);
    if (calleeWithoutCamera) // the callee captures only after the caller's capture has happened
        caller.engine.onLocalStream = [](const Signaling::StreamPtr&) { qputenv("KAVELO_CAPTURE", "none"); };
    for (Side* side : {&caller, &callee}) {
        bool initialized = false;
        diagnostics::startWithoutWaiting(initialize(*side->renderer, initialized),
                                         QStringLiteral("test renderer"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return initialized; }, 20000));
    }

    diagnostics::startWithoutWaiting(callee.engine.connect(), QStringLiteral("test connect"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return callee.peerCount == 1; }, 20000));
    diagnostics::startWithoutWaiting(caller.engine.connect(), QStringLiteral("test connect"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return caller.peerCount == 2; }, 20000));

    const qint64 invitedAtMs = clock.elapsed();
    diagnostics::startWithoutWaiting(caller.engine.invite(callee.engine.selfId()),
                                     QStringLiteral("test invite"));
    const bool framesArrived = QTest::qWaitFor(
        [&] { return callee.frames >= 10 && (calleeWithoutCamera || caller.frames >= 10); }, 30000);
    qputenv("KAVELO_CAPTURE", capture);
    ASSERT_TRUE(framesArrived) << "frames: caller " << caller.frames << ", callee " << callee.frames;

    EXPECT_EQ(caller.callStates, (QStringList{"CallState.CallStateNew", "CallState.CallStateInvite",
                                              "CallState.CallStateConnected"}));
    EXPECT_EQ(callee.callStates, (QStringList{"CallState.CallStateNew", "CallState.CallStateRinging"}));
    EXPECT_EQ(callee.engine.localStream() == nullptr, calleeWithoutCamera);
    for (Side* side : {&caller, &callee}) {
        if (side == &caller && calleeWithoutCamera)
            continue;
        EXPECT_GT(side->renderer->videoWidth(), 0);
        EXPECT_GT(side->renderer->videoHeight(), 0);
        EXPECT_FALSE(side->renderer->latestFrame().isNull());
    }
    std::printf("invite to first frame%s: caller %lld ms, callee %lld ms\n",
                calleeWithoutCamera ? " (callee without camera)" : "",
                static_cast<long long>(caller.firstFrameAtMs < 0 ? -1 : caller.firstFrameAtMs - invitedAtMs),
                static_cast<long long>(callee.firstFrameAtMs - invitedAtMs));

    // The caller hangs up; the server relays the "bye" and the callee's session ends.
    const QString sessionId = caller.engine.selfId() + QStringLiteral("-") + callee.engine.selfId();
    caller.engine.bye(sessionId);
    ASSERT_TRUE(QTest::qWaitFor([&] { return callee.callStates.contains("CallState.CallStateBye"); }, 20000));
    EXPECT_TRUE(callee.engine.sessions().empty());
    // The caller forgets its own hung-up session once it is closed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return caller.engine.sessions().empty(); }, 20000));

    for (Side* side : {&caller, &callee}) {
        side->renderer->setSrcObject(nullptr);
        bool closed = false;
        auto closeAll = [](Side& s, bool& done) -> QCoro::Task<> {
            co_await s.engine.close();
            co_await s.renderer->dispose();
            done = true;
        };
        diagnostics::startWithoutWaiting(closeAll(*side, closed), QStringLiteral("test close"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, 20000));
    }
}

} // namespace

TEST(SignalingOnGStreamer, OneInvitesTheOtherAcceptsAndEachSeesTheOther) {
    runCall(false);
}

// A PC without camera or microphone still shows the peer's picture.
TEST(SignalingOnGStreamer, ACalleeWithoutCameraStillSeesTheCaller) {
    runCall(true);
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("KAVELO_CAPTURE"))
        qputenv("KAVELO_CAPTURE", "test");
    qputenv("KAVELO_ICE_LOOPBACK", "1");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return kavelo::testing::exitStatus(RUN_ALL_TESTS());
}
