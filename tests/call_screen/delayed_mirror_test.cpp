// The delayed mirror and the info overlay on the call screen: keys D and I, the stored delay, the
// badge and the overlay, against our real server over TLS with the fake media engine (the real
// engine's delay and statistics: tests/media/playback_delay_test.cpp, tests/e2e).

#include "fake_network_info.h"
#include "manual_timers.h"
#include "test_peer.h"

#include "fakes/fake_media_engine.h"
#include "models/choices/playback_delay_choice.h"
#include "platform/diagnostics/log.h"
#include "platform/prefs/preference_store.h"
#include "support/test_server.h"
#include "view/mirror/delay_badge.h"
#include "view/mirror/picture_controls.h"
#include "view/mirror/stats_overlay.h"
#include "view/src/call_sample/call_sample.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Runs the call screen inside a navigator window, with a server, an engine log, a manual clock and
// a preference folder that are new for each test. openWithCall() brings the screen as far as a
// received picture and sets `connection`, which callsOf() dereferences, so it has to come first in
// tests that read the log. After that press() and advance() drive the screen. Answers from the
// server and stored values are waited for in real time, while the screen's timers move only
// through advance().
class DelayedMirror : public ::testing::Test {
  protected:
    void SetUp() override {
        server.applyToEnvironment();
        diagnostics::setLogObserver([](const QString&) {});
        network->listing = "inet 192.168.1.10/24";
        navigator.resize(800, 600);
        navigator.push(new QWidget, "home");
        navigator.show();
    }
    void TearDown() override {
        // The screen goes before the fixture's members, so the engine, server and timers it was
        // given are still alive. The QPointer is null if the screen was never made or is already
        // destroyed, and deleting null does nothing.
        delete screen.data();
        QTest::qWait(100);
        diagnostics::setLogObserver(nullptr);
    }

    // Opens the call screen with `storedDelay` seconds stored (none when negative), takes a call
    // from a test peer and gives the screen the peer's stream (its delay buffered this far).
    void openWithCall(double storedDelay = -1,
                      std::optional<std::chrono::milliseconds> buffered = std::nullopt,
                      bool unattended = false) {
        auto settings =
            std::make_unique<QSettings>(preferencesFolder.filePath("preferences.ini"), QSettings::IniFormat);
        settings->clear();
        // Zero counts as a stored delay and is written; only a negative argument leaves the key
        // absent.
        if (storedDelay >= 0)
            settings->setValue(PlaybackDelayChoice::kKey, storedDelay);
        store = std::make_shared<prefs::PreferenceStore>(std::move(settings));
        CallSample::Dependencies dependencies;
        dependencies.timers = timers;
        dependencies.networkInfo = network;
        dependencies.preferences = store;
        dependencies.unattended = unattended;
        screen = new CallSample(server.host(), media, dependencies);
        navigator.push(screen, CallSample::kTitle);
        // The own id arrives from the server, and the caller needs it below to address its offer,
        // hence the long real-time limit.
        ASSERT_TRUE(QTest::qWaitFor([this] { return screen->ownId().has_value(); }, 20000));
        caller = std::make_unique<TestPeer>("790001", server.port(), server.certificatePath());
        // The offer is sent only once the caller has seen the screen's id, so that it has a peer
        // to reach.
        ASSERT_TRUE(caller->waitForPeer(*screen->ownId()));
        caller->offer(*screen->ownId());
        ASSERT_TRUE(caller->waitFor("answer")) << "the screen did not answer";
        ASSERT_TRUE(screen->callActive());
        ASSERT_FALSE(media.peerConnections.empty());
        // The newest connection belongs to the call just answered; callsOf() filters the log by
        // its name.
        connection = media.peerConnections.back();
        // Set before the stream is announced, because the screen reacts to the stream at once:
        // with 0 ms here the badge already reads 0% when this helper returns.
        connection->playbackBuffered = buffered;
        connection->emitAddStream(media.makeRemoteStream());
    }
    void press(int key) {
        // The key goes to the window rather than to the screen, so the tests also cover its way
        // from there to the picture controls.
        QTest::keyClick(&navigator, Qt::Key(key));
        QCoreApplication::processEvents();
    }
    // Advances the screen's timers and lets the work they post run.
    void advance(std::chrono::milliseconds step) {
        // Due actions run inside this call; the event passes and the short real wait that follow
        // deliver what those actions posted. The real wait does not move the manual clock.
        timers->advance(step);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        QTest::qWait(20); // the fake engine completes on a later turn
    }
    QStringList callsOf(const QString& what) const {
        // Matches by prefix, so "setPlaybackDelay" finds entries such as name + ".setPlaybackDelay
        // 3000" whatever their argument.
        return media.callsStartingWith(connection->name + "." + what);
    }
    bool badgeShown() const {
        // The badge pointer may be null, which counts as not shown. isVisibleTo() asks whether the
        // badge would show if the screen did, so the result does not depend on the window being
        // exposed.
        return screen->pictureControls()->overlays().delayBadge() &&
               screen->pictureControls()->overlays().delayBadge()->isVisibleTo(screen);
    }
    bool overlayShown() const {
        return screen->pictureControls()->overlays().statsOverlay() &&
               screen->pictureControls()->overlays().statsOverlay()->isVisibleTo(screen);
    }

