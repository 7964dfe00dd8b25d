/*
 * Follows relayed messages to learn which clients are in a call, and answers from that table who
 * may be reached. An offer enters a session as unanswered and the matching answer turns it into a
 * call. Both queries scan the sessions and count only answered ones, so an offer alone blocks
 * nobody.
 */
#include "call_pairs.h"

#include <algorithm>

namespace server {

void CallPairs::relayed(const QString& type, const QString& sender, const QString& recipient,
                        const QString& sessionId) {
    if (type == "offer") {
        const auto existing = _sessions.find(sessionId);
        // A new offer between the same two clients renegotiates their call; it does not open it to others.
        const bool sameCall = existing != _sessions.end() && existing->second.answered &&
                              existing->second.has(sender) && existing->second.has(recipient);
        if (!sameCall)
            _sessions[sessionId] = Session{sender, recipient, false};
    } else if (type == "answer") {
        // The roles swap: after A offers to B, only an answer from B to A counts. Others leave the
        // table as it was.
        const auto session = _sessions.find(sessionId);
        if (session != _sessions.end() && session->second.offerer == recipient &&
            session->second.answerer == sender)
            session->second.answered = true;
    } else if (type == "bye") {
        _sessions.erase(sessionId);
    }
}

void CallPairs::departed(const QString& id) {
    std::erase_if(_sessions, [&id](const auto& entry) { return entry.second.has(id); });
}

bool CallPairs::shutsOut(const QString& sender, const QString& recipient) const {
    // With A and B in a call, C is shut out from A, while B is not.
    return std::any_of(_sessions.begin(), _sessions.end(), [&](const auto& entry) {
        const Session& session = entry.second;
        return session.answered && session.has(recipient) && !session.has(sender);
    });
}

bool CallPairs::inCall(const QString& id) const {
    return std::any_of(_sessions.begin(), _sessions.end(),
                       [&id](const auto& entry) { return entry.second.answered && entry.second.has(id); });
}

} // namespace server
