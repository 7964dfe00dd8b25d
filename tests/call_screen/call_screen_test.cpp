// The call screen against our real server over TLS, with the fake media engine and a test-side
// peer: invitations, answers, hang-ups, its timers (advanced by hand), its layout and disposal.

#include "fake_network_info.h"
#include "manual_timers.h"
#include "test_peer.h"

#include "fakes/fake_media_engine.h"
#include "platform/diagnostics/async_report.h"
#include "platform/diagnostics/log.h"
#include "platform/media/video_view.h"
#include "platform/prefs/preference_store.h"
#include "platform/window/app_lifecycle.h"
#include "platform/window/window_events.h"
#include "support/test_server.h"
#include "view/server_launch/child_widget.h"
#include "view/server_launch/parent_widget.h"
#include "view/src/call_sample/call_sample.h"
#include "view/src/call_sample/signaling.h"
#include "view/window/app_shutdown.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QString kSeparator = QString(36, QChar(0x25A0));

class CallScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        server.applyToEnvironment();
        diagnostics::setLogObserver([this](const QString& line) { log << line; });
        network->listing = "inet 192.168.1.10/24";
        navigator.resize(800, 600);
        navigator.push(new QWidget, "home");
        navigator.show();
    }
    void TearDown() override {
        delete screen.data();
        QTest::qWait(100); // let the engine's close and the renderers' disposal finish
        diagnostics::setLogObserver(nullptr);
    }

    // Opens the call screen and waits until the server has listed it.
    CallSample* open() {
        CallSample::Dependencies dependencies;
        dependencies.timers = timers;
        dependencies.networkInfo = network;
        auto settings =
            std::make_unique<QSettings>(preferencesFolder.filePath("preferences.ini"), QSettings::IniFormat);
        settings->clear();
        for (const auto& [key, seconds] : stored)
            settings->setValue(key, seconds);
        dependencies.preferences = std::make_shared<prefs::PreferenceStore>(std::move(settings));
        dependencies.endedCalls = endedCalls;
        dependencies.unattended = unattended;
        screen = new CallSample(server.host(), media, dependencies);
        navigator.push(screen, CallSample::kTitle);
        EXPECT_TRUE(QTest::qWaitFor([this] { return screen->ownId().has_value(); }, 20000));
        return screen;
    }
    QString pcId() const { return screen->ownId().value_or(QString()); }

    std::unique_ptr<TestPeer> peer(const QString& id) {
        auto created = std::make_unique<TestPeer>(id, server.port(), server.certificatePath());
        EXPECT_TRUE(created->waitForPeer(id)) << "peer " << id.toStdString() << " did not register";
        return created;
    }
    // A call that the peer started and the screen accepted.
    void incomingCall(TestPeer& caller) {
        ASSERT_TRUE(caller.waitForPeer(pcId()));
        caller.offer(pcId());
        ASSERT_TRUE(caller.waitFor("answer")) << "the screen did not answer";
        ASSERT_TRUE(screen->callActive());
    }
    bool screenLeft() const { return navigator.depth() == 1; }
    int countLog(const QString& line) const { return int(log.count(line)); }

    TestServer server;
    fakes::FakeMediaEngine media;
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    std::shared_ptr<FakeNetworkInfo> network = std::make_shared<FakeNetworkInfo>();
    std::map<QString, double> stored;
    bool unattended = false;
    EndedCalls::Clock::time_point now{};
    std::shared_ptr<EndedCalls> endedCalls = std::make_shared<EndedCalls>([this] { return now; });
    QTemporaryDir preferencesFolder;
    QStringList log;
    ui::Navigator navigator;
    QPointer<CallSample> screen;
};

TEST_F(CallScreen, StartLogsTheDurationsAndArmsTheHangUpTimerOneTurnLater) {
    struct Case {
        std::map<QString, double> stored;
        QStringList expected;
    };
    const Case cases[] = {
        {{},
         {"_timerDurationInSeconds=300", "_timerBackgroundInSeconds=20",
          "Timer will fire after 307 seconds"}},
        {{{"videoCallDisconnectTime", 3599.0}, {"backgroundDisconnectTime", 45.4}},
         {"_timerDurationInSeconds=3599", "_timerBackgroundInSeconds=45",
          "Timer will fire after 3606 seconds"}},
    };
    for (const auto& c : cases) {
        stored = c.stored;
        log.clear();
        open();
        const int first = int(log.indexOf(kSeparator));
        ASSERT_GE(first, 0);
        EXPECT_EQ(log.mid(first, 4), (QStringList{kSeparator, c.expected[0], c.expected[1], kSeparator}));
        EXPECT_FALSE(log.contains(c.expected[2])); // not before the next turn
        timers->advance(0ms);
        EXPECT_EQ(countLog(c.expected[2]), 1);
        delete screen.data();
        QTest::qWait(50);
    }
}