    TestServer server;
    fakes::FakeMediaEngine media;
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    std::shared_ptr<FakeNetworkInfo> network = std::make_shared<FakeNetworkInfo>();
    std::shared_ptr<prefs::PreferenceStore> store;
    QTemporaryDir preferencesFolder;
    ui::Navigator navigator;
    QPointer<CallSample> screen;
    std::unique_ptr<TestPeer> caller;
    std::shared_ptr<fakes::FakePeerConnection> connection;
};

TEST_F(DelayedMirror, UntilAKeyIsUsedTheCallLooksAsBefore) {
    openWithCall();
    // Long enough for a badge or overlay that polled without being asked to leave a trace in the
    // log or a second pending timer.
    advance(5s);
    EXPECT_TRUE(callsOf("setPlaybackDelay").isEmpty());
    EXPECT_TRUE(callsOf("getStats").isEmpty());
    EXPECT_FALSE(badgeShown());
    EXPECT_FALSE(overlayShown());
    EXPECT_EQ(timers->pending(), 1) << "only the hang-up timer runs";
}

TEST_F(DelayedMirror, DKeyStepsTheDelayOfThePictureAndStoresIt) {
    openWithCall();
    struct Step {
        int seconds;
        const char* badge; // nullptr: no badge
    };
    // One full round from no delay: 0 to 3, 5, 10, 20 and back to 0, where the badge goes away. No
    // buffered amount is set, so the badge texts carry no percentage.
    const Step steps[] = {
        {3, "遅延 3 秒"}, {5, "遅延 5 秒"}, {10, "遅延 10 秒"}, {20, "遅延 20 秒"}, {0, nullptr}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.seconds);
        press(Qt::Key_D);
        EXPECT_EQ(screen->pictureControls()->playbackDelay(), std::chrono::seconds(step.seconds));
        // The log grows with each press, so only the last entry belongs to this step. The engine
        // is given milliseconds: 3 seconds must appear as 3000.
        EXPECT_EQ(callsOf("setPlaybackDelay").last(),
                  connection->name + QStringLiteral(".setPlaybackDelay %1").arg(step.seconds * 1000));
        // The stored value is polled for up to two seconds, so the write need not be finished when
        // the key press returns.
        EXPECT_TRUE(QTest::qWaitFor([&] { return PlaybackDelayChoice::read(*store) == step.seconds; }, 2000));
        EXPECT_EQ(badgeShown(), step.badge != nullptr);
        if (step.badge) {
            EXPECT_EQ(screen->pictureControls()->overlays().delayBadge()->text(),
                      QString::fromUtf8(step.badge));
        }
    }
}

// Unattended, one person's delay must not greet everyone after them: D changes the call on screen
// only, and each call starts with the delay chosen on the settings screen.
TEST_F(DelayedMirror, UnattendedTheDKeyChangesOnlyTheCurrentCall) {
    // A stored 5 makes the two outcomes distinct: the key moves this call to 10 seconds, while the
    // store must still say 5.
    openWithCall(5, std::nullopt, /*unattended=*/true);
    press(Qt::Key_D);
    EXPECT_EQ(screen->pictureControls()->playbackDelay(), 10s);
    EXPECT_EQ(callsOf("setPlaybackDelay").last(), connection->name + ".setPlaybackDelay 10000");
    // A write that must not happen cannot be waited for, so this leaves time for a late one to
    // show up before the store is read.
    QTest::qWait(200);
    EXPECT_EQ(PlaybackDelayChoice::read(*store), 5) << "the key's step was kept for the next person";
}

TEST_F(DelayedMirror, StoredDelayHoldsTheNextCallAndTheBadgeSaysItIsFilling) {
    // With 5 seconds wanted and nothing buffered, the badge must start at 0% without any timer
    // having run.
    openWithCall(5, 0ms);
    ASSERT_TRUE(badgeShown());
    EXPECT_EQ(screen->pictureControls()->overlays().delayBadge()->text(),
              QStringLiteral("遅延 5 秒 準備中 0%"));
    // The stream's connection got the stored delay as its picture arrived.
    ASSERT_EQ(callsOf("setPlaybackDelay"), QStringList{connection->name + ".setPlaybackDelay 5000"});

    struct Reading {
        std::optional<std::chrono::milliseconds> buffered;
        const char* badge;
        bool filling;
    };
    // The share is buffered time over the delay: 2000 of 5000 ms is 40%. 4990 of 5000 is 99.8% and
    // must read 99%, rounded down, so the badge does not claim 100% while still filling. No value
    // at all means the filling is over.
    const Reading readings[] = {{2000ms, "遅延 5 秒 準備中 40%", true},
                                {4990ms, "遅延 5 秒 準備中 99%", true},
                                {std::nullopt, "遅延 5 秒", false}};
    for (const Reading& reading : readings) {
        // Changed before time moves, since the badge picks up the new amount when its interval
        // falls due.
        connection->playbackBuffered = reading.buffered;
        advance(PictureOverlays::kDelayBadgeInterval);
        ASSERT_TRUE(badgeShown());
        EXPECT_EQ(screen->pictureControls()->overlays().delayBadge()->text(),
                  QString::fromUtf8(reading.badge));
        EXPECT_EQ(screen->pictureControls()->overlays().delayBadge()->filling(), reading.filling);
    }
    // Filled: the badge stops looking.
    EXPECT_EQ(timers->pending(), 1);
}

