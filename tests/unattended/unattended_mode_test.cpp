// The unattended decision on a real navigator: fullscreen start with the call screen open, the
// countdown back to the call screen after a call, cancelling it, and staff leaving. The call screen
// is a small stand-in that leaves the way CallSample does; the end-to-end test runs the real one.

#include "fake_network_info.h"
#include "manual_timers.h"
#include "shell_fixtures.h"
#include "test_peer.h"

#include "models/choices/unattended_choice.h"
#include "support/test_server.h"
#include "view/server_launch/child_widget.h"

#include "view/server_launch/parent_widget.h"
#include "view/setting_menu/settings_page.h"
#include "view/setting_menu/unattended_settings_section.h"
#include "view/src/call_sample/call_sample.h"
#include "view/window/window_keys.h"

#include "view/ui/unattended_mode.h"
#include "view/ui/window_placement.h"
#include "view/window/keys_help_overlay.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Leaves like CallSample: leaveRequested() when its call ended, then off the navigator.
class StandInCallScreen : public ui::CallScreenPage {
    Q_OBJECT
  public:
    // No call is ever under way on this page, so the fixture's tests cover leaving and reopening
    // but not a running call.
    bool callActive() const override { return false; }
    // The signal goes out while the page is still on the navigator, and the pop follows. This is
    // what sets a call's end apart from staff leaving: a bare pop emits nothing from here, and the
    // tests below expect no countdown after it.
    void endCall() {
        emit leaveRequested();
        if (auto* navigator = ui::Navigator::of(this))
            navigator->pop(this);
    }
};

// Sets up the mode on a plain window with a navigator and a home page, without the application's
// root. The tests that loop over cases call build() more than once on the same fixture object, so
// they tear down the mode and the window themselves after each case.
class Unattended : public ::testing::Test {
  public: // the case tables reach in
    // The home page is pushed before the mode is made, because the mode takes a reference to it,
    // and the window is shown last so that the mode exists by then. The default delay of 500 ms
    // keeps the countdown tests short. A second call needs mode and window reset first, since
    // assigning the new window would destroy the old one under a mode that still refers to it.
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
        // Counts every opening, whether it came from the mode's callback or from a test calling
        // this directly, so a test can tell one reopening too many from none.
        ++opened;
        navigator->push(new StandInCallScreen, "call");
    }
    // Null whenever another page is on top, the home page included; the tests use this as the sign
    // that the call screen is closed.
    StandInCallScreen* callScreen() const { return qobject_cast<StandInCallScreen*>(navigator->top()); }
    bool atHome() const { return navigator->top() == home; }
    // qWaitFor runs the event loop while it polls, which the countdown needs in order to advance
    // at all.
    bool waitForCallScreen(int timeoutMs = 5000) const {
        return QTest::qWaitFor([this] { return callScreen() != nullptr; }, timeoutMs);
    }
    // With the mode off there is no notice object, so the pointer is checked before its
    // visibility.
    bool noticeShown() const { return mode->notice() && mode->notice()->isVisible(); }

    std::unique_ptr<QWidget> window;
    // Belongs to the window through its Qt parent. The pointer dangles after window.reset() until
    // build() sets it again.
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
        // Gives the event loop time to act on the start. With the mode off, it also gives an
        // unwanted opening the chance to happen before the count is checked.
        QTest::qWait(100);
        EXPECT_EQ(window->windowState().testFlag(Qt::WindowFullScreen), enabled);
        EXPECT_EQ(opened, enabled ? 1 : 0);
        EXPECT_EQ(callScreen() != nullptr, enabled);
        // The mode goes first because it refers to the window. Leaving this to the next build()
        // would destroy them in the wrong order.
        mode.reset();
        window.reset();
    }
}

