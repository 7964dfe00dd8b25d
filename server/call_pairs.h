#pragma once
// Which pairs of clients are in a call: the state table behind the rule that a call belongs to its two
// clients. A session becomes a call once its offer and its answer have both been relayed between the same two
// clients; from then until its "bye" or the departure of either client, no third client may reach either of
// them. Clients are named by their registered ids; the table knows nothing of which client is the PC.

#include <QString>

#include <map>

namespace server {

class CallPairs {
  public:
    // A message of type ("offer", "answer", "candidate" or "bye") was relayed from sender to recipient in
    // session sessionId.
    void relayed(const QString& type, const QString& sender, const QString& recipient,
                 const QString& sessionId);
    // The client with this id has gone: its calls end.
    void departed(const QString& id);

    // True when recipient is in a call with someone other than sender: the message must not reach it.
    bool shutsOut(const QString& sender, const QString& recipient) const;
    // True when the client is in a call with anyone.
    bool inCall(const QString& id) const;

  private:
    struct Session {
        QString offerer;
        QString answerer;
        bool answered = false;

        bool has(const QString& id) const { return offerer == id || answerer == id; }
    };
    std::map<QString, Session> _sessions; // by session id
};

} // namespace server