TEST_F(CallScreen, InvitesOnlyWhenTheFirstRowIsAnotherClient) {
    // The peer was there first: the first row is the peer, then the own entry.
    auto early = peer("700001");
    open();
    auto offer = early->waitFor("offer");
    ASSERT_TRUE(offer) << "the screen did not invite the first listed peer";
    EXPECT_EQ((*offer)["data"].toObject()["session_id"].toString(), pcId() + "-700001");
    EXPECT_EQ((*offer)["data"].toObject()["media"].toString(), QString("video"));
    // "pass" for the own entry, then once per row at the rebuild that stores the new session.
    EXPECT_EQ(countLog("pass"), 1 + 2);
    EXPECT_TRUE(screen->answerPending());

    // Later lists invite nobody and log "pass" for every row.
    auto late = peer("700002");
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->peerList().size() == 3; }, 15000));
    EXPECT_EQ(countLog("pass"), 1 + 2 + 3);
    QTest::qWait(200);
    EXPECT_EQ(late->count("offer"), 0);
    EXPECT_EQ(early->count("offer"), 1);
}

// A client that comes after the screen calls it by itself (the phone page does); it is invited only
// when it has not called within 3 s, and only once.
TEST_F(CallScreen, ALaterClientIsGivenTimeToCallAndThenInvitedOnce) {
    open(); // alone: the first list holds only the screen itself
    EXPECT_EQ(countLog("pass"), 1);
    auto waiting = peer("700003");
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->peerList().size() == 2; }, 15000));
    EXPECT_EQ(countLog("pass"), 1 + 2);
    timers->advance(CallSample::kLateClientInviteDelay - 1ms);
    QTest::qWait(200);
    EXPECT_EQ(waiting->count("offer"), 0) << "invited before it had its time to call";
    timers->advance(1ms);
    ASSERT_TRUE(waiting->waitFor("offer")) << "a client that came later was never invited";
    EXPECT_TRUE(screen->answerPending());
    timers->advance(60s);
    QTest::qWait(200);
    EXPECT_EQ(waiting->count("offer"), 1);
}

TEST_F(CallScreen, ALaterClientThatCallsIsAcceptedAndNotInvitedToo) {
    open();
    auto caller = peer("700013");
    incomingCall(*caller);
    timers->advance(CallSample::kLateClientInviteDelay);
    QTest::qWait(200);
    EXPECT_EQ(caller->count("offer"), 0);
    EXPECT_FALSE(screen->answerPending());
    EXPECT_TRUE(screen->callActive());
}

// The phone's offer arrives just before its time to call is up, and setting up the answer takes
// longer (a slow capture): the screen must not invite the phone as well. Two calls with one phone
// crossed, and the phone kept only one of them (seen over a lossy link: the call ended at once).
TEST_F(CallScreen, AClientWhoseOfferIsStillBeingSetUpIsNotInvitedToo) {
    open();
    auto caller = peer("700014");
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->peerList().size() == 2; }, 15000));
    media.hold("createPeerConnection");
    caller->offer(pcId());
    ASSERT_TRUE(QTest::qWaitFor([&] { return media.waiting("createPeerConnection") > 0; }, 5000))
        << "the offer did not reach the engine";
    timers->advance(CallSample::kLateClientInviteDelay);
    QTest::qWait(300);
    media.release("createPeerConnection");
    ASSERT_TRUE(caller->waitFor("answer")) << "the screen did not answer";
    QTest::qWait(200);
    EXPECT_EQ(caller->count("offer"), 0) << "the screen invited a client that was calling it";
    EXPECT_FALSE(screen->answerPending());
    EXPECT_TRUE(screen->callActive());
}

// A turned-down invitation is no call: the screen stays with its QR code and invites the next
// client; the one that said no is not asked again.
TEST_F(CallScreen, TurnedDownInvitationKeepsTheScreenAndTheNextClientIsInvited) {
    auto first = peer("715001");
    auto second = peer("715002");
    open();
    auto offer = first->waitFor("offer");
    ASSERT_TRUE(offer);
    first->send("bye",
                {{"session_id", (*offer)["data"].toObject()["session_id"].toString()}, {"from", first->id}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("peer reject"); }, 15000));
    ASSERT_TRUE(second->waitFor("offer")) << "the next client was not invited";
    EXPECT_FALSE(screenLeft()) << "a turned-down invitation ended the screen";
    EXPECT_EQ(countLog("Android以外"), 0);
    EXPECT_NE(screen->pairingPanel(), nullptr);
    EXPECT_EQ(first->count("offer"), 1);
}