// Uses the real delay instead of the fixture's short one, as the notice counts whole seconds. Two
// calls in a row show that the countdown starts afresh after each one.
TEST_F(Unattended, ReopensThreeSecondsAfterACallEndedAndSaysSoMeanwhile) {
    build(true, ui::UnattendedMode::kReopenDelay);
    ASSERT_TRUE(waitForCallScreen());
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        // A QPointer turns null if the ended page is deleted. The later comparison with the new
        // page then still holds, even if the new page was allocated at the old address.
        QPointer<StandInCallScreen> ended = callScreen();
        ended->endCall();
        ASSERT_TRUE(atHome());
        ASSERT_TRUE(noticeShown());
        EXPECT_EQ(mode->notice()->text(), ui::UnattendedMode::noticeText(3));
        // The literal pins the wording seen by users; the comparison above would also pass if
        // noticeText() itself changed.
        EXPECT_TRUE(mode->notice()->text().startsWith(QStringLiteral("3秒後に")));
        QTest::qWait(1500);
        EXPECT_TRUE(atHome()) << "reopened before the countdown ran out";
        // About 1.5 s of the 3 s are left here. Whether that reads as 2 or 1 depends on rounding
        // and on how far the wait overran, so both are accepted.
        EXPECT_TRUE(mode->notice()->text().startsWith(QStringLiteral("2秒後に")) ||
                    mode->notice()->text().startsWith(QStringLiteral("1秒後に")))
            << mode->notice()->text().toStdString();
        ASSERT_TRUE(waitForCallScreen());
        EXPECT_NE(callScreen(), ended.data()) << "a new call screen each time";
        EXPECT_FALSE(noticeShown());
        // One opening at the start and one for each ended call: 2 after the first round, 3 after
        // the second.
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
        // build() leaves the counter alone, so each case has to clear it for the counts below to
        // hold.
        opened = 0;
        build(true);
        ASSERT_TRUE(waitForCallScreen());
        callScreen()->endCall();
        ASSERT_TRUE(mode->reopenPending());
        // The input goes to the home page, which is what a person would touch while the notice is
        // up, and not to the window itself.
        c.touch(home);
        EXPECT_FALSE(mode->reopenPending());
        EXPECT_FALSE(noticeShown());
        // More than twice the 500 ms delay, so a countdown that had only been hidden and not
        // stopped would have reopened the screen by now.
        QTest::qWait(1200);
        EXPECT_TRUE(atHome()) << "reopened after a cancel";
        EXPECT_EQ(opened, 1);

        // Opened by hand again: the next call's end reopens once more.
        openCallScreen();
        callScreen()->endCall();
        EXPECT_TRUE(mode->reopenPending());
        EXPECT_TRUE(waitForCallScreen());
        // The opening at the start, the one by hand and the one after the second countdown make 3.
        // The cancelled countdown added none.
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
             // ASSERT_NE returns from this lambda only. Without the button the call screen stays
             // up, and the checks after leave() fail in turn.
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
        // A depth of 1 means the call screen was taken off the navigator and no second page was
        // stacked above it to show the home page.
        EXPECT_EQ(navigator->depth(), 1);
        EXPECT_FALSE(mode->reopenPending());
        QTest::qWait(1000);
        EXPECT_TRUE(atHome()) << "the call screen came back after staff left it";
        mode.reset();
        window.reset();
    }
}

// With the mode off, Esc must not close the call screen and the end of a call must start nothing.
// The one opening counted is the test's own, and the 1000 ms wait is twice the delay that would
// apply if the mode were on.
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
    // An invalid QVariant stands for a setting that was never written: the store is skipped for
    // it, and the mode has to come out as off, just as for a stored false.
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
    // In the last case the stored choice is windowed and the user presses F11 twice under the
    // mode. The fullscreen they end in is then their own choice and has to outlast the mode.
    const Case cases[] = {
        {"windowed before the mode", false, false, false},
        {"fullscreen before the mode", true, false, true},
        {"fullscreen chosen again while on", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchPreferences preferences;
        QSettings().setValue(ui::WindowPlacement::kFullScreenKey, c.fullScreenStored);
        UnattendedChoice::store(*prefs::PreferenceStore::openNow(), true);
        {
            // The inner scope destroys the first root before the second is made, so the second
            // starts from what the first one saved.
            RootUnderTest first;
            MyApp& root = *first.root;
            root.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
            // Holds even where the stored choice is windowed, because the mode forces fullscreen;
            // only the start after the mode is off can show what was remembered.
            ASSERT_TRUE(root.isFullScreen());
            if (c.userLeavesAndReentersFullScreen) {
                QTest::keyClick(&root, Qt::Key_F11);
                ASSERT_FALSE(root.isFullScreen());
                QTest::keyClick(&root, Qt::Key_F11);
                ASSERT_TRUE(root.isFullScreen());
            }
            root.onWindowClose(); // saves as the window closes
            // Closing finishes asynchronously and ends with an exit code, so the root is kept
            // alive and the event loop running until one arrives.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !first.exitCodes.isEmpty(); }, 10000));
        }
        UnattendedChoice::store(*prefs::PreferenceStore::openNow(), false);
        RootUnderTest second;
        EXPECT_EQ(second.root->isFullScreen(), c.fullScreenAfter);
    }
}

