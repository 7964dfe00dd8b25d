// The home screen: sizes from the window, the server program started once, the call screen.

#include "qt_printing.h"
#include "shell_fixtures.h"
#include "support/test_server.h"
#include "view/server_launch/connection_button.h"
#include "view/server_launch/server_launcher.h"
#include "view/src/utils/size_config.h"
#include "view/window/navigator.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

// Checks how the home screen scales with its window, when it starts the server program, and when a
// launcher restarts that program or gives up. The window tests resize, cover or click a root
// window, then read widget sizes, navigator depth and the launch count. The launcher tests run
// short shell commands in place of the server and take over the restart timer, so backoff delays
// are compared without being waited out. The objects that gather reports and log lines are
// declared before the window or launcher and so outlive it. Processes end asynchronously, so
// results are read after a bounded wait.
TEST(SizeConfigTest, UnitsAreHundredthsOfTheWindowSize) {
    SizeConfig::reset();
    EXPECT_FALSE(SizeConfig::isInitialized());
    EXPECT_EQ(SizeConfig::verticalUnit(), 0.0);
    SizeConfig::initFromSize(QSizeF(1200, 800));
    EXPECT_DOUBLE_EQ(SizeConfig::horizontalUnit(), 12.0);
    EXPECT_DOUBLE_EQ(SizeConfig::verticalUnit(), 8.0);
    SizeConfig::initFromSize(QSizeF(333, 250));
    EXPECT_DOUBLE_EQ(SizeConfig::horizontalUnit(), 3.33);
    EXPECT_DOUBLE_EQ(SizeConfig::verticalUnit(), 2.5);
}

// Members are built in the order declared and destroyed in reverse, so the scratch preferences and
// the report collector exist before the root window and are still there while it is torn down.
class HomeScreenTest : public ::testing::Test {
  protected:
    void showAt(QSize size) {
        app.root->resize(size);
        app.root->show();
        // A fatal assertion inside a helper ends the helper, not the test that called it, so the
        // test goes on even when the window was not exposed in time.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.root.get()));
    }
    ConnectionButton* button() { return app.root->connectionButton(); }

    ScratchPreferences preferences;
    AsyncReports reports;
    RootUnderTest app;
};

TEST_F(HomeScreenTest, SizesFollowTheWindow) {
    SizeConfig::reset();
    showAt(QSize(1200, 800));
    EXPECT_EQ(button()->caption()->text(), "ＱＲコードを表示する");
    // At 800 high a vertical unit is 8: the caption takes 5 units (40 px) and the icon 20 units
    // (160 px). The box is half the window each way, 600 by 400.
    EXPECT_EQ(button()->caption()->font().pixelSize(), 40);
    EXPECT_EQ(button()->caption()->font().weight(), QFont::Bold);
    EXPECT_EQ(button()->imageButton()->iconSize(), QSize(160, 160));
    EXPECT_EQ(button()->box()->size(), QSize(600, 400));
    EXPECT_FALSE(button()->imageButton()->icon().isNull()) << "assets/images/QRshow.png not found";

    app.root->resize(1000, 500);
    // The layout may follow the resize later, so the box is polled first and the rest read once it
    // fits. At 500 high the unit is 5, which gives a 25 px caption and a 100 px icon.
    ASSERT_TRUE(QTest::qWaitFor([&] { return button()->box()->size() == QSize(500, 250); }, 5000));
    EXPECT_DOUBLE_EQ(SizeConfig::horizontalUnit(), 10.0);
    EXPECT_EQ(button()->caption()->font().pixelSize(), 25);
    EXPECT_EQ(button()->imageButton()->iconSize(), QSize(100, 100));
}

TEST_F(HomeScreenTest, ServerStartsOnceAcrossResizesAndAgainOnlyAfterItEnded) {
    showAt(QSize(800, 600));
    ServerLauncher& launcher = app.root->serverLauncher();
    EXPECT_EQ(launcher.launchCount(), 1);
    // The window grows from 800x600 to 1040x720 in small steps with events handled after each, so
    // a launch tied to resizing would raise the count.
    for (int i = 0; i < 25; ++i) {
        app.root->resize(800 + 10 * i, 600 + 5 * i);
        QCoreApplication::processEvents();
    }
    // Showing the home screen again while the server runs starts nothing either.
    app.root->navigator().push(new QWidget, "other");
    app.root->navigator().pop();
    // A wrongly triggered second launch gets time to show up before the count is read.
    QTest::qWait(200);
    EXPECT_EQ(launcher.launchCount(), 1);
    EXPECT_TRUE(launcher.isActive());

    // Once the program has ended, the next showing starts it again.
    launcher.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.isActive(); }, 10000));
    app.root->navigator().push(new QWidget, "other");
    app.root->navigator().pop();
    // Read straight after the pop with no wait between, so the launch has to be counted while the
    // home screen is being shown again.
    EXPECT_EQ(launcher.launchCount(), 2);
    EXPECT_TRUE(launcher.isActive());
    EXPECT_TRUE(reports.entries.isEmpty()) << reports.entries.join("; ").toStdString();
}

