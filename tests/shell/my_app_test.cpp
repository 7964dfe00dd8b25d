// The root window: menu values, the licence page reached both ways, web links, and closing.

#include "qt_printing.h"
#include "shell_fixtures.h"
#include "view/server_launch/server_launcher.h"
#include "view/setting_menu/settings_page.h"
#include "view/ui/license_page.h"
#include "view/ui/lisence_lists.h"
#include "view/window/app_shutdown.h"
#include "view/window/navigator.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

// Exercises the root window through its menu, by value and by mouse click, and through closing. A
// recording opener takes the place of the browser and exit codes are collected in a list, so tests
// can compare what was asked for, launched or reported. Opening a web page and shutting down are
// asynchronous: tests wait for the first result, and where exactly one is expected they wait a
// little longer for a second. The last test needs a real process exit, so it starts this test
// program again as a child and follows the server's process id.
class MyAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The root window member is already constructed when SetUp() runs, so the host has to be
        // read later than that, when an address is needed.
        qputenv("KAVELO_SITE_HOST", "maker.example");
        app.root->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.root.get()));
    }
    void TearDown() override { qunsetenv("KAVELO_SITE_HOST"); }

    ui::Navigator& navigator() { return app.root->navigator(); }

    ScratchPreferences preferences;
    AsyncReports reports;
    RootUnderTest app;
};

TEST_F(MyAppTest, MenuHasItsEntriesInOrderWithTheirValues) {
    QStringList values, texts;
    for (QAction* action : app.root->menu()->actions()) {
        values.append(action->data().toString());
        texts.append(action->text());
    }
    EXPECT_EQ(values, QStringList({"licenses", "OnlineManual", "sakutei", "GetManual", "Settings"}));
    // The first entry is left out because its wording is on its own button, which is checked next.
    EXPECT_EQ(texts.mid(1), QStringList({"オンラインマニュアル", "利用規約", "製品版の入手方法", "設定"}));
    EXPECT_EQ(app.root->lisenceLists()->button()->text(), "ライセンス一覧を表示");
    EXPECT_EQ(app.root->lisenceLists()->height(), 48);
}

struct WebPageCase {
    const char* value;
    const char* address;
};
// GoogleTest finds this by argument type and prints the menu value in messages, where it would
// otherwise dump the struct's bytes.
void PrintTo(const WebPageCase& c, std::ostream* os) {
    *os << c.value;
}

class WebPageTest : public MyAppTest, public ::testing::WithParamInterface<WebPageCase> {};

TEST_P(WebPageTest, MenuValueOpensThePageOnTheMakersSite) {
    app.root->_handleMenuSelection(GetParam().value);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.opener->launched.isEmpty(); }, 10000));
    // The opener is first asked whether it can open the address and then told to open it.
    // Comparing whole lists also proves that each happened once.
    EXPECT_EQ(app.opener->asked, QStringList({GetParam().address}));
    EXPECT_EQ(app.opener->launched, QStringList({GetParam().address}));
    // The page opens outside the application, so no screen is pushed.
    EXPECT_EQ(navigator().depth(), 1);
    EXPECT_TRUE(reports.entries.isEmpty());
}

// The last argument names each case after its menu value. GoogleTest accepts only letters, digits
// and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, WebPageTest,
    ::testing::Values(WebPageCase{"OnlineManual", "https://maker.example/online-manual/"},
                      WebPageCase{"sakutei", "https://maker.example/agreement/pc/"},
                      WebPageCase{"GetManual", "https://maker.example/zeroza-vire-der/"}),
    [](const auto& info) { return std::string(info.param.value); });

TEST_F(MyAppTest, PageValuesPushTheirScreens) {
    app.root->_handleMenuSelection("Settings");
    EXPECT_EQ(navigator().depth(), 2);
    EXPECT_NE(qobject_cast<SettingsPage*>(navigator().top()), nullptr);
    // Back to the root screen first, so that the licence page is again expected at depth 2.
    navigator().pop();

    app.root->_handleMenuSelection("licenses");
    EXPECT_EQ(navigator().depth(), 2);
    EXPECT_NE(qobject_cast<ui::LicensePage*>(navigator().top()), nullptr);
}

