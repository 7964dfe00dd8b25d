#pragma once
// The engine's sessions by session id, in insertion order. Storing under an existing id replaces
// the session and keeps the id's place in the order.

#include "view/src/call_sample/session.h"

#include <QString>

#include <functional>
#include <utility>
#include <vector>

class SessionMap {
  public:
    using Entry = std::pair<QString, SessionPtr>;

    SessionPtr find(const QString& sessionId) const;
    void store(const QString& sessionId, SessionPtr session);
    // The removed session, or none.
    SessionPtr remove(const QString& sessionId);
    // Removes every entry whose id matches; gives the removed ones in map order.
    std::vector<Entry> removeIf(const std::function<bool(const QString& sessionId)>& matches);
    void clear();

    const std::vector<Entry>& entries() const { return _entries; }
    bool contains(const QString& sessionId) const { return find(sessionId) != nullptr; }
    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }

  private:
    std::vector<Entry> _entries;
};
