// Window events: delivery order, a listener leaving mid-delivery, close interception, and the
// events made from Qt's window state changes.

#include "platform/window/app_lifecycle.h"
#include "platform/window/window_events.h"
#include "qt_printing.h"

#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

using window::WindowEvents;

namespace {

// Writes "<name>:<event>" for the generic event and "<name>:on<Callback>" for named callbacks.
class RecordingListener : public window::WindowListener {
  public:
    // The listeners share one journal, so its entries show the order across listeners as well as
    // within each. The journal is not owned and must outlive them.
    RecordingListener(QString name, QStringList* journal) : _name(std::move(name)), _journal(journal) {}
    std::function<void()> onEvent; // runs inside the generic event

    void onWindowEvent(const QString& eventName) override {
        // The entry is written before the hook runs, so a hook that adds or removes listeners acts
        // after this listener's own generic entry.
        _journal->append(_name + ":" + eventName);
        if (onEvent)
            onEvent();
    }
    void onWindowClose() override { _journal->append(_name + ":onClose"); }
    void onWindowMinimize() override { _journal->append(_name + ":onMinimize"); }
    void onWindowRestore() override { _journal->append(_name + ":onRestore"); }
    void onWindowMaximize() override { _journal->append(_name + ":onMaximize"); }
    void onWindowUnmaximize() override { _journal->append(_name + ":onUnmaximize"); }
    void onWindowEnterFullScreen() override { _journal->append(_name + ":onEnterFullScreen"); }
    void onWindowLeaveFullScreen() override { _journal->append(_name + ":onLeaveFullScreen"); }