TEST_F(HomeScreenTest, ButtonOpensTheCallScreenForTheLoopbackHost) {
    showAt(QSize(800, 600));
    QTest::mouseClick(button()->imageButton(), Qt::LeftButton);
    EXPECT_EQ(app.callScreenHosts, QStringList({"localhost"}));
    EXPECT_EQ(app.root->navigator().depth(), 2);
}

TEST(HomeScreenServerTest, MissingServerProgramIsReportedAndTheHomeScreenStillWorks) {
    AsyncReports reports;
    RootUnderTest app(QStringLiteral("./no/such/Server/KAVELO_Server"));
    app.root->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reports.entries.isEmpty(); }, 10000));
    // The first report ended the wait above; this pause lets a duplicate arrive, so that the size
    // check means exactly one.
    QTest::qWait(100);
    ASSERT_EQ(reports.entries.size(), 1);
    EXPECT_TRUE(reports.entries[0].startsWith("executeProcess: ")) << reports.entries[0].toStdString();
    EXPECT_TRUE(reports.entries[0].contains("./no/such/Server/KAVELO_Server"));
    EXPECT_TRUE(app.root->isVisible());
    QTest::mouseClick(app.root->connectionButton()->imageButton(), Qt::LeftButton);
    EXPECT_EQ(app.root->navigator().depth(), 2);
}

// Another program holds the server's port: starting the server again and again would not free it.
// The real server program says so with its own exit code; the launcher stops there and the home
// screen says why in one line, still opening the call screen.
TEST(HomeScreenServerTest, PortTakenByAnotherProgramStopsTheRestartsAndIsShown) {
    AsyncReports reports;
    CapturedLog log;
    TestServer holder; // the other program on the port
    QTemporaryDir certificates;
    ASSERT_TRUE(certificates.isValid());
    // The quotes keep each path one argument even if it contains spaces. Each arg() call fills the
    // lowest numbered marker left, so the order of the calls must match %1, %2, %3.
    const QString commandLine = QStringLiteral("'%1' --address 127.0.0.1 --port %2 --cert-dir '%3'")
                                    .arg(QString::fromUtf8(KAVELO_SERVER_EXECUTABLE))
                                    .arg(holder.port())
                                    .arg(certificates.path());
    RootUnderTest app(commandLine);
    app.root->resize(800, 600);
    app.root->show();
    ServerLauncher& launcher = app.root->serverLauncher();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.isActive(); }, 20000))
        << log.lines.join('\n').toStdString();
    QTest::qWait(200);
    // Three things together show that the launcher gave up: no restart is waiting, the count stays
    // at one, and the failure text is set. Checking inactivity alone would not tell this from an
    // ordinary end.
    EXPECT_FALSE(launcher.isRestartDue()) << log.lines.join('\n').toStdString();
    EXPECT_EQ(launcher.launchCount(), 1);
    EXPECT_EQ(launcher.failure(), ServerLauncher::kPortTakenText);
    QLabel* problem = app.root->connectionButton()->serverProblem();
    EXPECT_TRUE(problem->isVisible());
    EXPECT_EQ(problem->text(), ServerLauncher::kPortTakenText);
    EXPECT_TRUE(log.lines.contains("The server program cannot listen on its port; not starting it again"));
    QTest::mouseClick(app.root->connectionButton()->imageButton(), Qt::LeftButton);
    EXPECT_EQ(app.root->navigator().depth(), 2);
}

// Restarts are due when the test says so: it records each delay and runs the restart by hand.
struct ManualRestarts {
    std::vector<std::chrono::milliseconds> delays;
    // Actions stay here after they have run, so the size is the number of restarts asked for so
    // far, not the number still waiting.
    std::vector<std::function<void()>> due;
    ServerLauncher::Scheduler scheduler() {
        // The returned function holds a pointer to this object, so the object must outlive the
        // launcher that was given it. The tests declare it first for that reason.
        return [this](std::chrono::milliseconds delay, std::function<void()> action) {
            delays.push_back(delay);
            due.push_back(std::move(action));
        };
    }
    // Needs at least one recorded restart, since back() on an empty vector is undefined; callers
    // first wait until one is due.
    void runLatest() { due.back()(); }
};