// With the key list open over the call screen, Esc closes the list; the next Esc leaves the call
// screen as before.
TEST(UnattendedRoot, EscClosesTheKeyListBeforeLeavingTheCallScreen) {
    ScratchPreferences preferences;
    UnattendedChoice::store(*prefs::PreferenceStore::openNow(), true);
    // Declared before the root, which is built on it, so that it is destroyed after the root.
    fakes::FakeMediaEngine mediaEngine;
    MyApp::Options options;
    options.urlOpener = std::make_shared<RecordingUrlOpener>();
    // A process that does nothing but stay alive takes the server's place.
    options.serverCommandLine = QStringLiteral("sleep 60");
    options.callScreen = [](const QString&) { return new StandInCallScreen; };
    // Does nothing, so a root asking to exit cannot end the test program.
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
    // Leaving the call screen leaves the mode's fullscreen as it is.
    EXPECT_TRUE(root.isFullScreen());
}

// The root with stand-in call screens (or the real one, when asked), as in the tests above.
struct StandInRoot {
    explicit StandInRoot(bool realCallScreen = false) {
        network->listing = "inet 192.168.1.10/24";
        MyApp::Options options;
        options.urlOpener = std::make_shared<RecordingUrlOpener>();
        options.serverCommandLine = QStringLiteral("sleep 60");
        // Runs when a call screen is opened, not here. With the real screen it reads the root
        // member, which is set only once the MyApp constructor has returned, so no call screen may
        // be opened from within that constructor.
        options.callScreen = [this, realCallScreen](const QString& host) -> QWidget* {
            if (!realCallScreen)
                return new StandInCallScreen;
            // No server answers: the engine's attempts wait on timers that never run.
            return new CallSample(host, mediaEngine,
                                  {.timers = std::make_shared<ManualTimers>(),
                                   .networkInfo = network,
                                   .unattended = root->unattendedMode().enabled()});
        };
        options.exitApplication = [](int) {};
        root = std::make_unique<MyApp>(mediaEngine, options);
        root->show();
        // ASSERT macros cannot be used in a constructor, so a window that never shows is recorded
        // as a failure and the test goes on.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get()));
    }
    // The root and its screens go first; what their disposal left under way in the engine ends before the
    // engine does.
    ~StandInRoot() {
        // Member order alone would also destroy the root before the engine, but the engine's
        // pending operations have to be finished in between.
        root.reset();
        mediaEngine.finishPendingOperations();
    }
    QWidget* top() const { return root->navigator().top(); }
    StandInCallScreen* standIn() const { return qobject_cast<StandInCallScreen*>(top()); }
    // The default of 6 s leaves room for the full 3 s countdown with as much again for a slow
    // machine.
    bool waitForStandIn(int timeoutMs = 6000) const {
        return QTest::qWaitFor([this] { return standIn() != nullptr; }, timeoutMs);
    }

    fakes::FakeMediaEngine mediaEngine;
    std::shared_ptr<FakeNetworkInfo> network = std::make_shared<FakeNetworkInfo>();
    std::unique_ptr<MyApp> root;
};