TEST_F(MyAppTest, UnknownValuesDoNothing) {
    // Values match exactly: these differ from real ones in case, by a trailing space, or are empty
    // or unknown.
    for (const QString value : {"", "settings", "Licenses", "onlinemanual", "GetManual ", "unknown"})
        app.root->_handleMenuSelection(value);
    QTest::qWait(100);
    EXPECT_EQ(navigator().depth(), 1);
    EXPECT_TRUE(app.opener->asked.isEmpty());
    EXPECT_TRUE(reports.entries.isEmpty());
}

// Shared by both ways into the licence page. Its fatal assertions end only this function, so the
// calling test still goes on to check that the menu closed.
void expectOneLicensePageOnTop(ui::Navigator& navigator) {
    QTest::qWait(100); // a second push would land by now
    ASSERT_EQ(navigator.depth(), 2);
    auto* page = qobject_cast<ui::LicensePage*>(navigator.top());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->applicationName(), "デジタル姿見 カベロ");
    EXPECT_EQ(page->applicationVersion(), "1.0.0");
    EXPECT_FALSE(page->iconLabel()->pixmap().isNull());
    EXPECT_GT(page->components()->count(), 5);
    EXPECT_TRUE(page->shownText().contains("GNU LESSER GENERAL PUBLIC LICENSE"))
        << "licence text asset missing";
}

TEST_F(MyAppTest, LicencePageFromTheEntrysButton) {
    QMenu* menu = app.root->menu();
    // popup() returns at once, unlike exec(), so the test can go on to click inside the open menu.
    menu->popup(app.root->mapToGlobal(QPoint(900, 60)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5000));
    QTest::mouseClick(app.root->lisenceLists()->button(), Qt::LeftButton);
    expectOneLicensePageOnTop(navigator());
    EXPECT_FALSE(menu->isVisible());
}

TEST_F(MyAppTest, LicencePageFromTheRestOfTheEntry) {
    QMenu* menu = app.root->menu();
    menu->popup(app.root->mapToGlobal(QPoint(900, 60)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5000));
    LisenceLists* entry = app.root->lisenceLists();
    // Clicks 4 px from the right edge at half height, on the entry widget itself and not on its
    // button. This path must push the page once, just as the button does.
    QTest::mouseClick(entry, Qt::LeftButton, {}, QPoint(entry->width() - 4, entry->height() / 2));
    expectOneLicensePageOnTop(navigator());
    EXPECT_FALSE(menu->isVisible());
}

TEST_F(MyAppTest, RefusedAddressGivesExactlyOneReportAndNothingOpens) {
    // The address is refused at the first question, so nothing may reach the launch step.
    app.opener->answerCanLaunch = false;
    app.root->_handleMenuSelection("sakutei");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reports.entries.isEmpty(); }, 10000));
    QTest::qWait(100);
    EXPECT_EQ(reports.entries,
              QStringList({"_launchURL: Could not launch https://maker.example/agreement/pc/"}));
    EXPECT_TRUE(app.opener->launched.isEmpty());
    EXPECT_TRUE(app.root->isVisible());
}

TEST_F(MyAppTest, BrowserThatFailsToOpenGivesExactlyOneReport) {
    app.opener->answerLaunch = false;
    app.root->_handleMenuSelection("GetManual");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reports.entries.isEmpty(); }, 10000));
    QTest::qWait(100);
    // Here the first question is answered yes and the launch itself fails, so the attempt is
    // recorded. The report reads the same as for a refused address.
    EXPECT_EQ(app.opener->launched, QStringList({"https://maker.example/zeroza-vire-der/"}));
    EXPECT_EQ(reports.entries,
              QStringList({"_launchURL: Could not launch https://maker.example/zeroza-vire-der/"}));
    EXPECT_TRUE(app.root->isVisible());
}

// The taskbar and the system's title bar name the product, as the in-window title bar does.
TEST_F(MyAppTest, SystemWindowTitleNamesTheProduct) {
    EXPECT_EQ(app.root->windowTitle(), "デジタル姿見 カベロ");
    // The native window exists because SetUp() showed the widget; the pointer is checked before
    // its title is read.
    ASSERT_NE(app.root->windowHandle(), nullptr);
    EXPECT_EQ(app.root->windowHandle()->title(), "デジタル姿見 カベロ");
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), "デジタル姿見 カベロ");
    // The in-window title bar stays as it was.
    auto* titleLabel = navigator().findChild<QLabel*>("titleLabel");
    ASSERT_NE(titleLabel, nullptr);
    EXPECT_EQ(titleLabel->text(), "デジタル姿見 カベロ");
}

