// Unattended mode from end to end, with no input at all: the root window with the stored setting
// on, our server over loopback TLS, the call screen with the real GStreamer engine, and
// headless-Chromium phones. Three phones calling one after the other: each picture is shown, and
// the call screen is back after each call (prints the time from the home screen's return to the
// next call screen's registration with the server, the 3 s countdown included). A phone left on
// its stand after the display time ended its call does not keep the mirror from the next person.
// And a mirror left alone through a server restart still pairs with a waiting phone page.

#include "platform/diagnostics/log.h"
#include "platform/media/gst/gst_media_engine.h"
#include "platform/media/video_view.h"
#include "support/chromium_phone.h"
#include "support/e2e/e2e_engine.h"
#include "support/test_server.h"
#include "view/src/call_sample/call_sample.h"
#include "view/ui/my_app.h"
#include "view/ui/unattended_mode.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr int kPhoneWidth = 640;
constexpr int kPhoneHeight = 480;

TEST(UnattendedMirror, ServesPhoneAfterPhoneWithNobodyTouchingIt) {
    QTemporaryDir preferences;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, preferences.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, preferences.path());
    QSettings().setValue(QStringLiteral("app/unattended"), true);

    TestServer server;
    server.applyToEnvironment();
    QStringList log;
    diagnostics::setLogObserver([&](const QString& line) { log << line; });

    MyApp::Options options;
    options.serverCommandLine = QStringLiteral("sleep 120"); // the test runs its own server
    options.callScreen = [&](const QString&) {
        return new CallSample(server.host(), kavelo::testing::e2eEngine());
    };
    options.exitApplication = [](int) {};
    MyApp root(kavelo::testing::e2eEngine(), options);
    root.resize(1280, 800);
    root.show();
    const auto shownCallScreen = [&] { return qobject_cast<CallSample*>(root.navigator().top()); };

    // The moment each call screen leaves, and whether the home screen then says it comes back.
    QElapsedTimer sinceHome;
    int homeNoticesShown = 0;
    QObject::connect(&root.navigator(), &ui::Navigator::topChanged, &root, [&] {
        if (root.navigator().depth() != 1)
            return;
        sinceHome.start();
        homeNoticesShown += root.unattendedMode().notice() && root.unattendedMode().notice()->isVisible();
    });

    QList<QPointer<CallSample>> screens;
    for (int visitor = 1; visitor <= 3; ++visitor) {
        SCOPED_TRACE(visitor);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownCallScreen() && shownCallScreen()->ownId(); }, 30000))
            << "the call screen did not come (back) by itself";
        CallSample* screen = shownCallScreen();
        if (sinceHome.isValid())
            printf("[figures] call %d ended -> call screen registered again: %lld ms\n", visitor - 1,
                   static_cast<long long>(sinceHome.elapsed()));
        for (const auto& earlier : screens)
            EXPECT_NE(earlier.data(), screen) << "a new call screen for every visitor";
        screens << screen;
        int frames = 0;
        QObject::connect(screen->remoteStreamRenderer(), &media::VideoRenderer::frameAvailable, screen,
                         [&frames] { ++frames; });

        auto phone = std::make_unique<ChromiumPhone>(
            ChromiumPhone::Options{.serverUrl = ChromiumPhone::serverUrl(server.host(), server.port()),
                                   .id = QStringLiteral("61000%1").arg(visitor),
                                   .mode = "auto",
                                   .width = kPhoneWidth,
                                   .height = kPhoneHeight});
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen->callActive(); }, 30000)) << "no call";
        auto* renderer = screen->remoteStreamRenderer();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return frames > 10 && renderer->videoWidth() == kPhoneWidth &&
                       renderer->videoHeight() == kPhoneHeight;
            },
            30000))
            << "no picture of the phone: " << frames << " frames at " << renderer->videoWidth() << "x"
            << renderer->videoHeight();
        const auto views = screen->remoteViews();
        ASSERT_EQ(views.size(), 2u);
        ASSERT_TRUE(QTest::qWaitFor([&] { return views[1]->framesPainted() > 0; }, 10000))
            << "nothing painted";

        // The visitor leaves: a goodbye, or the phone app swiped away.
        if (visitor == 2) {
            phone->kill();
        } else {
            EXPECT_EQ(phone->evaluate("window.phone.bye()"), "true");
            phone.reset();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return homeNoticesShown == visitor; }, 30000))
            << "the call screen stayed after the call, or the home screen did not say it comes back";
        phone.reset();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownCallScreen() && shownCallScreen()->ownId(); }, 30000))
        << "the call screen did not come back after the last visitor";
    printf("[figures] call 3 ended -> call screen registered again: %lld ms\n",
           static_cast<long long>(sinceHome.elapsed()));
    EXPECT_EQ(log.count(QStringLiteral("Android以外")), 3);
    diagnostics::setLogObserver(nullptr);
}

