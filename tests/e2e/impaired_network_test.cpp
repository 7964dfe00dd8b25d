// The mirror over a shop's Wi-Fi: every packet between the browser phone and the call screen
// crosses the impairment relay (tests/support/impairment_relay.h). Lost packets are asked for
// again and come back; a drop-out of a few seconds keeps the call with the last picture marked as
// not live; a long one ends the call.

#include "call_cycle.h"

#include "../media/sync_wait.h"
#include "platform/diagnostics/log.h"
#include "support/impairment_relay.h"
#include "view/mirror/picture_controls.h"

#include <QElapsedTimer>
#include <QLabel>

#include <gtest/gtest.h>

namespace {

// A call from the browser phone through `relay`, until its picture flows.
class ImpairedCall {
  public:
    ImpairedCall(CallCycle& cycle, ImpairmentRelay& relay, const QString& phoneId, int width = 640,
                 int height = 360)
        : _cycle(cycle) {
        screen = new CallSample(cycle.server().host(), CallCycle::engine());
        cycle.navigator().push(screen, CallSample::kTitle);
        QObject::connect(screen->remoteStreamRenderer(), &media::VideoRenderer::frameAvailable, screen,
                         [this] { ++frames; });
        phone = std::make_unique<ChromiumPhone>(ChromiumPhone::Options{
            .serverUrl = ChromiumPhone::serverUrl(cycle.server().host(), cycle.server().port()),
            .id = phoneId,
            .mode = "answer", // the call screen calls it: no glare with a call of its own
            .width = width,
            .height = height,
            .linkAppPort = relay.appFacingPort(),
            .linkPhonePort = relay.phoneFacingPort()});
    }
    ~ImpairedCall() {
        phone.reset();
        if (screen && _cycle.navigator().depth() > 1)
            _cycle.navigator().pop();
        (void)QTest::qWaitFor([&] { return screen.isNull(); }, 10000);
        QTest::qWait(300); // the engine closes the call's connection after the screen has gone
    }

    bool pictureFlows() {
        return QTest::qWaitFor([&] { return screen && screen->callActive(); }, 30000) &&
               QTest::qWaitFor([&] { return frames >= 10; }, 30000);
    }
    // Pictures that arrive within `ms`.
    int framesWithin(int ms) {
        const int before = frames;
        QTest::qWait(ms);
        return frames - before;
    }
    media::RTCReceivedVideoStats stats() {
        return media::testing::syncWait(screen->currentSession()->peerConnection->getStats());
    }
    bool linkBadgeShown() const {
        return screen && screen->pictureControls()->overlays().linkBadge() &&
               screen->pictureControls()->overlays().linkBadge()->isVisible();
    }

    QPointer<CallSample> screen;
    std::unique_ptr<ChromiumPhone> phone;
    int frames = 0;

  private:
    CallCycle& _cycle;
};

// Log lines of the engine, with the time they came.
class EngineLog {
  public:
    EngineLog() {
        _clock.start();
        diagnostics::setLogObserver([this](const QString& line) {
            if (line.startsWith(u"webrtc") || line.startsWith(u"ice"))
                lines << QStringLiteral("%1 ms %2").arg(_clock.elapsed()).arg(line);
        });
    }
    ~EngineLog() {
        diagnostics::setLogObserver(nullptr);
        printf("[engine] %s\n", qPrintable(lines.join(QStringLiteral("\n[engine] "))));
    }
    QStringList lines;

  private:
    QElapsedTimer _clock;
};

} // namespace

