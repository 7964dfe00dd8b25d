// The main window as a mirror: fullscreen by key and double-click, the key list, the pointer that
// hides while still, and the window's placement kept across starts.

#include "shell_fixtures.h"
#include "view/ui/pointer_hider.h"
#include "view/ui/window_placement.h"
#include "view/window/keys_help_overlay.h"
#include "view/window/navigator.h"
#include "view/window/window_keys.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class FullScreenTest : public ::testing::Test {
  protected:
    void show(MyApp& root) {
        root.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
        root.activateWindow();
    }
    // Keys go where the user's would: to what has focus, else the window.
    static void press(MyApp& root, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &root;
        QTest::keyClick(target, key, modifiers);
    }

    ScratchPreferences preferences;
};

TEST_F(FullScreenTest, F11AndDoubleClickToggleEscLeaves) {
    RootUnderTest app;
    MyApp& root = *app.root;
    show(root);
    ASSERT_FALSE(root.isFullScreen()) << "the window must start as before";

    press(root, Qt::Key_F11);
    EXPECT_TRUE(root.isFullScreen());
    press(root, Qt::Key_F11);
    EXPECT_FALSE(root.isFullScreen());

    // On the home screen's background, which no widget takes.
    QWidget* home = root.navigator().top();
    QTest::mouseDClick(home, Qt::LeftButton, Qt::NoModifier, QPoint(10, home->height() - 10));
    EXPECT_TRUE(root.isFullScreen());
    press(root, Qt::Key_Escape);
    EXPECT_FALSE(root.isFullScreen());
    press(root, Qt::Key_Escape); // not fullscreen: nothing happens
    EXPECT_FALSE(root.isFullScreen());
    QTest::mouseDClick(home, Qt::RightButton, Qt::NoModifier, QPoint(10, home->height() - 10));
    EXPECT_FALSE(root.isFullScreen());
}

TEST_F(FullScreenTest, F1ShowsEveryKeyAndEscClosesTheListBeforeLeavingFullscreen) {
    RootUnderTest app;
    MyApp& root = *app.root;
    show(root);
    ui::KeysHelpOverlay& help = root.keysHelp();
    ASSERT_FALSE(help.isVisible());

    press(root, Qt::Key_F11);
    press(root, Qt::Key_F1);
    ASSERT_TRUE(help.isVisible());
    EXPECT_EQ(help.geometry(), root.rect()) << "the list covers the window";
    QList<QPair<QString, QString>> expected;
    for (const auto& row : ui::WindowKeys::keymap())
        expected.append({row.keyLabel, row.description});
    EXPECT_EQ(help.rows(), expected);

    press(root, Qt::Key_Escape);
    EXPECT_FALSE(help.isVisible());
    EXPECT_TRUE(root.isFullScreen()) << "Esc closed the list and left fullscreen at once";
    press(root, Qt::Key_Question, Qt::ShiftModifier);
    EXPECT_TRUE(help.isVisible());
    press(root, Qt::Key_Question, Qt::ShiftModifier);
    EXPECT_FALSE(help.isVisible());
    press(root, Qt::Key_Escape);
    EXPECT_FALSE(root.isFullScreen());
}

TEST_F(FullScreenTest, PointerHidesOnlyWhenStillInFullscreenAndComesBackOnMovement) {
    QWidget window;
    window.resize(400, 300);
    ui::PointerHider hider(window, 300ms);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto pointerHidden = [] {
        return QGuiApplication::overrideCursor() &&
               QGuiApplication::overrideCursor()->shape() == Qt::BlankCursor;
    };

    // Through the native window, as the platform delivers movements.
    QTest::mouseMove(window.windowHandle(), QPoint(10, 10));
    QTest::qWait(800);
    EXPECT_FALSE(pointerHidden()) << "hidden outside fullscreen";

    window.setWindowState(Qt::WindowFullScreen);
    ASSERT_TRUE(QTest::qWaitFor(pointerHidden, 5000)) << "still in fullscreen, the pointer stayed";
    QTest::mouseMove(window.windowHandle(), QPoint(50, 60));
    EXPECT_FALSE(pointerHidden()) << "movement must show the pointer at once";
    ASSERT_TRUE(QTest::qWaitFor(pointerHidden, 5000)) << "it must hide again when still";

    window.setWindowState(Qt::WindowNoState);
    EXPECT_FALSE(pointerHidden()) << "leaving fullscreen must show the pointer";
    QTest::qWait(800);
    EXPECT_FALSE(pointerHidden());
}