// The phone that the screen hung up on usually still lies on its stand with its page open: for ten
// minutes the next screens invite the others first.
TEST_F(CallScreen, AClientHungUpOnIsNotInvitedForTenMinutes) {
    auto onStand = peer("716001");
    open();
    incomingCall(*onStand);
    timers->advance(307s); // the display time ends the call
    ASSERT_TRUE(QTest::qWaitFor([&] { return screenLeft(); }, 5000));
    QTest::qWait(100);
    auto next = peer("716002");

    struct Case {
        const char* name;
        std::chrono::seconds later;
        TestPeer* invited;
        TestPeer* notInvited;
    };
    const Case cases[] = {
        {"9 minutes later", 9min, next.get(), onStand.get()},
        {"10 minutes later", 10min, onStand.get(), next.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        now = EndedCalls::Clock::time_point{} + c.later;
        const int invitedBefore = c.invited->count("offer");
        const int notInvitedBefore = c.notInvited->count("offer");
        open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return c.invited->count("offer") > invitedBefore; }, 15000));
        QTest::qWait(200);
        EXPECT_EQ(c.notInvited->count("offer"), notInvitedBefore);
        delete screen.data();
        QTest::qWait(100);
    }
}

// Unattended, the screen mostly waits longer than the display time: it counts from each call's start.
TEST_F(CallScreen, UnattendedTheDisplayTimeCountsFromTheStartOfTheCall) {
    unattended = true;
    open();
    timers->advance(0ms);
    EXPECT_EQ(log.filter("Timer will fire after").size(), 0);
    timers->advance(600s);
    auto caller = peer("717001");
    incomingCall(*caller);
    EXPECT_EQ(countLog("Timer will fire after 307 seconds"), 1);
    timers->advance(307s - 1ms);
    EXPECT_EQ(caller->count("bye"), 0);
    timers->advance(1ms);
    EXPECT_EQ(countLog("Timer fired, hanging up the call"), 1);
    EXPECT_TRUE(caller->waitFor("bye"));
}

TEST_F(CallScreen, IncomingCallShowsTwoStackedViewsOfTheRemotePictureAndMutesAtEveryBuild) {
    open();
    auto caller = peer("700004");
    incomingCall(*caller);

    const auto views = screen->remoteViews();
    ASSERT_EQ(views.size(), 2u);
    for (auto* view : views) {
        EXPECT_EQ(view->renderer(), screen->remoteStreamRenderer());
        EXPECT_EQ(view->backgroundColor(), QColor(0, 0, 0, 138)); // black at 54 %
        EXPECT_FALSE(view->mirror());
        EXPECT_EQ(view->filterQuality(), media::VideoView::FilterQuality::Low);
        EXPECT_EQ(view->geometry(), views[0]->parentWidget()->rect()); // both fill the body
    }
    EXPECT_EQ(screen->pairingPanel(), nullptr);

    // The microphone is muted as the in-call body is built, and again at every resize.
    EXPECT_TRUE(QTest::qWaitFor([&] { return media.calls.contains("stream1.audio.enabled=false"); }, 5000));
    const int mutes = screen->muteRequests();
    navigator.resize(1000, 700);
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen->muteRequests() > mutes; }, 5000));

    // The stream the peer adds is what the remote renderer shows.
    ASSERT_FALSE(media.peerConnections.empty());
    auto stream = media.makeRemoteStream();
    media.peerConnections.back()->emitAddStream(stream);
    EXPECT_EQ(screen->remoteStreamRenderer()->srcObject(), stream);
    media.peerConnections.back()->emitRemoveStream(stream);
    EXPECT_EQ(screen->remoteStreamRenderer()->srcObject(), nullptr);
}

// Red, green, blue and white quadrants.
QImage quadrants(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, Qt::red);
    painter.fillRect(width / 2, 0, width - width / 2, height / 2, Qt::green);
    painter.fillRect(0, height / 2, width / 2, height - height / 2, Qt::blue);
    painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, Qt::white);
    return image;
}

