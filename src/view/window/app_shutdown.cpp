/*
 * Runs the registered shutdown steps side by side and limits the wait for them. runAll() starts
 * each step in its own runOneStep() coroutine; these share a StepBarrier that counts down as they
 * end, and its signal wakes runAll(). Shared ownership keeps the barrier alive for a step that
 * outlasts the bound.
 */
#include "view/window/app_shutdown.h"

#include "platform/diagnostics/async_report.h"

#include <QCoro/QCoroSignal>

#include <algorithm>
#include <memory>

namespace ui {
namespace {
// Counts the steps still running and signals when the last one has ended.
class StepBarrier : public QObject {
    Q_OBJECT
  public:
    int remaining = 0;
  signals:
    void allFinished();
};

// Both parameters are taken by value so that the coroutine frame owns them: a lambda step's
// captures live in the std::function and may be needed after runAll() has returned.
QCoro::Task<> runOneStep(AppShutdown::Step step, std::shared_ptr<StepBarrier> barrier) {
    // The exception stops here, so the count below still falls and the other steps are waited for
    // as usual.
    try {
        co_await step();
    } catch (...) {
        diagnostics::reportUnhandledAsyncError(QStringLiteral("shutdown step"), std::current_exception());
    }
    if (--barrier->remaining == 0)
        emit barrier->allFinished();
}
} // namespace

AppShutdown& AppShutdown::instance() {
    static AppShutdown shutdown;
    return shutdown;
}

void AppShutdown::addStep(QObject* owner, Step step) {
    _dropVanishedOwners();
    for (Entry& entry : _entries) {
        if (entry.owner == owner) {
            entry.step = std::move(step);
            return;
        }
    }
    _entries.push_back({owner, std::move(step)});
}

void AppShutdown::removeStep(QObject* owner) {
    std::erase_if(_entries, [owner](const Entry& entry) { return entry.owner == owner || !entry.owner; });
}

int AppShutdown::stepCount() const {
    return static_cast<int>(std::count_if(_entries.begin(), _entries.end(),
                                          [](const Entry& entry) { return !entry.owner.isNull(); }));
}

void AppShutdown::_dropVanishedOwners() {
    std::erase_if(_entries, [](const Entry& entry) { return entry.owner.isNull(); });
}

QCoro::Task<> AppShutdown::runAll(std::chrono::milliseconds bound) {
    _dropVanishedOwners();
    // A copy, because a step may add or remove entries while the loop below is starting them.
    const std::vector<Entry> snapshot = _entries;
    auto barrier = std::make_shared<StepBarrier>();
    barrier->remaining = static_cast<int>(snapshot.size()) + 1; // +1 until every step has started
    for (const Entry& entry : snapshot)
        runOneStep(entry.step, barrier);
    // With two steps the count starts at 3. If both end without suspending it is 1 here and drops
    // to 0, so there is nothing to wait for; without the extra one, the signal would have gone out
    // before anyone listened.
    if (--barrier->remaining == 0)
        co_return;
    co_await qCoro(barrier.get(), &StepBarrier::allFinished, bound);
}

} // namespace ui

#include "app_shutdown.moc"
