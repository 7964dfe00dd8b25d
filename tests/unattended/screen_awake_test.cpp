// Keeping the display awake, over a real D-Bus session bus that the test starts (dbus-daemon
// --session) with a small stand-in org.freedesktop.ScreenSaver service on it: Inhibit while the
// real call screen is shown, UnInhibit with the same cookie after it.

#include "fake_network_info.h"
#include "manual_timers.h"
#include "shell_fixtures.h"

#include "fakes/fake_media_engine.h"
#include "platform/diagnostics/log.h"
#include "platform/display/dbus/dbus_screen_saver_inhibitor.h"
#include "support/test_server.h"
#include "view/src/call_sample/call_sample.h"
#include "view/ui/call_screen_awake.h"
#include "view/ui/my_app.h"
#include "view/window/navigator.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <set>

namespace {

// What the desktop's screen saver service does with these two calls: hand out cookies, and take
// them back.
class StandInScreenSaver : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
  public:
    // Grants and hand-backs in the order they happened. An Inhibit whose answer is held appears
    // here only once it is granted.
    QStringList calls;
    // Cookies granted and not yet handed back; empty means that nothing keeps the display awake.
    std::set<uint> active;
    // Hold the answers to Inhibit until answerHeld().
    bool holdAnswers = false;
    QDBusConnection* bus = nullptr; // the connection the service is offered on

    // The bus pointer must be set before this is called. The list is emptied before answering, so
    // a second call answers nothing twice. Cookies are drawn here, in the order the calls arrived,
    // and the reply carries a uint just as the direct return does.
    void answerHeld() {
        for (const QDBusMessage& call : std::exchange(_held, {}))
            bus->send(call.createReply(QVariant::fromValue(
                _grant(call.arguments().at(0).toString(), call.arguments().at(1).toString()))));
    }

  public slots:
    uint Inhibit(const QString& application, const QString& reason) {
        if (holdAnswers) {
            // With a delayed reply Qt does not send the return value, so the 0 never reaches the
            // caller as a cookie. The message is stored because the D-Bus context is valid only
            // during the call, and the later reply is built from it.
            setDelayedReply(true);
            _held.append(message());
            return 0;
        }
        return _grant(application, reason);
    }
    void UnInhibit(uint cookie) {
        calls << QStringLiteral("UnInhibit %1").arg(cookie);
        // Erasing an unknown cookie changes nothing, but the call has already been recorded, so a
        // wrong or repeated hand-back still shows in the list.
        active.erase(cookie);
    }

  private:
    uint _grant(const QString& application, const QString& reason) {
        // Numbers run on for the life of the object: the first grant gets 41, the next 42, even
        // when 41 has been handed back.
        const uint cookie = _nextCookie++;
        calls << QStringLiteral("Inhibit %1 %2 -> %3").arg(application, reason).arg(cookie);
        active.insert(cookie);
        return cookie;
    }
    QList<QDBusMessage> _held;
    uint _nextCookie = 41;
};