// The lower view lies exactly under the upper one: the picture is painted once, and the window
// shows the same pixels as when both views paint it.
TEST_F(CallScreen, PictureIsPaintedOnceAndTheWindowShowsTheSamePixelsAsWhenPaintedTwice) {
    open();
    auto caller = peer("700009");
    incomingCall(*caller);
    ASSERT_FALSE(media.peerConnections.empty());
    media.peerConnections.back()->emitAddStream(media.makeRemoteStream());
    auto* renderer = qobject_cast<fakes::FakeVideoRenderer*>(screen->remoteStreamRenderer());
    ASSERT_NE(renderer, nullptr);
    const auto views = screen->remoteViews();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_FALSE(views[0]->paintsPicture());
    EXPECT_TRUE(views[1]->paintsPicture());

    // The window without the views: what the darkened margin lies over.
    for (auto* view : views)
        view->hide();
    const QImage bare = navigator.grab().toImage();
    for (auto* view : views)
        view->show();

    renderer->deliverFrame(quadrants(1280, 720));
    const QRect picture =
        views[1]->pictureRect().toAlignedRect().translated(views[1]->mapTo(&navigator, QPoint()));
    ASSERT_FALSE(picture.isEmpty());
    ASSERT_GT(picture.top(), 4) << "expected a margin above the picture";
    const QPoint margin(picture.center().x(), picture.top() - 2);
    QImage darkened(1, 1, bare.format());
    darkened.setPixel(0, 0, bare.pixel(margin));
    {
        QPainter painter(&darkened);
        painter.fillRect(0, 0, 1, 1, CallSample::inCallBackground());
        painter.fillRect(0, 0, 1, 1, CallSample::inCallBackground());
    }

    const struct Case {
        const char* name;
        QImage frame;
        bool sameRect; // shown in the rectangle measured above, to the pixel
    } cases[] = {
        {"a received frame, scaled as it is painted", quadrants(1280, 720), true},
        {"a frame at the size it is shown, copied as it is", quadrants(picture.width(), picture.height()),
         true},
        {"a frame one pixel off that size", quadrants(picture.width() - 1, picture.height() + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each new frame repaints only the picture, over what the frame before left on the screen.
        // The frame before is of another colour, so any part of the picture not repainted shows.
        QImage other(c.frame.size(), QImage::Format_RGB32);
        other.fill(Qt::magenta);
        renderer->deliverFrame(other);
        QCoreApplication::processEvents(); // full updates still pending
        renderer->deliverFrame(c.frame);
        const QImage onScreen = QGuiApplication::primaryScreen()->grabWindow(navigator.winId()).toImage();
        const quint64 lower = views[0]->framesPainted();
        const quint64 upper = views[1]->framesPainted();
        const QImage once = navigator.grab().toImage();
        EXPECT_EQ(views[0]->framesPainted(), lower);
        EXPECT_EQ(views[1]->framesPainted(), upper + 1);

        views[0]->setPaintsPicture(true);
        const QImage twice = navigator.grab().toImage();
        views[0]->setPaintsPicture(false);
        EXPECT_EQ(views[0]->framesPainted(), lower + 1) << "the reference did not paint the picture twice";

        ASSERT_EQ(once.size(), twice.size());
        int differing = 0;
        for (int y = 0; y < once.height(); ++y)
            for (int x = 0; x < once.width(); ++x)
                differing += once.pixel(x, y) != twice.pixel(x, y);
        EXPECT_EQ(differing, 0);
        ASSERT_EQ(onScreen.size(), once.size());
        int stale = 0;
        for (int y = 0; y < once.height(); ++y)
            for (int x = 0; x < once.width(); ++x)
                stale += onScreen.pixel(x, y) != once.pixel(x, y);
        EXPECT_EQ(stale, 0) << "the screen differs from a full paint";
        EXPECT_EQ(once.pixel(margin), darkened.pixel(0, 0)) << "the margin is not darkened by both views";
        if (!c.sameRect)
            continue;
        // The picture reaches its rectangle's corners, and the darkened margin begins right outside.
        EXPECT_EQ(once.pixelColor(picture.topLeft()), QColor(Qt::red));
        EXPECT_EQ(once.pixelColor(picture.topRight()), QColor(Qt::green));
        EXPECT_EQ(once.pixelColor(picture.bottomLeft()), QColor(Qt::blue));
        EXPECT_EQ(once.pixelColor(picture.bottomRight()), QColor(Qt::white));
        EXPECT_EQ(once.pixel(picture.left(), picture.top() - 1), darkened.pixel(0, 0));
        EXPECT_EQ(once.pixel(picture.right(), picture.bottom() + 1), darkened.pixel(0, 0));
    }
}

TEST_F(CallScreen, OwnInvitationAnsweredShowsTheCallAtConnected) {
    auto callee = peer("700005");
    open();
    auto offer = callee->waitFor("offer");
    ASSERT_TRUE(offer);
    EXPECT_FALSE(screen->callActive());
    callee->send("answer", {{"to", pcId()},
                            {"from", callee->id},
                            {"description", QJsonObject{{"sdp", "v=0 test answer"}, {"type", "answer"}}},
                            {"session_id", (*offer)["data"].toObject()["session_id"].toString()}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->callActive(); }, 15000));
    EXPECT_FALSE(screen->answerPending());
    EXPECT_EQ(screen->remoteViews().size(), 2u);
}

TEST_F(CallScreen, CallEndsAndTheScreenLeavesOnce) {
    struct Case {
        const char* name;
        bool ownInvitation;
        bool peerDisconnects; // "leave" instead of "bye"
        bool rejected;
    };
    const Case cases[] = {
        {"bye during a call", false, false, false},
        {"peer vanished during a call", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::unique_ptr<TestPeer> other;
        QString sessionId;
        if (c.ownInvitation) {
            other = peer(QStringLiteral("71000%1").arg(int(&c - cases)));
            open();
            auto offer = other->waitFor("offer");
            ASSERT_TRUE(offer);
            sessionId = (*offer)["data"].toObject()["session_id"].toString();
        } else {
            open();
            other = peer(QStringLiteral("71000%1").arg(int(&c - cases)));
            incomingCall(*other);
            sessionId = other->id + "-" + pcId();
        }
        if (c.peerDisconnects)
            other->close();
        else
            other->send("bye", {{"session_id", sessionId}, {"from", other->id}});

        ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("Android以外"); }, 15000));
        EXPECT_TRUE(screenLeft());
        EXPECT_EQ(countLog("Android以外"), 1);
        EXPECT_EQ(countLog("peer reject"), c.rejected ? 1 : 0);
        if (c.rejected) {
            EXPECT_LT(log.indexOf("peer reject"), log.indexOf("Android以外"));
        }
        QTest::qWait(100); // the popped screen is deleted on a later turn
        EXPECT_TRUE(screen.isNull());
    }
}

