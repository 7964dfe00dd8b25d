/*
 * Sets only the two ids; the engine attaches connection and capture later.
 */
#include "view/src/call_sample/session.h"

#include <utility>

Session::Session(QString peerId, QString sessionId)
    : peerId(std::move(peerId)), sessionId(std::move(sessionId)) {}
