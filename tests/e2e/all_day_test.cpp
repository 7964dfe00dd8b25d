// The mirror left running all day, with the bad things done for real: the display time runs out
// during a call, the server program is killed during a call, the phone freezes. Real server over
// loopback TLS, the call screen with the real GStreamer engine, headless Chromium as the phone.

#include "platform/diagnostics/log.h"
#include "platform/media/gst/gst_media_engine.h"
#include "platform/prefs/preference_store.h"
#include "support/child_sanitizer_reports.h"
#include "support/chromium_phone.h"
#include "support/e2e/e2e_engine.h"
#include "support/test_server.h"
#include "view/server_launch/server_launcher.h"
#include "view/src/call_sample/call_sample.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace {

class AllDay : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(preferences.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, preferences.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, preferences.path());
        diagnostics::setLogObserver([this](const QString& line) { log << line; });
        navigator.resize(1280, 800);
        navigator.push(new QWidget, "home");
        navigator.show();
    }
    void TearDown() override {
        delete screen.data();
        QTest::qWait(500); // the engine closes its peer connections
        diagnostics::setLogObserver(nullptr);
    }

    void storeDuration(const QString& key, double seconds) {
        bool done = false;
        [](QString key, double seconds, bool* done) -> QCoro::Task<> {
            auto store = co_await prefs::PreferenceStore::open();
            co_await store->setDouble(key, seconds);
            *done = true;
        }(key, seconds, &done);
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    }

    void openScreen(const QString& host) {
        framesReceived = 0;
        screen = new CallSample(host, kavelo::testing::e2eEngine());
        navigator.push(screen, CallSample::kTitle);
        ASSERT_TRUE(QTest::qWaitFor([this] { return screen->ownId().has_value(); }, 30000))
            << "the call screen did not register with the server";
        QObject::connect(screen->remoteStreamRenderer(), &media::VideoRenderer::frameAvailable, screen,
                         [this] { ++framesReceived; });
    }
    std::unique_ptr<ChromiumPhone> startPhone(const QString& id, quint16 port, const QString& mode = "auto") {
        return std::make_unique<ChromiumPhone>(
            ChromiumPhone::Options{.serverUrl = ChromiumPhone::serverUrl("127.0.0.1", port),
                                   .id = id,
                                   .mode = mode,
                                   .camera = "pattern"});
    }
    // A call with the phone whose picture arrives.
    void expectCallWithPicture() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen && screen->callActive(); }, 30000)) << "no call";
        ASSERT_TRUE(QTest::qWaitFor([&] { return framesReceived > 10; }, 30000)) << "no picture";
    }
    bool screenLeft() const { return navigator.depth() == 1; }

    QTemporaryDir preferences;
    ui::Navigator navigator;
    QPointer<CallSample> screen;
    QStringList log;
    int framesReceived = 0;
};

TEST_F(AllDay, DisplayTimeOverEndsTheCallAndTheScreenLeaves) {
    storeDuration("videoCallDisconnectTime", 13); // the hang-up 20 s after the screen opens
    TestServer server;
    server.applyToEnvironment();
    auto phone = startPhone("610001", server.port());
    ASSERT_TRUE(phone->waitForLine(QRegularExpression("^PHONE peers=610001$")));
    openScreen(server.host());
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("Timer will fire after 20 seconds"); }, 5000));
    expectCallWithPicture();
    ASSERT_FALSE(log.contains("Timer fired, hanging up the call")) << "the call came too late to test";
    ASSERT_NE(screen->remoteStreamRenderer()->srcObject(), nullptr);
    // Whether the screen still showed the call's picture when it left (it is deleted soon after).
    std::optional<bool> pictureWhenLeft;
    QObject::connect(&navigator, &ui::Navigator::popped, screen, [&](QWidget* page) {
        if (page == screen.data())
            pictureWhenLeft = screen->remoteStreamRenderer()->srcObject() != nullptr;
    });

    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("Timer fired, hanging up the call"); }, 30000));
    QElapsedTimer sinceTimer;
    sinceTimer.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return screenLeft(); }, 2000)) << "the screen stayed";
    ASSERT_TRUE(pictureWhenLeft.has_value()) << "the call screen did not leave through the navigator";
    EXPECT_FALSE(*pictureWhenLeft) << "the picture stayed";
    printf("[figures] display time over -> home screen %lld ms\n",
           static_cast<long long>(sinceTimer.elapsed()));
    EXPECT_TRUE(phone->waitForLine(QRegularExpression("^PHONE bye received"), 10000))
        << "the goodbye did not reach the phone";
}