class SessionBus : public ::testing::Test {
  protected:
    void SetUp() override {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        // Skipping here keeps the test body from running, but TearDown still runs, with no daemon
        // started and both connection pointers null.
        if (daemon.isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        // --nofork keeps the daemon as this very child process, so that killing it ends the bus;
        // --print-address=1 writes the bus address to standard output.
        _daemon.start(daemon, {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(_daemon.waitForStarted(5000));
        // Waits for a complete line, since a partial read would give a truncated address.
        ASSERT_TRUE(QTest::qWaitFor([this] { return _daemon.canReadLine(); }, 10000)) << "no bus address";
        address = QString::fromUtf8(_daemon.readLine()).trimmed();

        // Two separately named connections make service and client distinct peers, so the calls
        // really travel over the bus. Qt keeps connections by name, which is why TearDown
        // disconnects both names.
        serviceBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "service"));
        clientBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "client"));
        ASSERT_TRUE(serviceBus->isConnected() && clientBus->isConnected());
        diagnostics::setLogObserver([this](const QString& line) { log << line; });
    }
    // The observer goes first because it writes into this fixture. The handles are dropped before
    // the names are disconnected, since Qt closes a connection only when no QDBusConnection refers
    // to it any more.
    void TearDown() override {
        diagnostics::setLogObserver(nullptr);
        serviceBus.reset();
        clientBus.reset();
        QDBusConnection::disconnectFromBus("service");
        QDBusConnection::disconnectFromBus("client");
        _daemon.kill();
        // Reaps the child, so the QProcess is not destroyed while its process is still running.
        _daemon.waitForFinished(5000);
    }
    // The object is registered before the service name, so a client that sees the name appear
    // finds the object behind it.
    void offerService() {
        screenSaver.bus = serviceBus.get();
        ASSERT_TRUE(serviceBus->registerObject(display::DBusScreenSaverInhibitor::kPath, &screenSaver,
                                               QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(serviceBus->registerService(display::DBusScreenSaverInhibitor::kService));
    }
    std::unique_ptr<display::DBusScreenSaverInhibitor> inhibitor() {
        // The connection is looked up when the inhibitor asks for it, so clientBus must still be
        // set then. Tests keep the inhibitor in their body, which ends before TearDown resets it.
        return std::make_unique<display::DBusScreenSaverInhibitor>([this] { return *clientBus; },
                                                                   QStringLiteral("kavelo-test"));
    }

    QString address;
    std::unique_ptr<QDBusConnection> serviceBus;
    std::unique_ptr<QDBusConnection> clientBus;
    StandInScreenSaver screenSaver;
    QStringList log;

  private:
    QProcess _daemon;
};

TEST_F(SessionBus, HeldWhileTheCallScreenIsShownAndHandedBackWhenItGoes) {
    offerService();
    TestServer server;
    server.applyToEnvironment();
    // Media and network are declared before the navigator, so they outlive the screens that use
    // them.
    fakes::FakeMediaEngine media;
    auto network = std::make_shared<FakeNetworkInfo>();
    network->listing = "inet 192.168.1.10/24";
    ui::Navigator navigator;
    navigator.resize(800, 600);
    navigator.push(new QWidget, "home");
    navigator.show();
    ui::CallScreenAwake awake(navigator, inhibitor());

    navigator.push(new QWidget, "another page");
    // That nothing happens cannot be waited for as a condition, so the test allows a fixed time
    // for a wrong call to arrive.
    QTest::qWait(300);
    EXPECT_TRUE(screenSaver.calls.isEmpty()) << "held for a page that is not the call screen";
    navigator.pop();

    // The second opening shows that a hold can be taken again after it was handed back.
    for (int opening = 1; opening <= 2; ++opening) {
        SCOPED_TRACE(opening);
        // Cleared for each opening so that the count below is exactly one Inhibit and one
        // UnInhibit. The cookies are not reset, so the value is read from the service rather than
        // assumed.
        screenSaver.calls.clear();
        QPointer<CallSample> screen = new CallSample(server.host(), media, {.networkInfo = network});
        navigator.push(screen, CallSample::kTitle);
        ASSERT_TRUE(QTest::qWaitFor([&] { return screenSaver.active.size() == 1; }, 10000)) << "no Inhibit";
        const uint cookie = *screenSaver.active.begin();
        EXPECT_EQ(screenSaver.calls, QStringList{QStringLiteral("Inhibit kavelo-test %1 -> %2")
                                                     .arg(ui::CallScreenAwake::kReason)
                                                     .arg(cookie)});

        // Staff leave by the back control.
        auto* back = navigator.findChild<QToolButton*>(QStringLiteral("backButton"));
        ASSERT_NE(back, nullptr);
        back->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return screenSaver.active.empty(); }, 10000)) << "no UnInhibit";
        EXPECT_EQ(screenSaver.calls.last(), QStringLiteral("UnInhibit %1").arg(cookie));
        EXPECT_EQ(screenSaver.calls.size(), 2);
        // The QPointer turns null when the screen is deleted, which may come later than its
        // removal from the navigator.
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen.isNull(); }, 5000));
    }
    // What the screens left under way ends before the test does.
    media.finishPendingOperations();
    EXPECT_TRUE(QTest::qWaitFor([&] { return network->idle(); }, 10000));
}

TEST_F(SessionBus, ReleasedBeforeTheServiceAnsweredStillEndsTheHold) {
    offerService();
    screenSaver.holdAnswers = true;
    auto keeper = inhibitor();
    keeper->inhibit(QStringLiteral("r"));
    keeper->release();
    keeper->inhibit(QStringLiteral("r")); // and held again meanwhile
    keeper->release();
    // Gives both Inhibit calls time to reach the service, because answerHeld() answers only what
    // has arrived by then.
    QTest::qWait(300);
    screenSaver.answerHeld();
    // Two held calls are granted 41 and 42, and each of those cookies must come back: two grants
    // and two hand-backs make four entries.
    ASSERT_TRUE(QTest::qWaitFor([&] { return screenSaver.calls.count() == 4; }, 10000))
        << screenSaver.calls.join(" | ").toStdString();
    // Leaves time for a surplus call to arrive before the final state is checked.
    QTest::qWait(300);
    EXPECT_TRUE(screenSaver.active.empty()) << screenSaver.calls.join(" | ").toStdString();
    EXPECT_FALSE(keeper->held());
}