// The served phone page in Chromium; `page` empty: a blank page, sent to the server's page later.
std::unique_ptr<ChromiumPhone> openPhonePage(const QString& page) {
    return std::make_unique<ChromiumPhone>(
        ChromiumPhone::Options{.page = page.isEmpty() ? QStringLiteral("about:blank") : page});
}

QString servedPage(const TestServer& server) {
    return QStringLiteral("https://%1:%2/").arg(server.host()).arg(server.port());
}

TEST(UnattendedMirror, APhoneLeftOnItsStandDoesNotKeepTheMirrorFromTheNextPerson) {
    QTemporaryDir preferences;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, preferences.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, preferences.path());
    QSettings().setValue(QStringLiteral("app/unattended"), true);
    // The display time, shortened: each call is hung up 3 + 7 s after it starts.
    QSettings().setValue(QStringLiteral("videoCallDisconnectTime"), 3.0);

    TestServer server;
    server.applyToEnvironment();
    QStringList log;
    diagnostics::setLogObserver([&](const QString& line) { log << line; });

    MyApp* rootPointer = nullptr;
    MyApp::Options options;
    options.serverCommandLine = QStringLiteral("sleep 120"); // the test runs its own server
    options.callScreen = [&](const QString&) {
        return new CallSample(server.host(), kavelo::testing::e2eEngine(),
                              {.unattended = rootPointer->unattendedMode().enabled()});
    };
    options.exitApplication = [](int) {};
    MyApp root(kavelo::testing::e2eEngine(), options);
    rootPointer = &root;
    root.resize(1280, 800);
    root.show();
    const auto shownCallScreen = [&] { return qobject_cast<CallSample*>(root.navigator().top()); };
    QElapsedTimer sinceReopening;
    QObject::connect(&root.navigator(), &ui::Navigator::topChanged, &root, [&](QWidget* top) {
        if (qobject_cast<CallSample*>(top))
            sinceReopening.start();
    });

    // A calls the PC and is hung up by the display time; its page stays open on the stand.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownCallScreen() && shownCallScreen()->ownId(); }, 30000));
    auto phoneA = openPhonePage(servedPage(server));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownCallScreen() && shownCallScreen()->callActive(); }, 30000))
        << "no call with A";
    auto phoneB = openPhonePage({}); // the browser is up; B opens the page later
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("Timer fired, hanging up the call"); }, 30000));
    ASSERT_TRUE(phoneA->waitForLine(QRegularExpression("^PHONE bye received"), 10000));
    const int aLinesAfterHangUp = phoneA->lineCount();

    // B opens the page while the home screen counts down.
    ASSERT_TRUE(QTest::qWaitFor([&] { return root.unattendedMode().reopenPending(); }, 10000));
    phoneB->evaluate(QStringLiteral("location.href = '%1'; true").arg(servedPage(server)));
    const auto bConnected = phoneB->waitForLine(QRegularExpression(R"(^PHONE connected id=(\S+)$)"), 10000);
    ASSERT_TRUE(bConnected);
    const QString bId = bConnected->captured(1);

    ASSERT_TRUE(QTest::qWaitFor([&] { return shownCallScreen() != nullptr; }, 10000)) << "no reopening";
    CallSample* screen = shownCallScreen();
    int frames = 0;
    QObject::connect(screen->remoteStreamRenderer(), &media::VideoRenderer::frameAvailable, screen,
                     [&frames] { ++frames; });
    const bool bShown = QTest::qWaitFor(
        [&] {
            return screen->callActive() && screen->currentSession() &&
                   screen->currentSession()->peerId == bId && frames > 0 && screen->remoteViews().size() == 2;
        },
        5000);
    printf("[figures] call screen reopened -> B's picture: %lld ms\n",
           static_cast<long long>(sinceReopening.elapsed()));
    EXPECT_TRUE(bShown) << "B's picture was not on the screen within 5 s of the reopening";
    EXPECT_TRUE(phoneB->waitForLine(QRegularExpression("^PHONE state=映像を送信中$"), 10000));

    // A is neither invited nor calling by itself, also after its page's own wait for a PC.
    QTest::qWait(5000);
    const QStringList aLater = phoneA->consoleLines().mid(aLinesAfterHangUp);
    EXPECT_TRUE(aLater.filter(QRegularExpression("^PHONE (offer received|offer sent)")).isEmpty())
        << aLater.join('\n').toStdString();
    EXPECT_EQ(phoneA->evaluate("document.getElementById('again').hidden"), "false")
        << "A's page does not offer to mirror again";
    EXPECT_TRUE(screen->callActive());
    diagnostics::setLogObserver(nullptr);
}