TEST(ImpairedNetwork, LostPacketsAreAskedForAgainAndThePictureGoesOn) {
    EngineLog log;
    CallCycle cycle(CallCycle::engine());
    ImpairmentRelay relay(*ImpairmentProfile::named("loss3"), 3);
    ImpairedCall call(cycle, relay, "630001");
    ASSERT_TRUE(call.pictureFlows()) << call.phone->consoleLines().join('\n').toStdString();

    const int frames = call.framesWithin(10000);
    const auto stats = call.stats();
    const auto counters = relay.counters();
    printf(
        "[figures] 3 %% loss: %d pictures in 10 s; %lld packets received, %lld lost, %lld asked for again, "
        "%lld repaired; %lld key frames asked for (%lld more merged into them), a %.0f ms jitter-buffer "
        "wait; "
        "relay: %llu to the app, %llu to the phone, %llu dropped\n",
        frames, static_cast<long long>(stats.packetsReceived), static_cast<long long>(stats.packetsLost),
        static_cast<long long>(stats.retransmissionsRequested), static_cast<long long>(stats.packetsRepaired),
        static_cast<long long>(stats.keyFrameRequests), static_cast<long long>(stats.keyFrameRequestsMerged),
        stats.jitterBufferDelayMs, static_cast<unsigned long long>(counters.toApp),
        static_cast<unsigned long long>(counters.toPhone), static_cast<unsigned long long>(counters.dropped));
    EXPECT_GT(counters.toApp, 1000u) << "the call did not go through the relay";
    EXPECT_GT(counters.dropped, 20u);
    EXPECT_GE(frames, 100) << "the picture did not go on";
    EXPECT_GT(stats.retransmissionsRequested, 0);
    // The jitter buffers wait for a retransmission's round trip while packets are asked for again
    // (with a fixed 20 ms wait, a loaded machine repaired 1-3 of 40-50).
    EXPECT_GT(stats.packetsRepaired, 0) << "no lost packet came back in time";
    EXPECT_TRUE(call.screen->callActive());
}

TEST(ImpairedNetwork, AShortDropOutKeepsTheCallAndALongOneEndsIt) {
    EngineLog log;
    CallCycle cycle(CallCycle::engine());
    ImpairmentRelay relay(*ImpairmentProfile::named("clean"), 4);
    ImpairedCall call(cycle, relay, "630002");
    ASSERT_TRUE(call.pictureFlows()) << call.phone->consoleLines().join('\n').toStdString();
    ASSERT_FALSE(call.linkBadgeShown());

    // 4 s without any packet: the last picture stays, marked as not live, and the call goes on.
    relay.setOutage(true);
    QElapsedTimer outage;
    outage.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return call.linkBadgeShown(); }, 4000))
        << "the old picture passed as live";
    const qint64 badgeAfter = outage.elapsed();
    QTest::qWait(int(std::max<qint64>(0, 4000 - outage.elapsed())));
    EXPECT_TRUE(call.linkBadgeShown());
    const int framesBefore = call.frames;
    relay.setOutage(false);
    QElapsedTimer back;
    back.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return call.frames > framesBefore && !call.linkBadgeShown(); }, 10000))
        << "the picture did not come back";
    const qint64 liveAfter = back.elapsed();
    ASSERT_TRUE(call.screen && call.screen->callActive()) << "a 4 s drop-out ended the call";
    EXPECT_GE(call.framesWithin(3000), 30) << "the picture did not flow again";
    printf("[figures] 4 s drop-out: badge after %lld ms; live again %lld ms after the link came back\n",
           static_cast<long long>(badgeAfter), static_cast<long long>(liveAfter));

    // 25 s without any packet: the call ends and the screen goes back, as for a silent phone.
    relay.setOutage(true);
    outage.restart();
    EXPECT_TRUE(QTest::qWaitFor([&] { return call.screen.isNull(); }, 20000))
        << "the long drop-out kept the call";
    printf("[figures] long drop-out: the call ended after %lld ms\n",
           static_cast<long long>(outage.elapsed()));
    EXPECT_GE(outage.elapsed(), 8000) << "ended before the drop-out grace";
    EXPECT_EQ(cycle.navigator().depth(), 1);
    relay.setOutage(false);
    EXPECT_EQ(log.lines.filter(QStringLiteral("ice: disconnected for ")).size(), 1);
}