TEST_F(CallScreen, AnotherPeersOfferOrByeDuringACallNeitherTakesOverNorEndsIt) {
    open();
    auto first = peer("720001");
    incomingCall(*first);
    const SessionPtr firstSession = screen->currentSession();

    // Someone else on the network offers, then says goodbye on its own session.
    auto second = peer("720002");
    ASSERT_TRUE(second->waitForPeer(pcId()));
    const QString secondSession = second->offer(pcId());
    second->send("bye", {{"session_id", secondSession}, {"from", second->id}});
    second->close();
    QTest::qWait(500);
    EXPECT_EQ(second->count("answer"), 0) << "the second call was accepted";
    EXPECT_EQ(screen->currentSession(), firstSession);
    EXPECT_TRUE(screen->callActive());
    EXPECT_FALSE(screenLeft());

    first->send("bye", {{"session_id", firstSession->sessionId}, {"from", first->id}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return screenLeft(); }, 15000));
    EXPECT_EQ(countLog("Android以外"), 1);
}

TEST_F(CallScreen, HangUpTimerEndsOnlyACallThatRunsWhenItFires) {
    open();
    timers->advance(0ms);
    auto caller = peer("730001");
    incomingCall(*caller);
    timers->advance(307s - 1ms);
    EXPECT_EQ(countLog("Timer fired, hanging up the call"), 0);
    auto stream = media.makeRemoteStream();
    media.peerConnections.back()->emitAddStream(stream);
    ASSERT_EQ(screen->remoteStreamRenderer()->srcObject(), stream);
    const QString sessionId = caller->id + "-" + pcId();

    timers->advance(1ms);
    EXPECT_EQ(countLog("Timer fired, hanging up the call"), 1);
    // The screen ends the call itself: the phone never answers its own goodbye.
    EXPECT_FALSE(screen->callActive());
    EXPECT_EQ(screen->remoteStreamRenderer()->srcObject(), nullptr);
    EXPECT_EQ(screen->currentSession(), nullptr);
    EXPECT_TRUE(screenLeft());
    EXPECT_EQ(countLog("Android以外"), 1);
    auto bye = caller->waitFor("bye");
    ASSERT_TRUE(bye) << "the goodbye did not reach the phone";
    EXPECT_EQ((*bye)["data"].toObject()["session_id"].toString(), sessionId);
}