// Forwards connections to the server's port while open; refuses them while shut. It lets the test
// decide that the phone page is back on a restarted server before the PC is.
class Gate : public QObject {
  public:
    explicit Gate(quint16 target) : _target(target) {
        _listener.listen(QHostAddress::LocalHost, 0);
        connect(&_listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* inbound = _listener.nextPendingConnection()) {
                inbound->setParent(this);
                if (!_open) {
                    inbound->abort();
                    inbound->deleteLater();
                    continue;
                }
                auto* outbound = new QTcpSocket(this);
                outbound->connectToHost(QHostAddress::LocalHost, _target);
                const auto pipe = [](QTcpSocket* from, QTcpSocket* to) {
                    connect(from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
                    connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
                };
                pipe(inbound, outbound);
                connect(outbound, &QTcpSocket::connected, inbound,
                        [inbound, outbound] { outbound->write(inbound->readAll()); });
                connect(outbound, &QTcpSocket::readyRead, inbound,
                        [inbound, outbound] { inbound->write(outbound->readAll()); });
                connect(outbound, &QTcpSocket::disconnected, inbound,
                        [inbound] { inbound->disconnectFromHost(); });
                connect(outbound, &QTcpSocket::errorOccurred, inbound, [inbound] { inbound->abort(); });
            }
        });
    }
    quint16 port() const { return _listener.serverPort(); }
    void setOpen(bool open) { _open = open; }

  private:
    QTcpServer _listener;
    quint16 _target;
    bool _open = true;
};

TEST(UnattendedMirror, IdleScreenAndWaitingPagePairAfterTheServerRestarts) {
    QTemporaryDir certificates; // kept over the restart: the PC trusts that certificate only
    auto server = std::make_unique<TestServer>(QStringList{"--cert-dir", certificates.path()});
    const quint16 port = server->port();
    server->applyToEnvironment();
    Gate gate(port);
    qputenv("KAVELO_SIGNALING_PORT", QByteArray::number(gate.port()));

    ui::Navigator navigator;
    navigator.resize(1280, 800);
    navigator.push(new QWidget, "home");
    navigator.show();
    QPointer<CallSample> screen = new CallSample(server->host(), kavelo::testing::e2eEngine());
    navigator.push(screen, CallSample::kTitle);
    // Alone on the server: nobody to invite yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->ownId() && screen->peerList().size() == 1; }, 30000));

    // The server restarts; the page is back on it before the PC.
    gate.setOpen(false);
    server.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->reconnectDue(); }, 10000));
    server = std::make_unique<TestServer>(
        QStringList{"--port", QString::number(port), "--cert-dir", certificates.path()});
    ASSERT_EQ(server->port(), port);
    auto page = openPhonePage(servedPage(*server));
    const auto connected = page->waitForLine(QRegularExpression(R"(^PHONE connected id=(\S+)$)"), 30000);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(page->waitForLine(QRegularExpression("^PHONE peers=" + connected->captured(1) + "$")));
    gate.setOpen(true);

    int frames = 0;
    QObject::connect(screen->remoteStreamRenderer(), &media::VideoRenderer::frameAvailable, screen,
                     [&frames] { ++frames; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen && screen->callActive() && frames > 10; }, 30000))
        << "the screen and the page are still waiting for each other\n"
        << page->consoleLines().join('\n').toStdString();
    delete screen.data();
    QTest::qWait(500); // the engine closes its peer connections
    server->applyToEnvironment();
}
} // namespace