TEST_F(MyAppTest, CloseRunsShutdownStepsThenStopsTheServerThenExitsWithOne) {
    ASSERT_TRUE(app.root->serverLauncher().isActive());
    // Identifies the step so that it can be removed again. AppShutdown is one shared instance, and
    // the step refers to locals of this test, so it must not stay registered after the test ends.
    QObject stepOwner;
    bool serverActiveDuringStep = false;
    ui::AppShutdown::instance().addStep(&stepOwner, [&]() -> QCoro::Task<> {
        // The step really suspends here, so a shutdown that did not wait for it would record an
        // exit code or stop the server before the checks below.
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        serverActiveDuringStep = app.root->serverLauncher().isActive();
        EXPECT_TRUE(app.exitCodes.isEmpty());
    });
    EXPECT_FALSE(app.root->close()); // intercepted
    EXPECT_TRUE(app.root->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.exitCodes.isEmpty(); }, 10000));
    EXPECT_EQ(app.exitCodes, QList<int>({1}));
    EXPECT_TRUE(serverActiveDuringStep);
    // Waited for separately, because the server process may still be ending when the exit code is
    // recorded.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.root->serverLauncher().isActive(); }, 10000));
    // The stop was asked for: no report of a failed server.
    QTest::qWait(100);
    EXPECT_TRUE(reports.entries.isEmpty()) << reports.entries.join("; ").toStdString();
    ui::AppShutdown::instance().removeStep(&stepOwner);

    // A second close while ending changes nothing.
    app.root->close();
    QTest::qWait(100);
    EXPECT_EQ(app.exitCodes.size(), 1);
}

// As a real process: closing the window ends the application with exit code 1 and the server
// program it started does not outlive it.
TEST(ApplicationProcessTest, ClosingTheWindowExitsWithOneAndStopsTheServer) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString serverPath = folder.filePath("Server/fake_server");
    QDir().mkpath(folder.filePath("Server"));
    {
        QFile script(serverPath);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The id is written to a temporary name and moved into place, so server.pid never appears
        // half written. exec keeps the shell's process id, so the id recorded is that of the
        // sleep. Its 120 s exceed the waits below, 60 s and 10 s, so it cannot pass the test by
        // ending by itself.
        script.write("#!/bin/sh\necho $$ > server.pid.tmp && mv server.pid.tmp server.pid\nexec sleep 120\n");
        script.close();
        // The script is started by its path, which needs the execute permission.
        script.setPermissions(script.permissions() | QFileDevice::ExeUser);
    }
    QProcess application;
    // Both the relative server path and server.pid depend on this folder: the script writes its id
    // to the directory it runs in, and the test looks for it here.
    application.setWorkingDirectory(folder.path());
    // The same binary as this test; the flag in its first argument makes main() run the close
    // scenario instead of the tests.
    application.setProgram(QCoreApplication::applicationFilePath());
    application.setArguments({"--close-scenario", "./Server/fake_server"});
    application.setProcessChannelMode(QProcess::ForwardedChannels);
    application.start();
    // Also false when the program could not be started, so the exit status is read only from a run
    // that finished.
    ASSERT_TRUE(application.waitForFinished(60000));
    EXPECT_EQ(application.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(application.exitCode(), 1);

    QFile pidFile(folder.filePath("server.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const QString pid = QString::fromUtf8(pidFile.readAll()).trimmed();
    ASSERT_FALSE(pid.isEmpty());
    const auto serverAlive = [&] {
        // A missing status file means the process is gone. One that has ended but was not yet
        // collected by its parent still has the file, with state Z, and counts as ended too.
        QFile status("/proc/" + pid + "/status");
        if (!status.open(QIODevice::ReadOnly))
            return false;
        return !QString::fromUtf8(status.readAll()).contains("State:\tZ"); // a zombie has ended
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return !serverAlive(); }, 10000))
        << "server " << pid.toStdString() << " still runs";
}

} // namespace