TEST_F(FullScreenTest, MainWindowHidesThePointerAfterTwoSecondsInFullscreen) {
    RootUnderTest app;
    MyApp& root = *app.root;
    show(root);
    press(root, Qt::Key_F11);
    QTest::mouseMove(root.windowHandle(), QPoint(20, 20));
    EXPECT_FALSE(root.pointerHider().pointerHidden());
    EXPECT_TRUE(QTest::qWaitFor([&] { return root.pointerHider().pointerHidden(); }, 10000));
    press(root, Qt::Key_F11);
    EXPECT_FALSE(root.pointerHider().pointerHidden());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// The big home button opens the call screen at its first click; the second click of a double-click
// then lands on the call screen, and must not toggle fullscreen.
TEST_F(FullScreenTest, DoubleClickOnAButtonActsOnTheButtonOnly) {
    RootUnderTest app;
    MyApp& root = *app.root;
    show(root);
    auto* button = root.connectionButton()->findChild<QToolButton*>(QStringLiteral("connectionImageButton"));
    ASSERT_NE(button, nullptr);
    QTest::mouseDClick(root.windowHandle(), Qt::LeftButton, Qt::NoModifier,
                       button->mapTo(&root, button->rect().center()));
    EXPECT_EQ(app.callScreenHosts.size(), 1);
    EXPECT_FALSE(root.isFullScreen()) << "the double-click on the button also toggled fullscreen";
}

// Staff choosing from the menu in fullscreen: the pointer stays while it moves over the menu.
TEST_F(FullScreenTest, PointerStaysWhileItMovesOverTheOpenMenu) {
    RootUnderTest app;
    MyApp& root = *app.root;
    show(root);
    press(root, Qt::Key_F11);
    root.menu()->popup(root.mapToGlobal(QPoint(100, 60)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root.menu()));
    QElapsedTimer moving;
    moving.start();
    for (int step = 0; moving.elapsed() < ui::PointerHider::kStillTime.count() + 1500; ++step) {
        QTest::mouseMove(root.menu()->windowHandle(), QPoint(20 + step % 40, 20));
        QTest::qWait(200);
        ASSERT_FALSE(root.pointerHider().pointerHidden()) << "hidden while moving over the menu";
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return root.pointerHider().pointerHidden(); }, 10000))
        << "still over the menu, the pointer must hide as anywhere";
    root.menu()->close();
}

TEST_F(FullScreenTest, SizePlaceAndFullscreenComeBackAtTheNextStart) {
    QRect normal;
    {
        RootUnderTest first;
        MyApp& root = *first.root;
        show(root);
        EXPECT_EQ(root.size(), QSize(1024, 768)); // nothing stored: as before
        root.resize(640, 480);
        root.move(40, 30);
        QTest::qWait(50);
        normal = root.geometry();
        press(root, Qt::Key_F11);
        ASSERT_TRUE(root.isFullScreen());
        root.onWindowClose(); // saves as the window closes
        ASSERT_TRUE(QTest::qWaitFor([&] { return !first.exitCodes.isEmpty(); }, 10000));
    }
    {
        RootUnderTest second;
        MyApp& root = *second.root;
        EXPECT_TRUE(root.isFullScreen());
        show(root);
        // What leaving fullscreen returns to (the offscreen platform itself adds its frame then).
        EXPECT_EQ(root.normalGeometry().size(), normal.size());
        press(root, Qt::Key_Escape);
        EXPECT_FALSE(root.isFullScreen());
        // Changed without closing: kept a moment later, for a process that is killed.
        root.resize(600, 400);
        QTest::qWait(int(ui::WindowPlacement::kSaveDelay.count()) + 500);
    }
    RootUnderTest third;
    EXPECT_FALSE(third.root->isFullScreen());
    show(*third.root);
    EXPECT_EQ(third.root->size(), QSize(600, 400));
}

} // namespace