// Nobody sees a minimised window: the countdown starts when it is shown again.
TEST(UnattendedRoot, TheCountdownWaitsWhileTheWindowIsMinimised) {
    ScratchPreferences preferences;
    UnattendedChoice::store(*prefs::PreferenceStore::openNow(), true);
    StandInRoot app;
    MyApp& root = *app.root;
    ASSERT_TRUE(app.waitForStandIn());
    // Only the minimised flag is added, and later removed, so the fullscreen flag survives both
    // changes.
    root.setWindowState(root.windowState() | Qt::WindowMinimized);
    ASSERT_TRUE(root.isMinimized());
    app.standIn()->endCall();
    EXPECT_FALSE(root.unattendedMode().reopenPending());
    // Longer than the whole countdown, so one that had started while minimised would have run out.
    QTest::qWait(int(ui::UnattendedMode::kReopenDelay.count()) + 500);
    EXPECT_EQ(app.standIn(), nullptr) << "the call screen reopened on a minimised window";

    root.setWindowState(root.windowState() & ~Qt::WindowMinimized);
    // The window system may report the restored state a little later, so the start of the
    // countdown is waited for instead of checked at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return root.unattendedMode().reopenPending(); }, 2000))
        << "no countdown once the window was shown again";
    EXPECT_TRUE(app.waitForStandIn());
}

// The box on the settings screen takes effect when saved, both ways, without a new start.
TEST(UnattendedRoot, SavingTheSettingsTurnsTheModeOnAndOffAtOnce) {
    ScratchPreferences preferences;
    StandInRoot app;
    MyApp& root = *app.root;
    ASSERT_FALSE(root.isFullScreen());
    // The order matters: the first pass turns the mode on from its off state, and the second
    // starts from the running mode left by the first.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        root._handleMenuSelection(QStringLiteral("Settings"));
        auto* page = qobject_cast<SettingsPage*>(app.top());
        ASSERT_NE(page, nullptr);
        page->unattendedSection()->unattendedBox()->setChecked(on);
        page->saveButton()->click();
        EXPECT_EQ(root.unattendedMode().enabled(), on);
        EXPECT_EQ(root.isFullScreen(), on);
        // Turning the mode on here starts the countdown, unlike a start with the mode already on,
        // which opens the call screen straight away. In the second pass the same line checks that
        // no countdown is running.
        EXPECT_EQ(root.unattendedMode().reopenPending(), on) << "the countdown to the call screen";
        if (on) {
            ASSERT_TRUE(app.waitForStandIn());
            root.navigator().pop(); // staff leave it
            ASSERT_FALSE(root.unattendedMode().reopenPending());
        }
    }
    // One full countdown and 200 ms more, to show that turning the mode off left no timer behind.
    QTest::qWait(int(ui::UnattendedMode::kReopenDelay.count()) + 200);
    EXPECT_EQ(app.standIn(), nullptr);
}

// Space freezes the picture; before there is one, it must not press the button with the focus.
TEST(UnattendedRoot, SpaceWithThePairingPanelShownPressesNoButton) {
    ScratchPreferences preferences;
    StandInRoot app(/*realCallScreen=*/true);
    MyApp& root = *app.root;
    // Keyboard focus works only in the active window, so without this the setFocus() calls below
    // could have no effect.
    root.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&root));
    root.connectionButton()->openCallScreen();
    auto* screen = qobject_cast<CallSample*>(app.top());
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return screen->pairingPanel() && screen->pairingPanel()->isVisible(); }, 5000));

    QList<QAbstractButton*> buttons = screen->findChildren<QAbstractButton*>();
    // The title bar is fetched from the navigator separately, so its back control and other
    // buttons are covered too.
    buttons += root.navigator().titleBar(screen)->findChildren<QAbstractButton*>();
    // Keeps the loop from passing because it found nothing to press.
    ASSERT_GE(buttons.size(), 2);
    for (QAbstractButton* button : buttons) {
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
        if (!button->isVisible())
            continue;
        // setFocus() works in spite of the NoFocus policy, so this tests the handling of Space
        // itself, even for a button that has got the focus some other way.
        button->setFocus(); // as a click would leave it
        QTest::keyClick(button, Qt::Key_Space);
        QTest::qWait(50);
        // Stops at the first failure, because the remaining buttons belong to a screen that has
        // been left.
        ASSERT_EQ(app.top(), screen) << "Space pressed a button of the call screen";
    }
}