TEST_F(CallScreen, HangUpTimerFiringWithoutACallDoesNothingNotEvenLater) {
    open();
    timers->advance(0ms);
    timers->advance(307s);
    EXPECT_EQ(countLog("Timer fired, hanging up the call"), 0);
    auto caller = peer("730002");
    incomingCall(*caller);
    timers->advance(3600s);
    QTest::qWait(200);
    EXPECT_EQ(caller->count("bye"), 0);
    EXPECT_TRUE(screen->callActive());
}

TEST_F(CallScreen, BackgroundTimerHangsUpTwentySecondsAfterTheLatestMinimiseOrPause) {
    struct Case {
        const char* name;
        std::function<void(ManualTimers&)> steps;
        bool hangsUp;
        int displayTimeLines = 0; // "Timer fired, hanging up the call"
    };
    auto minimise = [] { window::WindowEvents::instance().emitEvent("minimize"); };
    auto lifecycle = [](window::AppLifecycleState state) { window::AppLifecycle::instance().notify(state); };
    const Case cases[] = {
        {"minimised", [&](ManualTimers& t) { minimise(), t.advance(20s); }, true},
        {"minimised twice, 15 s apart",
         [&](ManualTimers& t) {
             minimise();
             t.advance(15s);
             minimise();
             t.advance(20s - 1ms);
         },
         false},
        {"paused", [&](ManualTimers& t) { lifecycle(window::AppLifecycleState::Paused), t.advance(20s); },
         true},
        {"paused, resumed",
         [&](ManualTimers& t) {
             lifecycle(window::AppLifecycleState::Paused);
             t.advance(19s);
             lifecycle(window::AppLifecycleState::Resumed);
             t.advance(60s);
         },
         false},
        {"minimised, restored only",
         [&](ManualTimers& t) {
             minimise();
             window::WindowEvents::instance().emitEvent("restore");
             t.advance(20s);
         },
         true},
        // Only the display time's hang-up logs its line.
        {"paused, resumed, display time over",
         [&](ManualTimers& t) {
             lifecycle(window::AppLifecycleState::Paused);
             t.advance(10s);
             lifecycle(window::AppLifecycleState::Resumed);
             t.advance(297s);
         },
         true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        const int depthWithScreen = navigator.depth();
        timers->advance(0ms);
        auto caller = peer(QStringLiteral("74000%1").arg(int(&c - cases)));
        incomingCall(*caller);
        log.clear();
        c.steps(*timers);
        if (c.hangsUp)
            EXPECT_TRUE(caller->waitFor("bye"));
        else
            QTest::qWait(300);
        EXPECT_EQ(caller->count("bye"), c.hangsUp ? 1 : 0);
        EXPECT_EQ(navigator.depth() < depthWithScreen, c.hangsUp); // the screen left
        EXPECT_EQ(countLog("Timer fired, hanging up the call"), c.displayTimeLines);
        delete screen.data();
        QTest::qWait(100);
    }
}

TEST_F(CallScreen, MinimisedWhileIdleTheTimerFiresHarmlessly) {
    open();
    window::WindowEvents::instance().emitEvent("minimize");
    EXPECT_TRUE(screen->backgroundTimerRunning());
    timers->advance(20s);
    EXPECT_FALSE(screen->callActive());
    EXPECT_FALSE(screenLeft());
}

TEST_F(CallScreen, LeavingByTheBackControlDisposesEverythingAndSaysNoGoodbye) {
    open();
    timers->advance(0ms);
    auto caller = peer("750001");
    incomingCall(*caller);
    window::WindowEvents::instance().emitEvent("minimize");
    ASSERT_GT(timers->pending(), 0);
    Signaling* engine = screen->signalingEngine();
    // Holding the capture stream's release keeps the engine's close, and so the engine, under way
    // after the screen has gone (its tracks' stops are not waited for).
    media.hold("dispose");

    navigator.pop(); // the title bar's back control
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen.isNull(); }, 5000));
    EXPECT_EQ(timers->pending(), 0) << "a timer of the disposed screen is still armed";
    ASSERT_TRUE(QTest::qWaitFor([&] { return media.waiting("dispose") > 0; }, 5000));
    EXPECT_FALSE(engine->onConnectionState);
    EXPECT_FALSE(engine->onCallState);
    EXPECT_FALSE(engine->onPeerList);
    EXPECT_FALSE(engine->onLocalStream);
    EXPECT_FALSE(engine->onRemoteStreamAdded);
    EXPECT_FALSE(engine->onRemoteStreamRemoved);
    media.release("dispose");

    EXPECT_TRUE(QTest::qWaitFor([&] { return media.calls.contains("renderer2.dispose"); }, 5000));
    EXPECT_TRUE(media.calls.contains("renderer1.dispose"));
    EXPECT_EQ(ui::AppShutdown::instance().stepCount(), 0);
    QTest::qWait(300);
    EXPECT_EQ(caller->count("bye"), 0);
}

