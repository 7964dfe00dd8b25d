/*
 * Keeps one end time per client id on a replaceable clock; each remember() first drops expired
 * entries, so the map does not grow without limit.
 */
#include "models/logic/ended_calls.h"

EndedCalls::EndedCalls(std::function<Clock::time_point()> now) : _now(std::move(now)) {}

std::shared_ptr<EndedCalls> EndedCalls::shared() {
    static const auto instance = std::make_shared<EndedCalls>();
    return instance;
}

void EndedCalls::remember(const QString& clientId) {
    const Clock::time_point now = _now();
    std::erase_if(_endedAt, [now](const auto& entry) { return now - entry.second >= kRemembered; });
    _endedAt[clientId] = now;
}

bool EndedCalls::endedRecently(const QString& clientId) const {
    const auto found = _endedAt.find(clientId);
    // At exactly ten minutes this is already false, matching the sweep in remember().
    return found != _endedAt.end() && _now() - found->second < kRemembered;
}