TEST_F(DelayedMirror, IKeyShowsTheReceivedVideoEverySecondUntilPressedAgain) {
    openWithCall();
    press(Qt::Key_I);
    ASSERT_TRUE(overlayShown());
    EXPECT_EQ(screen->pictureControls()->overlays().statsOverlay()->text(), StatsOverlay::kWaitingText);

    struct Reading {
        media::RTCReceivedVideoStats stats;
        QStringList shown;
    };
    // Loss is lost packets over received plus lost: 10 / (9990 + 10) gives 0.10 %. The bit rate is
    // shown in millions, so 2.5e6 becomes 2.50. The second reading differs in size, rate and bit
    // rate, which proves that the text is replaced.
    const Reading readings[] = {
        {{1280, 720, 29.5, 2.5e6, 9990, 10, 3.3, 20},
         {"1280×720", "29.5 fps", "2.50 Mbit/s", "10 (0.10 %)", "20 ms (ジッタ 3.3 ms)"}},
        {{640, 360, 15, 0.8e6, 20000, 10, 1, 20}, {"640×360", "15.0 fps", "0.80 Mbit/s"}},
    };
    for (const Reading& reading : readings) {
        connection->stats = reading.stats;
        // Counted afresh for each reading, so requests made earlier do not matter and exactly one
        // per interval is required.
        const int before = int(callsOf("getStats").size());
        advance(PictureOverlays::kStatsInterval);
        EXPECT_EQ(callsOf("getStats").size(), before + 1);
        for (const QString& part : reading.shown)
            EXPECT_TRUE(screen->pictureControls()->overlays().statsOverlay()->text().contains(part))
                << screen->pictureControls()->overlays().statsOverlay()->text().toStdString() << " lacks "
                << part.toStdString();
    }

    // A failed reading keeps the last one and the overlay goes on asking.
    connection->failGetStats = true;
    // The request fails this time, so 640×360 can only come from the reading before it.
    advance(PictureOverlays::kStatsInterval);
    EXPECT_TRUE(screen->pictureControls()->overlays().statsOverlay()->text().contains("640×360"));
    connection->failGetStats = false;

    press(Qt::Key_I);
    EXPECT_FALSE(overlayShown());
    // Taken after the overlay is hidden; five more seconds must leave this count unchanged.
    const int asked = int(callsOf("getStats").size());
    advance(5s);
    EXPECT_EQ(callsOf("getStats").size(), asked) << "the hidden overlay still asks";
}

TEST_F(DelayedMirror, KeysDoNothingWhileNoPictureIsShown) {
    // The screen is built by hand because openWithCall() would also place a call. `connection`
    // therefore stays null, and the checks use only the controls and the store.
    auto settings =
        std::make_unique<QSettings>(preferencesFolder.filePath("preferences.ini"), QSettings::IniFormat);
    settings->clear();
    store = std::make_shared<prefs::PreferenceStore>(std::move(settings));
    CallSample::Dependencies dependencies;
    dependencies.timers = timers;
    dependencies.networkInfo = network;
    dependencies.preferences = store;
    screen = new CallSample(server.host(), media, dependencies);
    navigator.push(screen, CallSample::kTitle);
    ASSERT_TRUE(QTest::qWaitFor([this] { return screen->ownId().has_value(); }, 20000));
    press(Qt::Key_D);
    press(Qt::Key_I);
    QTest::qWait(100);
    EXPECT_EQ(screen->pictureControls()->playbackDelay(), 0ms);
    // The key must be absent altogether: even a stored 0 would show that D had been acted on.
    EXPECT_FALSE(store->getDouble(PlaybackDelayChoice::kKey).has_value());
    EXPECT_FALSE(screen->pictureControls()->infoShown());
}

} // namespace

int main(int argc, char** argv) {
    // Qt chooses its platform plugin while QApplication is constructed, so the variable has to be
    // set before that. A value already in the environment wins, which lets the tests run on a real
    // display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Has to exist before the tests run, since each fixture holds a navigator widget and widgets
    // need an application.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