TEST_F(CallScreen, WindowCloseDuringACallSaysGoodbyeBeforeTheEnd) {
    open();
    auto caller = peer("760001");
    incomingCall(*caller);
    bool done = false;
    auto runShutdown = [&]() -> QCoro::Task<> {
        co_await ui::AppShutdown::instance().runAll();
        done = true;
    };
    diagnostics::startWithoutWaiting(runShutdown(), "test shutdown");
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    auto bye = caller->waitFor("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ((*bye)["data"].toObject()["session_id"].toString(), caller->id + "-" + pcId());
}

// The server ends during a call and comes back on the same port: the call stays on screen, the
// screen connects again on its own, and the next phone pairs without anyone at the PC.
TEST_F(CallScreen, ServerGoneAndBackTheCallStaysAndTheNextPhonePairs) {
    QTemporaryDir certificates;
    ASSERT_TRUE(certificates.isValid());
    auto first = std::make_unique<TestServer>(QStringList{"--cert-dir", certificates.path()});
    const quint16 port = first->port();
    const QString certificate = first->certificatePath();
    first->applyToEnvironment();
    open();
    auto caller = std::make_unique<TestPeer>("790001", port, certificate);
    incomingCall(*caller);

    first.reset();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return log.contains("Signaling closed; connecting again in 1 s"); }, 15000));
    EXPECT_TRUE(screen->callActive()) << "the call ended with the server";
    EXPECT_FALSE(screenLeft());

    // Nobody listens yet: the attempt fails and the next one waits longer.
    timers->advance(1s);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return log.contains("Signaling closed; connecting again in 2 s"); }, 15000));

    TestServer second({"--port", QString::number(port), "--cert-dir", certificates.path()});
    ASSERT_EQ(second.port(), port);
    caller.reset();
    auto next = std::make_unique<TestPeer>("790002", port, certificate);
    EXPECT_FALSE(next->waitForPeer(pcId(), 500)); // not before the next attempt
    timers->advance(2s);
    ASSERT_TRUE(next->waitForPeer(pcId())) << "the screen did not register again";
    EXPECT_TRUE(screen->callActive());
    next->offer(pcId());
    ASSERT_TRUE(next->waitFor("answer")) << "the next phone was not answered";
    EXPECT_EQ(screen->currentSession()->sessionId, "790002-" + pcId());
    EXPECT_FALSE(screen->reconnectDue());
}

// While the server is away during a call, the screen tries again and again. Failed attempts must
// not restart the camera (each restart stops the picture the phone gets), and a server that
// accepts the client and drops it before listing it must not reset the back-off to a 1 s loop of
// handshakes. The camera restarts once the screen is really back.
TEST_F(CallScreen, ServerOutageRestartsTheCameraOncePerReconnectionAndKeepsBackingOff) {
    QTemporaryDir certificates;
    ASSERT_TRUE(certificates.isValid());
    auto first = std::make_unique<TestServer>(QStringList{"--cert-dir", certificates.path()});
    const quint16 port = first->port();
    const QString certificate = first->certificatePath();
    first->applyToEnvironment();
    open();
    auto caller = std::make_unique<TestPeer>("791001", port, certificate);
    incomingCall(*caller);
    timers->advance(1s); // the camera restart after the first connection
    const auto cameraRestarts = [&] { return media.callsStartingWith("switchCamera").size(); };
    ASSERT_EQ(cameraRestarts(), 1);

    first.reset();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return log.contains("Signaling closed; connecting again in 1 s"); }, 15000));
    timers->advance(1s);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return log.contains("Signaling closed; connecting again in 2 s"); }, 15000));
    // The next attempt reaches a server that opens the connection and drops it before any peer list.
    timers->advance(2s);
    screen->signalingEngine()->onConnectionState(SignalingState::ConnectionOpen);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return log.contains("Signaling closed; connecting again in 4 s"); }, 15000))
        << log.filter("connecting again").join('\n').toStdString();
    timers->advance(4s);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return log.count("Signaling closed; connecting again in 4 s") == 2; }, 15000))
        << log.filter("connecting again").join('\n').toStdString();
    timers->advance(1s);
    EXPECT_EQ(cameraRestarts(), 2) << "one restart for the connection that opened, none per failed attempt";

    // The server is back: one restart for the real reconnection, and the back-off starts over.
    TestServer second({"--port", QString::number(port), "--cert-dir", certificates.path()});
    ASSERT_EQ(second.port(), port);
    auto next = std::make_unique<TestPeer>("791002", port, certificate);
    timers->advance(4s);
    ASSERT_TRUE(next->waitForPeer(pcId())) << "the screen did not register again";
    timers->advance(1s);
    EXPECT_EQ(cameraRestarts(), 3);
    EXPECT_TRUE(screen->callActive());
    log.clear();
    next.reset();
    caller.reset();
}

