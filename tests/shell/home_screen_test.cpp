// The home screen: sizes from the window, the server program started once, the call screen.

#include "qt_printing.h"
#include "shell_fixtures.h"
#include "view/server_launch/connection_button.h"
#include "view/server_launch/server_launcher.h"
#include "view/src/utils/size_config.h"
#include "view/ui/navigator.h"

#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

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

class HomeScreenTest : public ::testing::Test {
  protected:
    void showAt(QSize size) {
        app.root->resize(size);
        app.root->show();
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
    EXPECT_EQ(button()->caption()->font().pixelSize(), 40);
    EXPECT_EQ(button()->caption()->font().weight(), QFont::Bold);
    EXPECT_EQ(button()->imageButton()->iconSize(), QSize(160, 160));
    EXPECT_EQ(button()->box()->size(), QSize(600, 400));
    EXPECT_FALSE(button()->imageButton()->icon().isNull()) << "assets/images/QRshow.png not found";

    app.root->resize(1000, 500);
    ASSERT_TRUE(QTest::qWaitFor([&] { return button()->box()->size() == QSize(500, 250); }, 5000));
    EXPECT_DOUBLE_EQ(SizeConfig::horizontalUnit(), 10.0);
    EXPECT_EQ(button()->caption()->font().pixelSize(), 25);
    EXPECT_EQ(button()->imageButton()->iconSize(), QSize(100, 100));
}

TEST_F(HomeScreenTest, ServerStartsOnceAcrossResizesAndAgainOnlyAfterItEnded) {
    showAt(QSize(800, 600));
    ServerLauncher& launcher = app.root->serverLauncher();
    EXPECT_EQ(launcher.launchCount(), 1);
    for (int i = 0; i < 25; ++i) {
        app.root->resize(800 + 10 * i, 600 + 5 * i);
        QCoreApplication::processEvents();
    }
    // Showing the home screen again while the server runs starts nothing either.
    app.root->navigator().push(new QWidget, "other");
    app.root->navigator().pop();
    QTest::qWait(200);
    EXPECT_EQ(launcher.launchCount(), 1);
    EXPECT_TRUE(launcher.isActive());

    // Once the program has ended, the next showing starts it again.
    launcher.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.isActive(); }, 10000));
    app.root->navigator().push(new QWidget, "other");
    app.root->navigator().pop();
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
    QTest::qWait(100);
    ASSERT_EQ(reports.entries.size(), 1);
    EXPECT_TRUE(reports.entries[0].startsWith("executeProcess: ")) << reports.entries[0].toStdString();
    EXPECT_TRUE(reports.entries[0].contains("./no/such/Server/KAVELO_Server"));
    EXPECT_TRUE(app.root->isVisible());
    QTest::mouseClick(app.root->connectionButton()->imageButton(), Qt::LeftButton);
    EXPECT_EQ(app.root->navigator().depth(), 2);
}

TEST(ServerLauncherTest, ServerEndingWithAFailureIsReported) {
    AsyncReports reports;
    ServerLauncher launcher(QStringLiteral("sh -c 'exit 4'"));
    EXPECT_TRUE(launcher.ensureRunning());
    EXPECT_FALSE(launcher.ensureRunning()); // still starting
    ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.isActive(); }, 10000));
    ASSERT_EQ(reports.entries.size(), 1);
    EXPECT_TRUE(reports.entries[0].contains("exit code 4"));
    EXPECT_EQ(launcher.launchCount(), 1);
}

} // namespace
