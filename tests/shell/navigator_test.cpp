// The navigation stack: push and pop, the back control, disposal of popped pages.

#include "view/window/navigator.h"

#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using ui::Navigator;

namespace {

// The button is searched for below the page's parent, not in the page itself, so the page must
// already be pushed when this is called.
QToolButton* backButtonOf(QWidget* page) {
    return page->parentWidget()->findChild<QToolButton*>("backButton");
}

TEST(NavigatorTest, PushPopAndDisposal) {
    Navigator navigator;
    navigator.show();
    auto* root = new QLabel("root");
    navigator.push(root, "Root");
    // QPointer turns null when the label is destroyed, so the test can watch for the deletion
    // without touching a dangling pointer.
    QPointer<QLabel> first = new QLabel("first");
    navigator.push(first, "First");
    auto* second = new QLabel("second");
    navigator.push(second, "Second");
    EXPECT_EQ(navigator.depth(), 3);
    EXPECT_EQ(navigator.top(), second);
    EXPECT_EQ(Navigator::of(second), &navigator);

    // Only the top page can be removed by name.
    EXPECT_FALSE(navigator.pop(first));
    // The refused pop must leave the stack as it was.
    EXPECT_EQ(navigator.depth(), 3);

    navigator.pop();
    EXPECT_EQ(navigator.top(), first);
    EXPECT_TRUE(navigator.pop(first));
    EXPECT_EQ(navigator.top(), root);
    // The popped page outlives pop() and is deleted only once the event loop runs, so the test
    // waits instead of checking at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 5000)); // deleted later

    // The root stays.
    navigator.pop();
    // Naming the top page is not enough here: at depth 1 both forms of pop() leave the root in
    // place.
    EXPECT_FALSE(navigator.pop(root));
    EXPECT_EQ(navigator.depth(), 1);
    EXPECT_EQ(navigator.top(), root);
}

TEST(NavigatorTest, BackControlOnlyAboveTheRootAndItPopsThatPage) {
    Navigator navigator;
    navigator.show();
    auto* root = new QLabel("root");
    navigator.push(root, "Root");
    EXPECT_EQ(backButtonOf(root), nullptr);

    QPointer<QLabel> page = new QLabel("page");
    navigator.push(page, "Page");
    QToolButton* back = backButtonOf(page);
    ASSERT_NE(back, nullptr);
    // The click is delivered synchronously, so the depth can be checked at once, while the
    // deletion of the page needs the wait below.
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_EQ(navigator.depth(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.isNull(); }, 5000));
}

TEST(NavigatorTest, OfFindsNothingOutsideANavigator) {
    QWidget loose;
    EXPECT_EQ(Navigator::of(&loose), nullptr);
    EXPECT_EQ(Navigator::of(nullptr), nullptr);
}

} // namespace