// Each call screen plugs its keys into the window; they go with it.
TEST(UnattendedRoot, KeyHandlersGoWithTheirCallScreen) {
    ScratchPreferences preferences;
    StandInRoot app(/*realCallScreen=*/true);
    MyApp& root = *app.root;
    // Taken before any call screen exists. One handler left behind per screen would put the final
    // count 100 above it.
    const int handlers = root.windowKeys().handlerCount();
    for (int screen = 0; screen < 100; ++screen) {
        root.connectionButton()->openCallScreen();
        ASSERT_NE(qobject_cast<CallSample*>(app.top()), nullptr);
        root.navigator().pop();
        // Lets pending events run, deferred deletions among them, so that screens do not pile up
        // over the rounds.
        QTest::qWait(0);
    }
    QTest::qWait(100);
    EXPECT_EQ(root.windowKeys().handlerCount(), handlers);
}

// Staff on a touch screen: a passer-by's tap on "TOP画面に戻る" does nothing, a long press leaves.
TEST(UnattendedRoot, OnlyALongPressOnThePanelsReturnButtonLeaves) {
    ScratchPreferences preferences;
    UnattendedChoice::store(*prefs::PreferenceStore::openNow(), true);
    TestServer server;
    server.applyToEnvironment();
    StandInRoot app(/*realCallScreen=*/true);
    MyApp& root = *app.root;
    ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<CallSample*>(app.top()) != nullptr; }, 5000));
    auto* screen = qobject_cast<CallSample*>(app.top());
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->pairingPanel() && screen->ownId(); }, 20000));
    // A QPointer, because the long press takes the screen away and the button may go with it.
    QPointer<QPushButton> back = screen->pairingPanel()->findChild<ChildWidget*>()->backButton();

    QTest::mouseClick(back, Qt::LeftButton);
    QTest::qWait(300);
    ASSERT_EQ(app.top(), screen) << "a tap left the call screen";
    // Pressed and never released: the screen has to leave while the finger is still down, once the
    // long-press time has passed.
    QTest::mousePress(back, Qt::LeftButton);
    QTest::qWait(int(ChildWidget::kLongPress.count()) + 300);
    ASSERT_NE(app.top(), screen) << "a long press did not leave";
    EXPECT_FALSE(root.unattendedMode().reopenPending()) << "staff leaving is no end of a call";
}

// During a call in fullscreen the title bar is hidden; a tap on the top edge shows it (back
// control, menu) for 5 s.
TEST(UnattendedRoot, ATapOnTheTopEdgeShowsTheTitleBarDuringACall) {
    ScratchPreferences preferences;
    UnattendedChoice::store(*prefs::PreferenceStore::openNow(), true);
    TestServer server;
    server.applyToEnvironment();
    StandInRoot app(/*realCallScreen=*/true);
    MyApp& root = *app.root;
    ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<CallSample*>(app.top()) != nullptr; }, 5000));
    auto* screen = qobject_cast<CallSample*>(app.top());
    // The peer addresses its offer to this id, so there is nothing to call before it is known.
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->ownId().has_value(); }, 20000));
    TestPeer caller("751001", server.port(), server.certificatePath());
    ASSERT_TRUE(caller.waitForPeer(*screen->ownId()));
    caller.offer(*screen->ownId());
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->callActive(); }, 15000));
    QWidget* bar = root.navigator().titleBar(screen);
    ASSERT_TRUE(root.isFullScreen());
    ASSERT_FALSE(bar->isVisible());
    // Sent to the native window and not to a widget, so the click takes the path of real input. At
    // 200 pixels down it lands on the picture; the next one, at 5 pixels, lands on the top edge.
    QTest::mouseClick(root.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(root.width() / 2, 200));
    EXPECT_FALSE(bar->isVisible()) << "a tap on the picture showed the title bar";
    QTest::mouseClick(root.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(root.width() / 2, 5));
    EXPECT_TRUE(bar->isVisible()) << "a tap on the top edge did not show the title bar";
    // The bar has to hide again by itself; the 2 s beyond the reveal time are slack.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !bar->isVisible(); }, int(MyApp::kTitleBarRevealTime.count()) + 2000));
}
} // namespace

#include "unattended_mode_test.moc"
