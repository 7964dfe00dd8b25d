// The unattended decision on a real navigator: fullscreen start with the call screen open, the
// countdown back to the call screen after a call, cancelling it, and staff leaving. The call screen
// is a small stand-in that leaves the way CallSample does; the end-to-end test runs the real one.

#include "shell_fixtures.h"

#include "view/mirror/keys_help_overlay.h"
#include "view/ui/navigator.h"
#include "view/ui/unattended_mode.h"
#include "view/ui/window_placement.h"

#include <QApplication>
#include <QLabel>
#include <QSettings>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Leaves like CallSample: leaveRequested() when its call ended, then off the navigator.
class StandInCallScreen : public QWidget {
    Q_OBJECT
  public:
    void endCall() {
        emit leaveRequested();
        if (auto* navigator = ui::Navigator::of(this))
            navigator->pop(this);
    }
  signals:
    void leaveRequested();
};

class Unattended : public ::testing::Test {
  public: // the case tables reach in
    void build(bool enabled, std::chrono::milliseconds delay = 500ms) {
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        navigator = new ui::Navigator(window.get());
        layout->addWidget(navigator);
        home = new QWidget;
        new QVBoxLayout(home);
        navigator->push(home, "home");
        mode = std::make_unique<ui::UnattendedMode>(
            *window, *navigator, *home, [this] { openCallScreen(); },
            ui::UnattendedMode::Options{.enabled = enabled, .reopenDelay = delay});
        window->resize(800, 600);
        window->show();
    }
    // What the home button does.
    void openCallScreen() {
        ++opened;
        navigator->push(new StandInCallScreen, "call");
    }
    StandInCallScreen* callScreen() const { return qobject_cast<StandInCallScreen*>(navigator->top()); }
    bool atHome() const { return navigator->top() == home; }
    bool waitForCallScreen(int timeoutMs = 5000) const {
        return QTest::qWaitFor([this] { return callScreen() != nullptr; }, timeoutMs);
    }
    bool noticeShown() const { return mode->notice() && mode->notice()->isVisible(); }

    std::unique_ptr<QWidget> window;
    ui::Navigator* navigator = nullptr;
    QWidget* home = nullptr;
    std::unique_ptr<ui::UnattendedMode> mode; // goes before the window it refers to
    int opened = 0;
};

TEST_F(Unattended, StartsFullscreenWithTheCallScreenOpenOnlyWhenOn) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "on" : "off");
        opened = 0;
        build(enabled);
        QTest::qWait(100);
        EXPECT_EQ(window->windowState().testFlag(Qt::WindowFullScreen), enabled);
        EXPECT_EQ(opened, enabled ? 1 : 0);
        EXPECT_EQ(callScreen() != nullptr, enabled);
        mode.reset();
        window.reset();
    }
}

TEST_F(Unattended, ReopensThreeSecondsAfterACallEndedAndSaysSoMeanwhile) {
    build(true, ui::UnattendedMode::kReopenDelay);
    ASSERT_TRUE(waitForCallScreen());
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        QPointer<StandInCallScreen> ended = callScreen();
        ended->endCall();
        ASSERT_TRUE(atHome());
        ASSERT_TRUE(noticeShown());
        EXPECT_EQ(mode->notice()->text(), ui::UnattendedMode::noticeText(3));
        EXPECT_TRUE(mode->notice()->text().startsWith(QStringLiteral("3秒後に")));
        QTest::qWait(1500);
        EXPECT_TRUE(atHome()) << "reopened before the countdown ran out";
        EXPECT_TRUE(mode->notice()->text().startsWith(QStringLiteral("2秒後に")) ||
                    mode->notice()->text().startsWith(QStringLiteral("1秒後に")))
            << mode->notice()->text().toStdString();
        ASSERT_TRUE(waitForCallScreen());
        EXPECT_NE(callScreen(), ended.data()) << "a new call screen each time";
        EXPECT_FALSE(noticeShown());
        EXPECT_EQ(opened, 1 + call);
    }
}

