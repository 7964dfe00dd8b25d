#include "models/logic/cancellable_waits.h"

#include <algorithm>

void CancellableWaits::_track(std::shared_ptr<StateBase> state) {
    std::erase_if(_underWay, [](const auto& entry) {
        const auto tracked = entry.lock();
        return !tracked || tracked->finished;
    });
    _underWay.push_back(std::move(state));
}

void CancellableWaits::cancelAll() {
    // All at once, then resume: a waiter resumed first must not see a later one's operation
    // (which it may have been waiting on) finish as if nothing had happened.
    std::vector<std::shared_ptr<StateBase>> cancelled;
    for (const auto& entry : std::exchange(_underWay, {})) {
        auto state = entry.lock();
        if (!state || state->finished || state->cancelled)
            continue;
        state->cancelled = true;
        cancelled.push_back(std::move(state));
    }
    for (const auto& state : cancelled) {
        if (state->waiter)
            std::exchange(state->waiter, {}).resume();
    }
}

int CancellableWaits::waitsUnderWay() const {
    return int(std::count_if(_underWay.begin(), _underWay.end(), [](const auto& entry) {
        const auto state = entry.lock();
        return state && !state->finished && !state->cancelled;
    }));
}