// The server program as the application runs it: its own copy in a scratch folder, started by
// the launcher from the working directory with the default command line.
class SupervisedServer {
  public:
    SupervisedServer() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        QDir().mkpath(folder.filePath("Server"));
        program = folder.filePath("Server/KAVELO_Server");
        EXPECT_TRUE(QFile::copy(QString::fromUtf8(KAVELO_SERVER_EXECUTABLE), program));
        _previousDirectory = QDir::currentPath();
        QDir::setCurrent(folder.path());
        qputenv("KAVELO_SERVER_ADDRESS", "127.0.0.1");
        qputenv("KAVELO_SERVER_PORT", QByteArray::number(port));
        qputenv("KAVELO_SERVER_CERT_DIR", folder.filePath("Server").toLocal8Bit());
        qputenv("KAVELO_SIGNALING_PORT", QByteArray::number(port));
        qputenv("KAVELO_SERVER_CERT", folder.filePath("Server/kavelo-server.crt").toLocal8Bit());
        sanitizerReports.applyToThisProcess(); // the servers the launcher starts inherit it
        launcher = std::make_unique<ServerLauncher>();
    }
    ~SupervisedServer() {
        launcher.reset();
        // Every run of the server has ended (a sanitizer build's leak check included) before its
        // reports are read.
        EXPECT_TRUE(QTest::qWaitFor([&] { return processes().isEmpty(); }, 60000))
            << "the server outlived its launcher";
        sanitizerReports.check(QStringLiteral("KAVELO_Server"));
        QDir::setCurrent(_previousDirectory);
        for (const char* name : {"KAVELO_SERVER_ADDRESS", "KAVELO_SERVER_PORT", "KAVELO_SERVER_CERT_DIR"})
            qunsetenv(name);
    }
    // Processes running this copy of the program.
    QList<int> processes() const {
        QList<int> found;
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            bool isPid = false;
            const int pid = entry.toInt(&isPid);
            if (isPid && QFile::symLinkTarget("/proc/" + entry + "/exe") == program)
                found << pid;
        }
        return found;
    }

    QTemporaryDir folder;
    ChildSanitizerReports sanitizerReports;
    QString program;
    quint16 port = 0;
    std::unique_ptr<ServerLauncher> launcher;

  private:
    QString _previousDirectory;
};

TEST_F(AllDay, ServerKilledDuringACallRunsAgainAndTheNextPhonePairs) {
    SupervisedServer server;
    const auto listening = [&] {
        return int(log.filter(ServerLauncher::kLogPrefix + "listening on").size());
    };
    server.launcher->ensureRunning();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listening() == 1; }, 20000)) << log.join("\n").toStdString();
    openScreen("127.0.0.1");
    auto first = startPhone("620001", server.port);
    expectCallWithPicture();

    const QList<int> killed = server.processes();
    ASSERT_EQ(killed.size(), 1);
    ::kill(killed.front(), SIGKILL);
    QElapsedTimer sinceKill;
    sinceKill.start();
    // How soon is a figure (printed below), not a check: the restart only has to happen.
    EXPECT_TRUE(QTest::qWaitFor([&] { return listening() == 2; }, 30000)) << "the server did not run again";
    printf("[figures] server killed -> listening again %lld ms\n",
           static_cast<long long>(sinceKill.elapsed()));

    // The call's media does not pass through the server: the picture goes on.
    const int framesBefore = framesReceived;
    QTest::qWait(1000);
    EXPECT_TRUE(screen && screen->callActive()) << "the call ended with the server";
    EXPECT_GT(framesReceived, framesBefore) << "the picture stopped";

    // The next phone finds the PC again once it is listed; while the call on screen still has its picture,
    // it is turned away instead of taking the mirror over (anyone on the Wi-Fi could offer).
    auto second = startPhone("620002", server.port, "offer");
    ASSERT_TRUE(second->waitForLine(QRegularExpression("^PHONE offer sent to=" + *screen->ownId()), 30000))
        << "the second phone did not see the PC";
    EXPECT_TRUE(second->waitForLine(QRegularExpression("^PHONE bye received"), 30000))
        << "the second phone was not turned away";
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->currentSession() ? screen->currentSession()->sessionId : QString(),
              "620001-" + *screen->ownId());
    EXPECT_TRUE(screen->callActive());
    EXPECT_TRUE(second->consoleLines().filter(QRegularExpression("^PHONE frames=")).isEmpty())
        << "the PC sent its picture to the newcomer";
}

TEST_F(AllDay, FrozenPhoneEndsTheCallAndANewCallWorksAfterwards) {
    TestServer server;
    server.applyToEnvironment();
    openScreen(server.host());
    auto phone = startPhone("630001", server.port());
    expectCallWithPicture();

    phone->freeze();
    QElapsedTimer sinceFrozen;
    sinceFrozen.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return screenLeft(); }, 20000)) << "the frozen picture stayed";
    printf("[figures] phone frozen -> home screen %lld ms\n", static_cast<long long>(sinceFrozen.elapsed()));
    phone->thaw();
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen.isNull(); }, 5000));

    // The phone page comes back as a fresh client, as the phone's own page does after a reload. The
    // next person pairs once the old page has gone from the server.
    const int from = phone->lineCount();
    ASSERT_TRUE(phone->evaluate("location.search = location.search.replace('id=630001', 'id=630002'), true"));
    ASSERT_TRUE(phone->waitForLine(QRegularExpression("^PHONE peers=630002$"), 30000, from));
    openScreen(server.host());
    expectCallWithPicture();
}

} // namespace