TEST_F(Unattended, AnyKeyOrClickCancelsUntilTheCallScreenIsOpenedAgain) {
    struct Case {
        const char* name;
        std::function<void(QWidget*)> touch;
    };
    const Case cases[] = {
        {"key", [](QWidget* w) { QTest::keyClick(w, Qt::Key_A); }},
        {"click", [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(10, 10)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        opened = 0;
        build(true);
        ASSERT_TRUE(waitForCallScreen());
        callScreen()->endCall();
        ASSERT_TRUE(mode->reopenPending());
        c.touch(home);
        EXPECT_FALSE(mode->reopenPending());
        EXPECT_FALSE(noticeShown());
        QTest::qWait(1200);
        EXPECT_TRUE(atHome()) << "reopened after a cancel";
        EXPECT_EQ(opened, 1);

        // Opened by hand again: the next call's end reopens once more.
        openCallScreen();
        callScreen()->endCall();
        EXPECT_TRUE(mode->reopenPending());
        EXPECT_TRUE(waitForCallScreen());
        EXPECT_EQ(opened, 3);
        mode.reset();
        window.reset();
    }
}

TEST_F(Unattended, StaffLeavingByBackOrEscStaysHome) {
    struct Case {
        const char* name;
        std::function<void(Unattended&)> leave;
    };
    const Case cases[] = {
        {"back control",
         [](Unattended& t) {
             auto* back = t.navigator->findChild<QToolButton*>(QStringLiteral("backButton"));
             ASSERT_NE(back, nullptr);
             back->click();
         }},
        {"Esc", [](Unattended& t) { QTest::keyClick(t.callScreen(), Qt::Key_Escape); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(true);
        ASSERT_TRUE(waitForCallScreen());
        c.leave(*this);
        EXPECT_TRUE(atHome());
        EXPECT_EQ(navigator->depth(), 1);
        EXPECT_FALSE(mode->reopenPending());
        QTest::qWait(1000);
        EXPECT_TRUE(atHome()) << "the call screen came back after staff left it";
        mode.reset();
        window.reset();
    }
}

TEST_F(Unattended, OffLeavesTheOriginalBehaviour) {
    build(false);
    openCallScreen();
    QTest::keyClick(callScreen(), Qt::Key_Escape);
    ASSERT_NE(callScreen(), nullptr) << "Esc left the call screen although the mode is off";
    callScreen()->endCall();
    QTest::qWait(1000);
    EXPECT_TRUE(atHome());
    EXPECT_EQ(mode->notice(), nullptr);
    EXPECT_EQ(opened, 1);
}

// The root reads "unattended" in group "app" of the application's settings.
TEST(UnattendedRoot, FollowsTheStoredSetting) {
    struct Case {
        QVariant stored;
        bool on;
    };
    const Case cases[] = {{QVariant(), false}, {false, false}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        ScratchPreferences preferences;
        if (c.stored.isValid())
            QSettings().setValue(QStringLiteral("app/unattended"), c.stored);
        RootUnderTest root;
        root.root->show();
        QTest::qWait(100);
        EXPECT_EQ(root.root->windowState().testFlag(Qt::WindowFullScreen), c.on);
        EXPECT_EQ(root.callScreenHosts.size(), c.on ? 1 : 0);
        EXPECT_EQ(root.root->unattendedMode().enabled(), c.on);
    }
}

// Fullscreen that the mode forced is not the user's choice: once the mode is off, the window starts
// as the user last chose, also when they chose while the mode was on.
TEST(UnattendedRoot, TurnedOffStartsFullscreenOnlyWhenTheUserChoseIt) {
    struct Case {
        const char* name;
        bool fullScreenStored;
        bool userLeavesAndReentersFullScreen;
        bool fullScreenAfter;
    };
    const Case cases[] = {
        {"windowed before the mode", false, false, false},
        {"fullscreen before the mode", true, false, true},
        {"fullscreen chosen again while on", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchPreferences preferences;
        QSettings().setValue(ui::WindowPlacement::kFullScreenKey, c.fullScreenStored);
        ui::UnattendedMode::storeSetting(true);
        {
            RootUnderTest first;
            MyApp& root = *first.root;
            root.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
            ASSERT_TRUE(root.isFullScreen());
            if (c.userLeavesAndReentersFullScreen) {
                QTest::keyClick(&root, Qt::Key_F11);
                ASSERT_FALSE(root.isFullScreen());
                QTest::keyClick(&root, Qt::Key_F11);
                ASSERT_TRUE(root.isFullScreen());
            }
            root.onWindowClose(); // saves as the window closes
            ASSERT_TRUE(QTest::qWaitFor([&] { return !first.exitCodes.isEmpty(); }, 10000));
        }
        ui::UnattendedMode::storeSetting(false);
        RootUnderTest second;
        EXPECT_EQ(second.root->isFullScreen(), c.fullScreenAfter);
    }
}

// With the key list open over the call screen, Esc closes the list; the next Esc leaves the call
// screen as before.
TEST(UnattendedRoot, EscClosesTheKeyListBeforeLeavingTheCallScreen) {
    ScratchPreferences preferences;
    ui::UnattendedMode::storeSetting(true);
    fakes::FakeMediaEngine mediaEngine;
    MyApp::Options options;
    options.urlOpener = std::make_shared<RecordingUrlOpener>();
    options.serverCommandLine = QStringLiteral("sleep 60");
    options.callScreen = [](const QString&) { return new StandInCallScreen; };
    options.exitApplication = [](int) {};
    MyApp root(mediaEngine, options);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    auto onCallScreen = [&] { return qobject_cast<StandInCallScreen*>(root.navigator().top()) != nullptr; };
    ASSERT_TRUE(QTest::qWaitFor(onCallScreen, 5000));

    QTest::keyClick(&root, Qt::Key_F1);
    ASSERT_TRUE(root.keysHelp().isVisible());
    QTest::keyClick(&root, Qt::Key_Escape);
    EXPECT_FALSE(root.keysHelp().isVisible());
    EXPECT_TRUE(onCallScreen()) << "Esc left the call screen under the open key list";
    QTest::keyClick(&root, Qt::Key_Escape);
    EXPECT_FALSE(onCallScreen());
    EXPECT_TRUE(root.isFullScreen());
}

} // namespace

#include "unattended_mode_test.moc"