TEST(ServerLauncherTest, ServerEndingWithAFailureIsReportedLoggedAndStartedAgain) {
    AsyncReports reports;
    CapturedLog log;
    ManualRestarts restarts;
    ServerLauncher launcher(QStringLiteral("sh -c 'exit 4'"), nullptr, {.schedule = restarts.scheduler()});
    EXPECT_TRUE(launcher.ensureRunning());
    EXPECT_FALSE(launcher.ensureRunning()); // still starting
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.isRestartDue(); }, 10000));
    ASSERT_EQ(reports.entries.size(), 1);
    EXPECT_TRUE(reports.entries[0].contains("exit code 4"));
    EXPECT_TRUE(log.lines.contains("The server program ended; starting it again in 1 s"));
    // A showing of the home screen meanwhile does not jump the wait.
    EXPECT_FALSE(launcher.ensureRunning());
    EXPECT_EQ(launcher.launchCount(), 1);
    // Stands in for the timer firing: the second launch happens inside this call, and the command
    // fails again, which brings the second report awaited below.
    restarts.runLatest();
    EXPECT_EQ(launcher.launchCount(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports.entries.size() == 2; }, 10000));
}

TEST(ServerLauncherTest, RestartWaitsLongerWhileTheProgramKeepsEnding) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        // A run lasting at least this long puts the delay back to its start. At 60000 ms the
        // command that exits at once never qualifies, so delays double from 1 s to 16 s and then
        // stay at 30 s instead of reaching 32. At 0 each run qualifies and the delay stays at 1 s.
        milliseconds healthyRun;
        std::vector<milliseconds> delays;
    };
    const Case cases[] = {
        {"keeps ending at once",
         milliseconds(60000),
         {milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000), milliseconds(16000),
          milliseconds(30000), milliseconds(30000)}},
        {"every run healthy", milliseconds(0), {milliseconds(1000), milliseconds(1000), milliseconds(1000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncReports reports;
        ManualRestarts restarts;
        ServerLauncher launcher(QStringLiteral("sh -c 'exit 4'"), nullptr,
                                {.healthyRun = c.healthyRun, .schedule = restarts.scheduler()});
        launcher.ensureRunning();
        for (size_t i = 0; i < c.delays.size(); ++i) {
            // Restart number i + 1 is recorded only after the previous run has ended, so each
            // round waits for it before running it.
            ASSERT_TRUE(QTest::qWaitFor([&] { return restarts.due.size() == i + 1; }, 10000));
            restarts.runLatest();
        }
        // Compared right after the last restart, without another wait, so the end of that final
        // run is not expected in the list.
        EXPECT_EQ(restarts.delays, c.delays);
        // One launch comes from ensureRunning() and one from each restart run by hand: seven
        // delays make eight launches.
        EXPECT_EQ(launcher.launchCount(), int(c.delays.size()) + 1);
    }
}

TEST(ServerLauncherTest, StopCancelsARestartThatIsDue) {
    AsyncReports reports;
    ManualRestarts restarts;
    ServerLauncher launcher(QStringLiteral("sh -c 'exit 5'"), nullptr, {.schedule = restarts.scheduler()});
    launcher.ensureRunning();
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.isRestartDue(); }, 10000));
    launcher.stop();
    EXPECT_FALSE(launcher.isActive());
    // The action was already handed to the scheduler and can still fire after stop(), so it must
    // notice the cancellation itself and launch nothing.
    restarts.runLatest();
    EXPECT_EQ(launcher.launchCount(), 1);
    QTest::qWait(100);
    EXPECT_FALSE(launcher.isActive());
}

TEST(ServerLauncherTest, ProgramStoppedOnPurposeIsNotStartedAgain) {
    AsyncReports reports;
    ManualRestarts restarts;
    ServerLauncher launcher(QStringLiteral("sleep 60"), nullptr, {.schedule = restarts.scheduler()});
    launcher.ensureRunning();
    // Gives the program time to be really running, so that stop() ends a live process and not one
    // still starting.
    QTest::qWait(200);
    launcher.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.isActive(); }, 10000));
    QTest::qWait(100);
    // Being ended by stop() must count neither as a failure to report nor as a reason to restart.
    EXPECT_TRUE(restarts.due.empty());
    EXPECT_TRUE(reports.entries.isEmpty()) << reports.entries.join("; ").toStdString();
}

} // namespace
