// The one key dispatch of the main window: which key is which action, who is asked, and that a key
// nobody acts on reaches the widgets as before.

#include "view/window/window_keys.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <optional>

using ui::WindowAction;
using ui::WindowKeys;

namespace {

TEST(MirrorKeysTest, KeysMapToTheirActions) {
    // No expected action means the key is left to the widgets. Shift is let through, as a capital
    // M or "?" needs it, but Ctrl or Alt turns a bound key into no action. An auto-repeated press
    // also gives none, so that holding R does not keep rotating.
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool autoRepeat;
        std::optional<WindowAction> expected;
    } cases[] = {
        {"F11", Qt::Key_F11, Qt::NoModifier, false, WindowAction::ToggleFullscreen},
        {"Esc", Qt::Key_Escape, Qt::NoModifier, false, WindowAction::LeaveFullscreen},
        {"M", Qt::Key_M, Qt::NoModifier, false, WindowAction::Flip},
        {"Shift+M (caps)", Qt::Key_M, Qt::ShiftModifier, false, WindowAction::Flip},
        {"R", Qt::Key_R, Qt::NoModifier, false, WindowAction::Rotate},
        {"Space", Qt::Key_Space, Qt::NoModifier, false, WindowAction::Freeze},
        {"PageDown (presenter)", Qt::Key_PageDown, Qt::NoModifier, false, WindowAction::Freeze},
        {"S", Qt::Key_S, Qt::NoModifier, false, WindowAction::Snapshot},
        {"PageUp (presenter)", Qt::Key_PageUp, Qt::NoModifier, false, WindowAction::Snapshot},
        {"F1", Qt::Key_F1, Qt::NoModifier, false, WindowAction::ShowKeys},
        {"? (Shift)", Qt::Key_Question, Qt::ShiftModifier, false, WindowAction::ShowKeys},
        {"Ctrl+S is not a snapshot", Qt::Key_S, Qt::ControlModifier, false, std::nullopt},
        {"Alt+F11", Qt::Key_F11, Qt::AltModifier, false, std::nullopt},
        {"held R turns once", Qt::Key_R, Qt::NoModifier, true, std::nullopt},
        {"X", Qt::Key_X, Qt::NoModifier, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The event is built by hand and passed straight to the mapping, so no window or focus is
        // involved.
        const QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, QString(), c.autoRepeat);
        EXPECT_EQ(WindowKeys::actionFor(event), c.expected);
    }
}

TEST(MirrorKeysTest, EveryActionWithAKeyIsListedOnceAndEveryKeyOnce) {
    // insert() reports false for a value already in the set, which turns a repeated action or key
    // into a failure that names the row.
    std::set<WindowAction> actions;
    std::set<int> keys;
    for (const auto& row : WindowKeys::keymap()) {
        EXPECT_TRUE(actions.insert(row.action).second) << row.keyLabel.toStdString();
        EXPECT_FALSE(row.description.isEmpty());
        for (int key : row.keys)
            EXPECT_TRUE(keys.insert(key).second) << "key bound twice: " << row.keyLabel.toStdString();
    }
}

// Offers a shown window with one focused push button, the widget that reacts to Space by itself,
// and the key dispatch that belongs to that window.
class MirrorKeysDispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        auto* column = new QVBoxLayout(&window);
        button = new QPushButton("button", &window);
        column->addWidget(button);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        // With the focus here, a key that no handler takes would normally go to the button.
        button->setFocus();
    }

    QWidget window;
    QPushButton* button = nullptr;
    // Built from the window in the member initialiser, so the window must be declared before it.
    WindowKeys& keys = WindowKeys::forWindow(window);
};

// A key of the mirror never presses a button (Space on a focused "TOP画面に戻る" closed the call
// screen); other widgets still get the keys that no handler took.
TEST_F(MirrorKeysDispatch, ActingHandlerTakesTheKeyElseItReachesTheFocusedWidgetButNeverAButton) {
    QSignalSpy clicked(button, &QPushButton::clicked);
    // Handlers are tied to an owner object and are dropped when it is destroyed. It is declared
    // after the spy and lives to the end of the test.
    QObject owner;
    bool acts = true;
    int asked = 0;
    keys.addHandler(WindowAction::Freeze, &owner, [&] {
        ++asked;
        // The result tells the dispatch whether the handler took the key: true ends the search,
        // false passes the key on.
        return acts;
    });

    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(clicked.count(), 0) << "Space pressed the focused button as well";

    acts = false;
    QTest::keyClick(button, Qt::Key_Space);
    // A lower bound, not an exact count, so a press that nobody takes may be offered to the
    // handler more than once.
    EXPECT_GE(asked, 2);
    EXPECT_EQ(clicked.count(), 0) << "a key of the mirror pressed the focused button";

    // The handler still declines, but a check box is not covered by the rule for push buttons and
    // has to toggle on Space.
    auto* box = new QCheckBox("box", &window);
    // A child added to a window that is already visible stays hidden until shown, and a hidden
    // widget cannot take the focus.
    box->show();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
    EXPECT_TRUE(box->isChecked()) << "a key nobody acted on must reach other widgets";
}

TEST_F(MirrorKeysDispatch, NewestHandlerFirstOthersOnlyWhenItPassesAndNoneAfterTheOwnerHasGone) {
    QObject older;
    QStringList calls;
    bool newerActs = true;
    keys.addHandler(WindowAction::LeaveFullscreen, &older, [&] {
        calls << "older";
        return true;
    });
    // Held by a unique_ptr so that the test can destroy this owner halfway through.
    auto newer = std::make_unique<QObject>();
    keys.addHandler(WindowAction::LeaveFullscreen, newer.get(), [&] {
        calls << "newer";
        return newerActs;
    });

    QTest::keyClick(button, Qt::Key_Escape);
    // The handler added last is asked first, and since it acts, the older one is not asked.
    EXPECT_EQ(calls, QStringList({"newer"}));
    calls.clear();
    newerActs = false;
    QTest::keyClick(button, Qt::Key_Escape);
    EXPECT_EQ(calls, QStringList({"newer", "older"}));
    calls.clear();
    // Destroying the owner is enough to drop its handler, with no call to removeHandlers(). The
    // next key therefore goes straight to the older one.
    newer.reset();
    QTest::keyClick(button, Qt::Key_Escape);
    EXPECT_EQ(calls, QStringList({"older"}));
    calls.clear();
    keys.removeHandlers(&older);
    // With no handler left, trigger() returns false to say that nobody acted.
    EXPECT_FALSE(keys.trigger(WindowAction::LeaveFullscreen));
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(MirrorKeysDispatch, KeysOfAnotherWindowAreNotLookedAt) {
    QObject owner;
    int asked = 0;
    keys.addHandler(WindowAction::Flip, &owner, [&] {
        ++asked;
        return true;
    });
    // A second top-level window: the handler is registered for the fixture's window only.
    QWidget other;
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    QTest::keyClick(&other, Qt::Key_M);
    EXPECT_EQ(asked, 0);
    // The same key sent to the fixture's window shows that the handler does work, so the zero
    // above comes from the window and not from a dead handler.
    QTest::keyClick(button, Qt::Key_M);
    EXPECT_EQ(asked, 1);
    // A child widget leads to the dispatch of its window, so callers need not look up the
    // top-level widget first.
    EXPECT_EQ(&WindowKeys::forWindow(*button), &keys) << "one dispatch per window";
}

} // namespace
