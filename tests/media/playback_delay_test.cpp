// The received picture held back by a set delay, and the statistics of what is received: real
// GStreamer peer connections on loopback, one sending its test capture (30 frames/s) to the other.
#include "peer_pair.h"
#include "sync_wait.h"

#include "platform/diagnostics/log.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using media::Json;
using media::testing::PeerPair;
using media::testing::syncWait;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

const QSize sentSize{640, 480};

class PlaybackDelay : public ::testing::Test {
  protected:
    void SetUp() override {
        diagnostics::setLogObserver([this](const QString& line) { log << line; });
        const Json constraints = PeerPair::captureConstraints(sentSize.width(), sentSize.height());
        syncWait(pair.setUp(nullptr, &constraints));
        syncWait(pair.negotiate(pair.b, pair.a));
        ASSERT_TRUE(pair.waitForPicture(pair.a, sentSize));
        clock.start();
        QObject::connect(pair.a.renderer.get(), &media::VideoRenderer::frameAvailable,
                         [this] { frameTimes.push_back(clock.elapsed()); });
    }
    void TearDown() override {
        diagnostics::setLogObserver(nullptr);
        for (const QString& line : log)
            EXPECT_FALSE(line.startsWith(u"webrtc error")) << line.toStdString();
    }

    media::RTCPeerConnection& receiver() { return *pair.a.connection; }
    void sendPicture(bool on) { pair.b.localStream->getVideoTracks().front()->setEnabled(on); }
    qint64 lastFrameAt() const { return frameTimes.empty() ? -1 : frameTimes.back(); }
    // The longest time without a new picture after `from` (up to now).
    qint64 longestGapSince(qint64 from) const {
        qint64 previous = from;
        qint64 gap = 0;
        for (qint64 at : frameTimes)
            if (at >= from) {
                gap = std::max(gap, at - previous);
                previous = at;
            }
        return std::max(gap, clock.elapsed() - previous);
    }
    bool waitUntilFull(int timeoutMs) {
        return QTest::qWaitFor([&] { return !receiver().playbackDelayState().filling(); }, timeoutMs);
    }

    PeerPair pair;
    QStringList log;
    QElapsedTimer clock;
    std::vector<qint64> frameTimes; // ms on `clock`
};

// A threshold queue lets a picture out once pictures `delay` younger have arrived, so how late the
// pictures are is checked against the phone's time code (tests/e2e); here: the picture stands still
// while the delay fills, and comes back after a lowering without waiting for the old delay.
TEST_F(PlaybackDelay, RaisingTheDelayHoldsThePictureUntilItHasFilled) {
    const qint64 raisedAt = clock.elapsed();
    receiver().setPlaybackDelay(2000ms);
    EXPECT_TRUE(receiver().playbackDelayState().filling());
    EXPECT_EQ(receiver().playbackDelayState().delay, 2000ms);
    ASSERT_TRUE(waitUntilFull(10000)) << "the delay never filled";
    const qint64 gap = longestGapSince(raisedAt);
    EXPECT_GE(gap, 1700) << "the picture did not stand still while the delay filled";
    EXPECT_LE(gap, 3000);
    EXPECT_EQ(receiver().playbackDelayState().buffered, 2000ms);
    const size_t framesWhenFull = frameTimes.size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return frameTimes.size() >= framesWhenFull + 5; }, 5000))
        << "the delayed picture does not move";
}