  private:
    QString _name;
    QStringList* _journal;
};

class WindowEventsTest : public ::testing::Test {
  protected:
    // WindowEvents is one instance shared by the whole process, so what a test leaves in it would
    // leak into the next one. The listeners must come out here, before the fixture destroys them,
    // or the instance would keep dangling pointers. The windows are locals of the test bodies and
    // already gone, so the instance is detached as well.
    void TearDown() override {
        for (auto* listener : {&a, &b, &c})
            WindowEvents::instance().removeListener(listener);
        WindowEvents::instance().setPreventClose(false);
        WindowEvents::instance().attach(nullptr);
    }
    // Declared before the listeners because they take its address.
    QStringList journal;
    RecordingListener a{"a", &journal}, b{"b", &journal}, c{"c", &journal};
};

TEST_F(WindowEventsTest, DeliversInRegistrationOrderGenericEventFirst) {
    auto& events = WindowEvents::instance();
    events.addListener(&b);
    events.addListener(&a);
    events.addListener(&b); // already registered: keeps its place
    events.emitEvent("close");
    // Each listener gets both its calls, the generic one and then the named one, before the next
    // listener is asked.
    EXPECT_EQ(journal, QStringList({"b:close", "b:onClose", "a:close", "a:onClose"}));
}

TEST_F(WindowEventsTest, DeliveryStopsAtAListenerRemovedMeanwhile) {
    auto& events = WindowEvents::instance();
    events.addListener(&a);
    events.addListener(&b);
    events.addListener(&c);
    // The hook runs inside a's generic event, while b and c are still waiting for theirs.
    a.onEvent = [&] { events.removeListener(&b); };
    events.emitEvent("minimize");
    // a still gets its named callback, but delivery ends when it reaches the removed b: c is not
    // told either, though it is still registered.
    EXPECT_EQ(journal, QStringList({"a:minimize", "a:onMinimize"}));

    // A listener added during delivery is not told of the event under way.
    journal.clear();
    // Only a and c are registered at this point, so b joins behind them while "resized" is being
    // delivered.
    a.onEvent = [&] { events.addListener(&b); };
    events.emitEvent("resized");
    // c is reached again, so the stopped delivery above did not unregister it. No named entry
    // appears because the recorder overrides no callback for this event.
    EXPECT_EQ(journal, QStringList({"a:resized", "c:resized"}));
}

TEST_F(WindowEventsTest, CloseIsInterceptedOnlyWhilePreventCloseIsOn) {
    auto& events = WindowEvents::instance();
    QWidget window;
    window.show();
    events.attach(&window);
    events.addListener(&a);

    events.setPreventClose(true);
    // QWidget::close() returns false when the close event is refused. The window stays up, but the
    // listeners are still told, so they can decide what to do.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(journal, QStringList({"a:close", "a:onClose"}));

    journal.clear();
    events.setPreventClose(false);
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    // With interception off the window closes without a "close" event to the listeners.
    EXPECT_FALSE(journal.contains("a:close"));
}

TEST_F(WindowEventsTest, WindowStateChangesBecomeNamedEvents) {
    auto& events = WindowEvents::instance();
    QWidget window;
    window.show();
    events.attach(&window);
    events.addListener(&a);
    // Returns the generic events since the last call, without the "a:" prefix, which mid(2) cuts
    // off, and without the ":on" entries. Resize, move and focus events are dropped because they
    // accompany state changes in ways that depend on the platform. Clearing the journal lets each
    // step see only its own events.
    const auto namedEvents = [&] {
        QStringList named;
        for (const QString& entry : journal)
            if (!entry.contains(":on"))
                named.append(entry.mid(2));
        named.removeAll("resize");
        named.removeAll("move");
        named.removeAll("focus");
        named.removeAll("blur");
        journal.clear();
        return named;
    };

    struct Step {
        Qt::WindowStates state;
        QStringList expected;
    };
    // The order matters, as each state is entered from the one before. Qt::WindowNoState gives
    // "restore" after minimized but "leave-full-screen" after full screen, and going from
    // maximized to full screen gives two events, the end of the old state first.
    const Step steps[] = {
        {Qt::WindowMinimized, {"minimize"}},
        {Qt::WindowNoState, {"restore"}},
        {Qt::WindowMaximized, {"maximize"}},
        {Qt::WindowFullScreen, {"unmaximize", "enter-full-screen"}},
        {Qt::WindowNoState, {"leave-full-screen"}},
    };
    for (const Step& step : steps) {
        window.setWindowState(step.state);
        // No event loop turn lies between the change and this check, so the events have to be
        // delivered within setWindowState().
        EXPECT_EQ(namedEvents(), step.expected) << "state " << int(step.state);
    }
}

TEST(AppLifecycleTest, QtApplicationStatesMapToLifecycleStates) {
    using window::AppLifecycle;
    using window::AppLifecycleState;
    // Hidden and suspended both count as paused; inactive keeps a state of its own.
    EXPECT_EQ(AppLifecycle::stateFromQt(Qt::ApplicationHidden), AppLifecycleState::Paused);
    EXPECT_EQ(AppLifecycle::stateFromQt(Qt::ApplicationSuspended), AppLifecycleState::Paused);
    EXPECT_EQ(AppLifecycle::stateFromQt(Qt::ApplicationActive), AppLifecycleState::Resumed);
    EXPECT_EQ(AppLifecycle::stateFromQt(Qt::ApplicationInactive), AppLifecycleState::Inactive);
}

TEST(AppLifecycleTest, ObserversAreToldInOrderAndNotAfterRemoval) {
    struct Observer : window::LifecycleObserver {
        std::vector<window::AppLifecycleState> seen;
        std::function<void()> onState;
        void didChangeAppLifecycleState(window::AppLifecycleState state) override {
            seen.push_back(state);
            if (onState)
                onState();
        }
    } first, second;
    auto& lifecycle = window::AppLifecycle::instance();
    lifecycle.addObserver(&first);
    lifecycle.addObserver(&second);
    // The first observer removes the second while the notification is under way, before the second
    // has been told.
    first.onState = [&] { lifecycle.removeObserver(&second); };
    lifecycle.notify(window::AppLifecycleState::Paused);
    // The observers are locals and the lifecycle instance outlives them, so both must be
    // unregistered before the test ends. The second was already removed by the hook.
    lifecycle.removeObserver(&first);
    EXPECT_EQ(first.seen.size(), 1u);
    // Removal takes effect at once, even for the notification in progress.
    EXPECT_TRUE(second.seen.empty());
}

} // namespace