// After a server restart the server knows of no call, so it relays a newcomer's offer; while the call on
// screen still has its media flowing, the screen itself keeps it and turns the newcomer away.
TEST_F(CallScreen, WhileItsMediaFlowsAnotherPeersOfferDoesNotReplaceTheCall) {
    QTemporaryDir certificates;
    ASSERT_TRUE(certificates.isValid());
    auto first = std::make_unique<TestServer>(QStringList{"--cert-dir", certificates.path()});
    const quint16 port = first->port();
    const QString certificate = first->certificatePath();
    first->applyToEnvironment();
    open();
    auto caller = std::make_unique<TestPeer>("790001", port, certificate);
    incomingCall(*caller);
    const SessionPtr shown = screen->currentSession();
    ASSERT_FALSE(media.peerConnections.empty());
    media.peerConnections.back()->emitIceConnectionState(media::RTCIceConnectionState::Connected);

    first.reset();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return log.contains("Signaling closed; connecting again in 1 s"); }, 15000));
    TestServer second({"--port", QString::number(port), "--cert-dir", certificates.path()});
    ASSERT_EQ(second.port(), port);
    auto stranger = std::make_unique<TestPeer>("790002", port, certificate);
    timers->advance(1s);
    ASSERT_TRUE(stranger->waitForPeer(pcId())) << "the screen did not register again";
    const QString strangerSession = stranger->offer(pcId());
    ASSERT_TRUE(stranger->waitFor("bye")) << "the stranger's session was not turned away";
    EXPECT_EQ(stranger->count("answer"), 0);
    EXPECT_EQ(screen->currentSession(), shown);
    EXPECT_TRUE(screen->callActive());
    stranger->send("bye", {{"session_id", strangerSession}, {"from", stranger->id}});
    QTest::qWait(300);
    EXPECT_TRUE(screen->callActive()) << "the stranger's goodbye ended the call";
    EXPECT_FALSE(screenLeft());
}

TEST_F(CallScreen, IdleBodyHoldsThePanelAndOneInvisibleRowPerPeer) {
    open();
    auto a = peer("770001");
    auto b = peer("770002");
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->peerRows().size() == 3; }, 15000));
    QTest::qWait(100); // the layout places the new rows
    ParentWidget* panel = screen->pairingPanel();
    ASSERT_NE(panel, nullptr);
    const QString token = panel->content()->pairingToken;
    // Below the panel, one under the other in list order.
    int above = panel->mapTo(screen, QPoint(0, panel->height() - 1)).y();
    for (auto* row : screen->peerRows()) {
        EXPECT_EQ(row->height(), CallSample::kRowHeight);
        const int top = row->mapTo(screen, QPoint(0, 0)).y();
        EXPECT_GT(top, above);
        above = top;
    }
    // Rebuilding the idle body keeps its panel (and token).
    EXPECT_EQ(screen->pairingPanel(), panel);
    EXPECT_EQ(panel->content()->pairingToken, token);
}

TEST_F(CallScreen, StreamsArrivingBeforeTheRenderersAreReadyAreBoundOnceTheyAre) {
    media.hold("initialize");
    open();
    auto caller = peer("780001");
    incomingCall(*caller);
    auto stream = media.makeRemoteStream();
    media.peerConnections.back()->emitAddStream(stream);
    EXPECT_EQ(screen->remoteStreamRenderer()->srcObject(), nullptr);
    media.release("initialize");
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen->remoteStreamRenderer()->srcObject() == stream; }, 5000));
    EXPECT_TRUE(screen->localStreamRenderer()->srcObject() != nullptr); // the captured camera
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