TEST_F(PlaybackDelay, LoweringTheDelayDropsWhatIsHeldAndShowsPicturesAgain) {
    struct Case {
        const char* name;
        milliseconds from;
        milliseconds to;
    };
    const Case cases[] = {{"off", 4000ms, 0ms}, {"shorter", 5000ms, 1000ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receiver().setPlaybackDelay(c.from);
        ASSERT_TRUE(waitUntilFull(15000));
        QTest::qWait(500);

        const qsizetype logAtChange = log.size();
        const qint64 loweredAt = clock.elapsed();
        receiver().setPlaybackDelay(c.to);
        EXPECT_EQ(receiver().playbackDelayState().delay, c.to);
        EXPECT_EQ(receiver().playbackDelayState().filling(), c.to > 0ms);
        ASSERT_TRUE(waitUntilFull(15000));
        const size_t framesWhenFull = frameTimes.size();
        ASSERT_TRUE(QTest::qWaitFor([&] { return frameTimes.size() >= framesWhenFull + 3; }, 5000))
            << "the picture did not come back";
        // Sooner than the old delay, and what was held was dropped, not shown: nothing until the
        // new delay has passed.
        const qint64 stood = longestGapSince(loweredAt);
        EXPECT_LE(stood, c.to.count() + 1500);
        const auto heldShown = std::count_if(frameTimes.begin(), frameTimes.end(), [&](qint64 at) {
            return at > loweredAt + 50 && at < loweredAt + c.to.count() - 300;
        });
        EXPECT_EQ(heldShown, 0) << "pictures held before the change were shown";
        // The held seconds never reach the decoder. Switched off, the rule above has no window to
        // look in, and a decoder handed seconds-old frames would skip them itself (catch-up) without
        // a gap on the screen: its notice that it was that far behind is what shows them.
        QTest::qWait(int(std::max<qint64>(0, loweredAt + 1500 - clock.elapsed())));
        static const QRegularExpression behind(QStringLiteral("the decoder is (\\d+) ms behind"));
        for (qsizetype i = logAtChange; i < log.size(); ++i) {
            const auto match = behind.match(log[i]);
            EXPECT_FALSE(match.hasMatch() && match.captured(1).toInt() >= 1000)
                << "pictures held before the change reached the decoder: " << log[i].toStdString();
        }
    }
}

TEST(PlaybackDelayFromTheStart, FirstPictureWaitsForTheDelayAndIsReportedAsFilling) {
    PeerPair pair;
    const Json constraints = PeerPair::captureConstraints(sentSize.width(), sentSize.height());
    syncWait(pair.setUp(nullptr, &constraints));
    pair.a.connection->setPlaybackDelay(2500ms);
    // Counted from the stream's announcement, which comes with its first packet: media may flow
    // before the negotiation's last step has returned here. The sender's first frames may come in a
    // burst behind their time stamps, so the picture may come up to that much earlier than the
    // delay after the first packet; how late pictures are is checked against the phone's time code
    // (tests/e2e), within the same 150 ms.
    qint64 firstPictureAt = -1;
    QObject::connect(pair.a.renderer.get(), &media::VideoRenderer::frameAvailable, [&] {
        if (firstPictureAt < 0)
            firstPictureAt = pair.a.sinceFirstStreamAdded.elapsed();
    });
    syncWait(pair.negotiate(pair.b, pair.a));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pair.a.addedStreams.empty(); }, 20000));
    pair.a.renderer->setSrcObject(pair.a.addedStreams.front());
    EXPECT_TRUE(pair.a.connection->playbackDelayState().filling());
    // Filling while media flows and no picture is shown yet.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return pair.a.connection->playbackDelayState().buffered > 500ms; }, 20000));
    EXPECT_TRUE(pair.a.connection->playbackDelayState().filling());
    EXPECT_EQ(pair.a.framesRendered, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pair.a.framesRendered > 0; }, 20000));
    EXPECT_GE(firstPictureAt, 2500 - 150);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !pair.a.connection->playbackDelayState().filling(); }, 2000));
}

TEST_F(PlaybackDelay, StatsDescribeTheReceivedVideo) {
    syncWait(receiver().getStats()); // rates from here on
    const size_t framesBefore = frameTimes.size();
    const qint64 from = clock.elapsed();
    QTest::qWait(3000);
    const auto stats = syncWait(receiver().getStats());
    // The renderer may fold pictures that come faster than the event loop into one notice.
    const double shownPerSecond =
        double(frameTimes.size() - framesBefore) * 1000.0 / double(clock.elapsed() - from);
    EXPECT_EQ(stats.frameWidth, sentSize.width());
    EXPECT_EQ(stats.frameHeight, sentSize.height());
    EXPECT_GE(stats.framesPerSecond, shownPerSecond * 0.8);
    EXPECT_LE(stats.framesPerSecond, std::max(shownPerSecond * 1.5, 35.0));
    EXPECT_GT(stats.framesPerSecond, 1.0);
    // The test capture is a small moving ball: some kbit/s, far below the sender's target.
    EXPECT_GT(stats.bitsPerSecond, 5000.0);
    EXPECT_LT(stats.bitsPerSecond, 10e6);
    EXPECT_GT(stats.packetsReceived, 5);
    EXPECT_EQ(stats.packetsLost, 0) << "loopback loses nothing";
    EXPECT_GE(stats.jitterMs, 0.0);
    EXPECT_GT(stats.jitterBufferDelayMs, 0.0);

    // A picture that stops sending has no frame rate or bitrate in the next reading.
    sendPicture(false);
    QTest::qWait(500);
    syncWait(receiver().getStats());
    QTest::qWait(1000);
    const auto stopped = syncWait(receiver().getStats());
    EXPECT_LT(stopped.framesPerSecond, 1.0);
    EXPECT_LT(stopped.bitsPerSecond, stats.bitsPerSecond / 4);
    EXPECT_GE(stopped.packetsReceived, stats.packetsReceived);

    syncWait(receiver().close());
    EXPECT_THROW(syncWait(receiver().getStats()), media::MediaError);
}

} // namespace
