// Shutdown steps: all run side by side, the wait is bounded, failures are reported, and a step
// goes away with its owner.

#include "platform/diagnostics/async_report.h"
#include "view/window/app_shutdown.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using ui::AppShutdown;

namespace {

// Runs shutdown steps through the shared AppShutdown instance and checks their order, time bound,
// error reports and ownership. Tests add coroutine steps under owner objects, then the fixture's
// runAll() turns the event loop until the shutdown coroutine has finished. Failure messages arrive
// in reports through the observer set in SetUp(). TearDown() has to undo both, because the
// instance and the observer outlast the fixture, while steps and observer refer to its data or to
// a test's local variables.
class AppShutdownTest : public ::testing::Test {
  protected:
    void SetUp() override {
        diagnostics::setAsyncErrorObserver(
            [this](const QString&, const QString& message) { reports.append(message); });
    }
    void TearDown() override {
        diagnostics::setAsyncErrorObserver({});
        for (QObject* owner : {&first, &second})
            AppShutdown::instance().removeStep(owner);
    }
    bool runAll(std::chrono::milliseconds bound) {
        auto done = std::make_shared<bool>(false);
        // The values are passed as parameters because the coroutine keeps copies of those, whereas
        // captures would die with this temporary lambda. The shared flag also stays valid if the
        // wait below gives up first.
        [](std::chrono::milliseconds bound, std::shared_ptr<bool> done) -> QCoro::Task<> {
            co_await AppShutdown::instance().runAll(bound);
            *done = true;
        }(bound, done);
        return QTest::qWaitFor([&] { return *done; }, 30000);
    }
    QObject first, second;
    QStringList reports;
};

TEST_F(AppShutdownTest, WaitsForAllStepsWhichRunSideBySide) {
    QStringList journal;
    AppShutdown::instance().addStep(&first, [&]() -> QCoro::Task<> {
        journal.append("first started");
        co_await QCoro::sleepFor(200ms);
        journal.append("first ended");
    });
    AppShutdown::instance().addStep(&second, [&]() -> QCoro::Task<> {
        journal.append("second started");
        co_await QCoro::sleepFor(100ms);
        journal.append("second ended");
    });
    ASSERT_TRUE(runAll(10s));
    // Run one after another, "first ended" would come before "second started". Side by side, the
    // 100 ms step ends before the 200 ms one.
    EXPECT_EQ(journal, QStringList({"first started", "second started", "second ended", "first ended"}));
}

TEST_F(AppShutdownTest, AStuckStepDoesNotHoldTheShutdownPastItsBound) {
    bool quickStepEnded = false;
    bool stuckStepEnded = false;
    QTimer stuckStepEnd; // an hour, unless the test ends the step earlier
    stuckStepEnd.setSingleShot(true);
    stuckStepEnd.start(1h);
    AppShutdown::instance().addStep(&first, [&]() -> QCoro::Task<> {
        co_await stuckStepEnd;
        stuckStepEnded = true;
    });
    AppShutdown::instance().addStep(&second, [&]() -> QCoro::Task<> {
        co_await QCoro::sleepFor(10ms);
        quickStepEnded = true;
    });
    ASSERT_TRUE(runAll(300ms));
    EXPECT_TRUE(quickStepEnded);
    EXPECT_FALSE(stuckStepEnded);
    // Once the shutdown is over the step may end: nothing must stay waiting after the test.
    stuckStepEnd.start(0ms);
    // The step's coroutine still refers to this test's local variables, so it must finish before
    // they go.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stuckStepEnded; }, 10000));
}

TEST_F(AppShutdownTest, AFailingStepIsReportedAndTheOthersStillRun) {
    bool otherRan = false;
    AppShutdown::instance().addStep(&first, []() -> QCoro::Task<> {
        // Suspending first makes the exception come out of a resumed step, not out of the call
        // that starts it.
        co_await QCoro::sleepFor(10ms);
        throw std::runtime_error("bye failed");
    });
    AppShutdown::instance().addStep(&second, [&]() -> QCoro::Task<> {
        otherRan = true;
        co_return;
    });
    ASSERT_TRUE(runAll(10s));
    EXPECT_TRUE(otherRan);
    EXPECT_EQ(reports, QStringList({"bye failed"}));
}

TEST_F(AppShutdownTest, StepsGoWithRemovalOrTheirOwnerAndAreReplacedPerOwner) {
    int calls = 0;
    // Each weight is a different power of ten, so the sum tells which steps ran: 10 is the
    // replacement alone, 11 would mean that the replaced step ran too.
    auto counting = [&calls](int weight) {
        return [&calls, weight]() -> QCoro::Task<> {
            calls += weight;
            co_return;
        };
    };
    auto owner = std::make_unique<QObject>();
    const int before = AppShutdown::instance().stepCount();
    AppShutdown::instance().addStep(owner.get(), counting(100));
    AppShutdown::instance().addStep(&first, counting(1));
    AppShutdown::instance().addStep(&first, counting(10)); // replaces the first one
    AppShutdown::instance().addStep(&second, counting(1000));
    AppShutdown::instance().removeStep(&second);
    owner.reset();
    EXPECT_EQ(AppShutdown::instance().stepCount(), before + 1);
    ASSERT_TRUE(runAll(10s));
    EXPECT_EQ(calls, 10);
}

} // namespace