TEST_F(SessionBus, AnAnswerForAnEarlierHoldDoesNotEndTheCurrentOne) {
    offerService();
    auto keeper = inhibitor();
    screenSaver.holdAnswers = true;
    keeper->inhibit(QStringLiteral("r"));
    keeper->release();
    screenSaver.holdAnswers = false;
    keeper->inhibit(QStringLiteral("r"));
    QTest::qWait(300);
    screenSaver.answerHeld(); // the first hold's cookie arrives last
    // Two grants and one hand-back make three entries, which leaves one cookie out for the hold
    // that is still wanted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return screenSaver.calls.count() == 3; }, 10000));
    QTest::qWait(200);
    EXPECT_EQ(screenSaver.active.size(), 1u) << screenSaver.calls.join(" | ").toStdString();
    // Destroying the inhibitor without release() must hand back its cookie too.
    keeper.reset(); // the window closes
    ASSERT_TRUE(QTest::qWaitFor([&] { return screenSaver.active.empty(); }, 10000));
}

TEST_F(SessionBus, WithoutTheServiceOrWithoutABusItLogsAndGoesOn) {
    struct Case {
        const char* name;
        // A function rather than a connection, so that the failing connection attempt is made when
        // the inhibitor asks for its bus.
        std::function<QDBusConnection()> bus;
        QString logStart;
        int lines; // per failed call, or once for a missing bus
    };
    const Case cases[] = {
        {"no screen saver on the bus", [this] { return *clientBus; },
         QStringLiteral("Screen saver inhibit failed: "), 2},
        {"no session bus",
         [] { return QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "dead"); },
         QStringLiteral("No D-Bus session bus: the display may go to sleep"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        display::DBusScreenSaverInhibitor keeper(c.bus, QStringLiteral("kavelo-test"));
        // Two rounds separate the two kinds of report: a failed call is logged in each round,
        // giving two lines, while a missing bus is logged once and stays at one.
        for (int i = 0; i < 2; ++i) {
            keeper.inhibit(QStringLiteral("r"));
            QTest::qWait(300);
            EXPECT_FALSE(keeper.held()) << "held without a cookie";
            keeper.release();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !log.isEmpty(); }, 10000));
        // Waits on after the first line, so that a surplus one would be counted.
        QTest::qWait(300);
        EXPECT_TRUE(log.first().startsWith(c.logStart)) << log.first().toStdString();
        EXPECT_EQ(log.size(), c.lines) << log.join(" | ").toStdString();
    }
    // connectToBus registers the name even when connecting fails, so it is dropped here.
    QDBusConnection::disconnectFromBus("dead");
}

// At log-in the desktop's screen saver service may start after the application: the hold is asked
// for again while the call screen stays, and counts as held only once granted.
TEST_F(SessionBus, TheRootsHoldIsRetriedWhenTheServiceStartsLate) {
    // Qt opens the session bus on first use and then keeps that connection, so the address has to
    // be in place before MyApp is built.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8()); // the root's session bus
    ScratchPreferences preferences;
    fakes::FakeMediaEngine media;
    auto network = std::make_shared<FakeNetworkInfo>();
    network->listing = "inet 192.168.1.10/24";
    MyApp::Options options;
    options.urlOpener = std::make_shared<RecordingUrlOpener>();
    // A command that merely stays alive for a minute, so no real server is started.
    options.serverCommandLine = QStringLiteral("sleep 60");
    // Captures media and network by reference; both are declared before root and so outlive it.
    options.callScreen = [&](const QString& host) {
        return new CallSample(host, media,
                              {.timers = std::make_shared<ManualTimers>(), .networkInfo = network});
    };
    options.exitApplication = [](int) {};
    MyApp root(media, options);
    root.show();
    auto* awake = root.findChild<ui::CallScreenAwake*>();
    ASSERT_NE(awake, nullptr);

    root.connectionButton()->openCallScreen();
    // No service is on the bus yet, so the first request fails. Waiting for that failure before
    // offering the service ensures that a later grant comes from a retry.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return log.filter("Screen saver inhibit failed").size() == 1; }, 10000));
    EXPECT_FALSE(awake->inhibitor().held()) << "held without a cookie";
    offerService(); // the desktop's service comes up
    // The limit is the inhibitor's own first retry delay plus five seconds, so it follows when
    // that delay is changed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return awake->inhibitor().held(); },
                                int(display::DBusScreenSaverInhibitor::kFirstRetryDelay.count()) + 5000))
        << "the hold was not asked for again";
    EXPECT_EQ(screenSaver.active.size(), 1u);

    // Taken before the pop, while the call screen is still on top, so that its deletion can be
    // observed afterwards.
    QPointer<QWidget> screen = root.navigator().top();
    root.navigator().pop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return screenSaver.active.empty(); }, 10000));
    EXPECT_FALSE(awake->inhibitor().held());
    // What the screen left under way ends before the test does.
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen.isNull(); }, 5000));
    media.finishPendingOperations();
}
} // namespace

#include "screen_awake_test.moc"
