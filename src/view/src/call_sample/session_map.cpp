/*
 * Keeps the sessions in a plain vector searched from the front: lookups take linear time, but
 * insertion order survives. Because store overwrites an existing id instead of appending it again,
 * find and remove can stop at the first match.
 */
#include "view/src/call_sample/session_map.h"

#include <algorithm>

SessionPtr SessionMap::find(const QString& sessionId) const {
    for (const auto& [id, session] : _entries)
        if (id == sessionId)
            return session;
    return nullptr;
}

void SessionMap::store(const QString& sessionId, SessionPtr session) {
    for (auto& [id, stored] : _entries) {
        if (id == sessionId) {
            stored = std::move(session);
            return;
        }
    }
    _entries.emplace_back(sessionId, std::move(session));
}

SessionPtr SessionMap::remove(const QString& sessionId) {
    auto found =
        std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.first == sessionId; });
    if (found == _entries.end())
        return nullptr;
    SessionPtr removed = std::move(found->second);
    _entries.erase(found);
    return removed;
}

std::vector<SessionMap::Entry> SessionMap::removeIf(const std::function<bool(const QString&)>& matches) {
    std::vector<Entry> removed;
    std::vector<Entry> kept;
    // Asks the predicate once per entry and moves the entry out, so the kept ones stay in their
    // order too.
    for (auto& entry : _entries)
        (matches(entry.first) ? removed : kept).push_back(std::move(entry));
    _entries = std::move(kept);
    return removed;
}

void SessionMap::clear() {
    _entries.clear();
}
