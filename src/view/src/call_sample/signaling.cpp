/*
 * Runs the WebSocket signaling and the WebRTC peer connections of the calls, and reports progress
 * through callbacks. Frames are decoded and dispatched by type. An offer or an own invitation
 * first waits in _sessionsInPreparation while its capture and peer connection are made, then moves
 * to _sessions, where answers, candidates, accept and bye find it. Coroutines and timers may
 * resume after the engine was closed or destroyed, so they hold a Watch and consult it before
 * touching the engine again. A session's ended flag likewise stops work still under way for that
 * one call.
 */
#include "view/src/call_sample/signaling.h"

#include "platform/diagnostics/async_report.h"
#include "platform/diagnostics/log.h"
#include "platform/diagnostics/printable.h"
#include "platform/settings/app_settings.h"
#include "view/src/call_sample/random_string.h"
#include "view/src/utils/device_info.h"
#include "view/src/utils/signaling_message.h"
#include "view/src/utils/turn.h"
#include "view/src/utils/websocket.h"

#include <QTimer>

#include <stdexcept>
#include <utility>

using diagnostics::logLine;
using diagnostics::startWithoutWaiting;

namespace {

// The media kind for which _createSession makes no capture and installs no onaddstream handler;
// another value, such as "video", gets the handler and an attempt at a capture.
const QString mediaData = QStringLiteral("data");

// What createStream asks the media engine for.
Signaling::Json userMediaConstraints() {
    // The limits are JSON strings, not numbers, inside the older mandatory/optional constraint
    // form; changing their type changes what the media engine receives.
    Signaling::Json mandatory = Signaling::Json::object();
    mandatory["minWidth"] = "640";
    mandatory["minHeight"] = "480";
    mandatory["minFrameRate"] = "30";
    Signaling::Json video = Signaling::Json::object();
    video["mandatory"] = mandatory;
    video["facingMode"] = "user";
    video["zoom"] = true;
    video["volume"] = true;
    video["optional"] = Signaling::Json::array();
    Signaling::Json constraints = Signaling::Json::object();
    constraints["audio"] = true;
    constraints["video"] = video;
    return constraints;
}

// Stops the stream's tracks without waiting, then releases it.
QCoro::Task<> releaseStream(Signaling::StreamPtr stream) {
    // The stream is a by-value parameter, so the coroutine's own reference keeps it alive until
    // dispose has finished, even when the engine has already dropped its reference.
    for (auto& track : stream->getTracks())
        startWithoutWaiting(track->stop(), QStringLiteral("MediaStreamTrack.stop"));
    co_await stream->dispose();
}

// A session id "a-b" belongs to the clients a and b; an id without "-" only to a client of that id.
bool sessionBelongsTo(const QString& sessionId, const QString& peerId) {
    // split gives at least one part, so at(0) is valid even for an empty id. "012345-604817"
    // belongs to 012345 and to 604817; a third part would be ignored.
    const QStringList parts = sessionId.split(QLatin1Char('-'));
    return parts.at(0) == peerId || (parts.size() > 1 && parts.at(1) == peerId);
}

QString textOf(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

} // namespace

// Shares ownership of the Lifetime, so the watch can still be asked after the engine is gone. The
// copied generation tells a close() that came later, which raises the counter, from plain
// destruction, which clears the alive flag.
Signaling::Watch::Watch(std::shared_ptr<Lifetime> lifetime)
    : _lifetime(std::move(lifetime)), _generation(_lifetime->generation) {}

Signaling::Signaling(QString host, media::MediaEngine& mediaEngine)
    : _mediaEngine(mediaEngine), _selfId(randomString()), _port(settings::signalingServerPort()),
      _iceServers(turn::fallbackIceServers()), _peerConnectionConstraints(turn::peerConnectionConstraints()) {
    _host = std::move(host);
    // The context object is the receiver of each single shot: Qt drops a pending shot once its
    // context is destroyed, so no action runs after _timerContext is gone.
    _scheduler = [context = _timerContext.get()](std::chrono::milliseconds delay,
                                                 std::function<void()> action) {
        QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(action));
    };
}

Signaling::~Signaling() {
    // Cleared before anything else is torn down; waiting coroutines and timers read it through the
    // Lifetime they share.
    _lifetime->alive = false;
    if (_socket) {
        // These handlers capture the engine, while a suspended connect() may hold another
        // reference to the socket and let it live longer than the engine.
        _socket->onOpen = nullptr;
        _socket->onMessage = nullptr;
        _socket->onClose = nullptr;
    }
}

void Signaling::setScheduler(Scheduler scheduler) {
    // Affects only delays begun from now on; those already handed to the previous scheduler stay
    // with it.
    _scheduler = std::move(scheduler);
}

// ---- Socket ---------------------------------------------------------------------------------

QCoro::Task<> Signaling::connect() {
    const Watch watch = _watch();
    // Reopens an engine that close() has shut: while _closed is set, onMessage and invite return
    // at once.
    _closed = false;
    const QString url = QStringLiteral("https://%1:%2/ws").arg(_host).arg(_port);
    auto socket = std::make_shared<SimpleWebSocket>(url);
    // The previous socket is silenced before it is replaced, so that its late close event is not
    // reported as the end of the new connection.
    if (_socket) {
        _socket->onOpen = nullptr;
        _socket->onMessage = nullptr;
        _socket->onClose = nullptr;
    }
    // Stored before the wait for the credential: a second connect() during that wait puts its own
    // socket here, and the comparison after the wait then makes this call give up.
    _socket = socket;
    logLine(QStringLiteral("connect to ") + url);

    // After one success the credential is kept and later connects skip the request; after a
    // failure the next connect() tries again.
    if (!_turnCredential) {
        try {
            Json credential = co_await turn::getTurnCredential();
            if (!watch.alive())
                co_return;
            _turnCredential = credential;
            // A credential that yields no server list leaves the present ICE servers in force.
            if (auto servers = turn::turnIceServers(credential))
                _iceServers = *servers;
        } catch (const std::exception&) {
            // The fallback ICE servers stay in force.
            if (!watch.alive())
                co_return;
        }
    }
    if (_socket != socket)
        co_return; // a later connect() has taken over

    // A raw pointer, because a shared one inside the socket's own handlers would form a reference
    // cycle and keep the socket alive. It is only compared with _socket, not dereferenced.
    SimpleWebSocket* const self = socket.get();
    socket->onOpen = [this, watch, self] {
        if (watch.alive() && _socket.get() == self)
            _onSocketOpen();
    };
    socket->onMessage = [this, watch, self](const QString& text) {
        if (watch.alive() && _socket.get() == self)
            _onSocketMessage(text);
    };
    socket->onClose = [this, watch, self](std::optional<int> code, std::optional<QString> reason) {
        if (watch.alive() && _socket.get() == self)
            _onSocketClose(code, reason);
    };
    // Started last, with the handlers in place, so that the first open, message or close event is
    // not missed.
    co_await socket->connect();
}

void Signaling::_onSocketOpen() {
    logLine(QStringLiteral("onOpen"));
    const Watch watch = _watch();
    if (onConnectionState)
        onConnectionState(SignalingState::ConnectionOpen);
    // The listener may have destroyed the engine, and the registration reads its members.
    if (watch.alive())
        _sendRegistration();
}

void Signaling::_onSocketMessage(const QString& text) {
    wire::logMessage(QStringLiteral("Received data"), text);
    Json message;
    try {
        message = wire::decodeMessage(text);
    } catch (const wire::MessageFormatError& error) {
        logLine(QStringLiteral("Dropped received data: ") + textOf(error));
        return;
    }
    // Started without waiting, so the next frame can be handled while an offer is still waiting
    // for its capture. That overlap is why sessions under preparation have a map of their own,
    // which "candidate", "bye" and "leave" consult first.
    startWithoutWaiting(onMessage(std::move(message)), QStringLiteral("Signaling.onMessage"));
}

void Signaling::_onSocketClose(std::optional<int> code, std::optional<QString> reason) {
    logLine(QStringLiteral("Closed by server [%1 => %2]!")
                .arg(code ? QString::number(*code) : QStringLiteral("null"),
                     diagnostics::printable(reason.value_or(QStringLiteral("null")))));
    // The engine neither reconnects nor ends its sessions here: running calls keep their peer
    // connections, and connecting again is left to the listener.
    if (onConnectionState)
        onConnectionState(SignalingState::ConnectionClosed);
}

void Signaling::_sendRegistration() {
    // "new" carries the key that shows the server this is the application's own client and the pairing
    // secret that the QR code shows, when there is one: in the same message, so that the first peer list
    // already marks a phone that registered with the secret before us. Neither is written to the log.
    Json data = wire::newData(DeviceInfo::label(), _selfId, DeviceInfo::userAgent());
    data["key"] = wire::toJson(settings::ownClientKey());
    // Without a secret the member is left out altogether instead of being sent empty.
    if (_pairingSecret.isEmpty()) {
        _sendQuietly(QStringLiteral("new"), data, {"key"});
        return;
    }
    data["pairing"] = wire::toJson(_pairingSecret);
    _sendQuietly(QStringLiteral("new"), data, {"key", "pairing"});
}

void Signaling::setPairingSecret(const QString& secret) {
    // Kept for every later registration, and also sent at once on an open connection, whose "new"
    // may have gone out without it. An empty secret replaces the stored one but sends nothing.
    _pairingSecret = secret;
    if (_socket && _socket->isConnected() && !secret.isEmpty())
        _sendQuietly(QStringLiteral("pairing"), Json{{"secret", wire::toJson(secret)}}, {"secret"});
}

void Signaling::_sendQuietly(const QString& type, const Json& data,
                             std::initializer_list<const char*> secrets) {
    if (!_socket)
        return;
    // A copy, so that the data sent keeps its real values while the second encoding, the one for
    // the log, has the named members replaced. A confidential member missing from the list would
    // appear there in full.
    Json shown = data;
    for (const char* member : secrets)
        shown[member] = "<not logged>";
    _socket->send(wire::encodeMessage(type, data), wire::encodeMessage(type, shown));
}

void Signaling::_send(const QString& type, const Json& data) {
    // Without a socket the message is dropped, not queued for a later connection.
    if (_socket)
        _socket->send(wire::encodeMessage(type, data));
}

// ---- Received messages ----------------------------------------------------------------------

QCoro::Task<> Signaling::onMessage(Json message) {
    if (_closed)
        co_return;
    // typeValue and data may refer into message, which is a by-value parameter and so lives in the
    // coroutine frame through the waits below.
    const Json& typeValue = wire::memberOrNull(message, "type");
    // A missing or non-string type becomes an empty string, matches no branch and is ignored, as
    // is an unknown type.
    const QString type = typeValue.is_string() ? wire::fromJsonString(typeValue) : QString();
    const Json& data = wire::memberOrNull(message, "data");
    try {
        if (type == QLatin1String("peers")) {
            _handlePeers(data);
        } else if (type == QLatin1String("offer")) {
            co_await _handleOffer(data);
        } else if (type == QLatin1String("answer")) {
            _handleAnswer(data);
        } else if (type == QLatin1String("candidate")) {
            co_await _handleCandidate(data);
        } else if (type == QLatin1String("leave")) {
            if (!data.is_string())
                throw wire::MessageFormatError("\"data\" of \"leave\" is not a string");
            _closeSessionByPeerId(wire::fromJsonString(data));
        } else if (type == QLatin1String("bye")) {
            _handleBye(data);
        } else if (type == QLatin1String("keepalive")) {
            logLine(QStringLiteral("keepalive response!"));
        }
    } catch (const wire::MessageFormatError& error) {
        // Only malformed messages end here; other exceptions, such as one from applying a
        // description, pass on to whoever started the coroutine.
        logLine(QStringLiteral("Dropped \"%1\" message: %2")
                    .arg(diagnostics::printable(type), diagnostics::printable(textOf(error))));
    }
}

void Signaling::_handlePeers(const Json& data) {
    if (!data.is_array())
        throw wire::MessageFormatError("\"data\" of \"peers\" is not an array");
    if (!onPeerList)
        return;
    // The listener gets its own id along with the list, as {"self": "012345", "peers": [...]}, so
    // it can recognise its own row. The elements are passed on unchecked.
    Json event = Json::object();
    event["self"] = wire::toJson(_selfId);
    event["peers"] = data;
    onPeerList(event);
}

QCoro::Task<> Signaling::_handleOffer(Json data) {
    // These members are read before anything is stored, so an offer lacking one of them leaves no
    // trace. The description is checked only later, inside the try block that can undo the setup.
    const QString from = wire::requireString(data, "from");
    const QString media = wire::requireString(data, "media");
    const QString sessionId = wire::requireString(data, "session_id");

    // Candidates that arrive while this offer is handled collect in `held` (see _handleCandidate).
    SessionPtr held = _sessions.find(sessionId);
    if (!held)
        held = _sessionsInPreparation.find(sessionId);
    // An ended session is not reused, because its flag would make _createSession give up at once;
    // a fresh one takes its place.
    if (!held || held->ended)
        held = std::make_shared<Session>(from, sessionId);
    // From here on a candidate for this id is held, and a "bye" or "leave" cancels the setup.
    _sessionsInPreparation.store(sessionId, held);

    const Watch watch = _watch();
    // Removes the entry only while it is still this offer's: after a cancellation a newer offer
    // may have stored its own session under the same id. The watch is asked first because the
    // engine itself may be gone.
    const auto forgetPreparation = [this, watch, held, sessionId] {
        if (watch.current() && _sessionsInPreparation.find(sessionId) == held)
            _sessionsInPreparation.remove(sessionId);
    };
    SessionPtr session;
    try {
        session = co_await _createSession(held, media, from, sessionId);
        if (!session) {
            forgetPreparation(); // closed, destroyed or cancelled meanwhile
            co_return;
        }
        // The session is now in both maps. Candidates still go to the one in preparation, because
        // a peer connection cannot take them before its remote description is set.
        _sessions.store(sessionId, session);
        const media::RTCSessionDescription description =
            wire::readDescription(wire::requireObject(data, "description"));
        co_await session->peerConnection->setRemoteDescription(description);
    } catch (...) {
        // If _createSession threw, session is still null and only the preparation has to be
        // undone; after that point the stored session must be taken back as well. Rethrowing lets
        // onMessage log a malformed description.
        forgetPreparation();
        if (session && watch.current())
            _abandonSetup(session);
        throw;
    }
    if (!watch.current() || session->ended)
        co_return; // a cancellation has removed and closed it already
    forgetPreparation();

    // No wait lies between forgetting the preparation and emptying this list, so a candidate is
    // either in the list or arrives later and goes straight to the connection; none is lost or
    // added twice.
    const auto pending = std::exchange(session->pendingCandidates, {});
    for (const auto& candidate : pending)
        startWithoutWaiting(session->peerConnection->addIceCandidate(candidate),
                            QStringLiteral("RTCPeerConnection.addIceCandidate"));

    // Reported only after the remote description is set, which createAnswer needs: a listener may
    // call accept() straight from the ringing report.
    _reportCallState(session, CallState::CallStateNew);
    if (watch.alive())
        _reportCallState(session, CallState::CallStateRinging);
}

void Signaling::_abandonSetup(const SessionPtr& session) {
    // Sets the flag and learns in the same step whether it was set before, so that the session is
    // not closed a second time.
    const bool alreadyEnded = std::exchange(session->ended, true);
    // Compared by identity, since another session may by now be stored under the same id.
    if (_sessions.find(session->sessionId) == session)
        _sessions.remove(session->sessionId);
    if (alreadyEnded)
        return; // a cancellation has closed it
    // The capture made for this call goes with it; an earlier call's capture is not this one's.
    StreamPtr capture = std::exchange(session->localStream, nullptr);
    if (capture && _localStream == capture)
        _localStream = nullptr;
    // Everything is passed as a parameter and nothing captured: parameters live in the coroutine
    // frame, whereas captures live in the lambda object, which is gone when this function returns
    // while the closing may still be waiting. The closing also needs no engine this way.
    auto closeAll = [](std::shared_ptr<media::RTCDataChannel> channel,
                       std::shared_ptr<media::RTCPeerConnection> peerConnection,
                       StreamPtr capture) -> QCoro::Task<> {
        if (channel)
            co_await channel->close();
        if (peerConnection)
            co_await peerConnection->close();
        if (capture)
            co_await releaseStream(capture);
    };
    startWithoutWaiting(closeAll(session->dataChannel, session->peerConnection, std::move(capture)),
                        QStringLiteral("Signaling._abandonSetup"));
}

void Signaling::_armFirstMediaDeadline(const SessionPtr& session) {
    const Watch watch = _watch();
    // Weak, so that the waiting timer does not keep a finished session and its connection alive.
    const std::weak_ptr<Session> weakSession = session;
    _scheduler(firstMediaDeadline, [this, watch, weakSession] {
        const SessionPtr still = weakSession.lock();
        if (!watch.current() || !still || still->ended || !still->peerConnection ||
            still->peerConnection->receivedMedia())
            return;
        logLine(QStringLiteral("no media from %1 within %2 s")
                    .arg(still->sessionId)
                    .arg(firstMediaDeadline.count() / 1000));
        // Silence is treated as an ICE disconnection: the listener hears of an interruption,
        // unless one was already reported, and the call ends only if the state does not change
        // within iceDisconnectedGrace. The call counts as a state change, so it also voids an
        // older grace check and starts a new one.
        _onIceConnectionState(still, media::RTCIceConnectionState::Disconnected);
    });
}

void Signaling::_handleAnswer(const Json& data) {
    const Json& sessionIdValue = wire::memberOrNull(data, "session_id");
    // An answer without a string id or for an unknown session is dropped quietly; the call may
    // have ended while the answer was on its way.
    SessionPtr session =
        sessionIdValue.is_string() ? _sessions.find(wire::fromJsonString(sessionIdValue)) : nullptr;
    if (!session)
        return;
    const media::RTCSessionDescription description =
        wire::readDescription(wire::requireObject(data, "description"));
    if (session->peerConnection) {
        startWithoutWaiting(session->peerConnection->setRemoteDescription(description),
                            QStringLiteral("RTCPeerConnection.setRemoteDescription"));
        _armFirstMediaDeadline(session);
    }
    // Connected means here that the answer has arrived, not that media flows: applying the
    // description was only started. The deadline armed above catches a call that then stays
    // silent.
    _reportCallState(session, CallState::CallStateConnected);
}

QCoro::Task<> Signaling::_handleCandidate(Json data) {
    const media::RTCIceCandidate candidate = wire::readCandidate(wire::requireObject(data, "candidate"));
    const Json& sessionIdValue = wire::memberOrNull(data, "session_id");
    if (sessionIdValue.is_string()) {
        const QString sessionId = wire::fromJsonString(sessionIdValue);
        // Asked before _sessions, because during an offer's setup the same id can be in both maps
        // and its connection is not ready for candidates yet.
        if (SessionPtr offered = _sessionsInPreparation.find(sessionId)) {
            _holdCandidate(offered, candidate);
            co_return;
        }
        if (SessionPtr session = _sessions.find(sessionId)) {
            if (session->peerConnection)
                co_await session->peerConnection->addIceCandidate(candidate);
            else
                _holdCandidate(session, candidate);
            co_return;
        }
    }
    // The candidate has overtaken its offer. It opens a session without a peer connection, which
    // _handleOffer picks up when an offer with the same session id follows.
    const QString from = wire::requireString(data, "from");
    const QString sessionId = wire::requireString(data, "session_id");
    // Room is made before storing, so the new session is not itself among those that can be
    // dropped.
    _makeRoomForCandidateOnlySession();
    auto session = std::make_shared<Session>(from, sessionId);
    _holdCandidate(session, candidate);
    _sessions.store(sessionId, session);
}

void Signaling::_holdCandidate(const SessionPtr& session, const media::RTCIceCandidate& candidate) {
    auto& held = session->pendingCandidates;
    // Checked before the push, so the list does not grow past the limit: when it is full, one
    // leaves at the front and one enters at the back.
    if (held.size() >= maxHeldCandidates) {
        held.erase(held.begin());
        logLine(QStringLiteral("candidate: more than %1 held for %2; the oldest dropped")
                    .arg(maxHeldCandidates)
                    .arg(diagnostics::printable(session->sessionId)));
    }
    held.push_back(candidate);
}

void Signaling::_makeRoomForCandidateOnlySession() {
    std::vector<QString> candidateOnly; // oldest first
    // The ids are collected first, because removing from the map while iterating over it would
    // invalidate the loop. Sessions being prepared are spared: they lack a connection only for the
    // moment.
    for (const auto& [id, session] : _sessions.entries())
        if (!session->peerConnection && !_sessionsInPreparation.contains(id))
            candidateOnly.push_back(id);
    // Leaves one place below the limit for the session about to be stored. With a limit of 4 and 4
    // waiting, i = 0 gives 4 <= 4 and drops the oldest, i = 1 gives 5 <= 4 and stops, leaving 3.
    // It is written as a sum because the size is unsigned and a subtraction could wrap.
    for (std::size_t i = 0; i + maxCandidateOnlySessions <= candidateOnly.size(); ++i) {
        const SessionPtr dropped = _sessions.remove(candidateOnly[i]);
        logLine(QStringLiteral("candidate: more than %1 sessions wait for an offer; %2 dropped with %3 "
                               "candidates")
                    .arg(maxCandidateOnlySessions)
                    .arg(candidateOnly[i])
                    .arg(dropped->pendingCandidates.size()));
    }
}

void Signaling::_handleBye(const Json& data) {
    const QString sessionId = wire::requireString(data, "session_id");
    logLine(QStringLiteral("bye: ") + diagnostics::printable(sessionId));
    // A setup is cancelled without a CallStateBye; the new, ringing and invite states are reported
    // only once preparation is over.
    if (SessionPtr preparing = _sessionsInPreparation.find(sessionId)) {
        _cancelPreparation(preparing);
        return;
    }
    SessionPtr removed = _sessions.remove(sessionId);
    if (!removed)
        return;
    // The session is out of the map and marked before the listener runs, so a listener that calls
    // back into the engine no longer finds it.
    removed->ended = true;
    const Watch watch = _watch();
    _reportCallState(removed, CallState::CallStateBye);
    if (watch.alive())
        startWithoutWaiting(_closeSession(removed), QStringLiteral("Signaling._closeSession"));
}

void Signaling::_closeSessionByPeerId(const QString& peerId) {
    // Gathered first, because _cancelPreparation removes entries from the map this loop walks
    // through.
    std::vector<SessionPtr> preparing;
    for (const auto& [id, session] : _sessionsInPreparation.entries())
        if (sessionBelongsTo(id, peerId))
            preparing.push_back(session);
    for (const SessionPtr& session : preparing)
        _cancelPreparation(session);

    auto removed =
        _sessions.removeIf([&](const QString& sessionId) { return sessionBelongsTo(sessionId, peerId); });
    if (removed.empty())
        return;
    // The peer is gone: every one of its sessions is closed, but only the last one is reported.
    for (const auto& [id, session] : removed) {
        session->ended = true;
        startWithoutWaiting(_closeSession(session), QStringLiteral("Signaling._closeSession"));
    }
    // The report comes last because the listener may destroy the engine; nothing after it touches
    // a member, and the removed list is local.
    _reportCallState(removed.back().second, CallState::CallStateBye);
}

void Signaling::_onIceConnectionState(const SessionPtr& session, media::RTCIceConnectionState state) {
    // Read before the new state overwrites it; the pair of old and new state decides whether an
    // interruption begins or ends.
    const bool wasInterrupted = session->iceConnectionState == media::RTCIceConnectionState::Disconnected;
    session->iceConnectionState = state;
    const quint64 change = ++session->iceConnectionStateChanges;
    if (session->ended)
        return;
    const bool interrupted = state == media::RTCIceConnectionState::Disconnected;
    const bool back = wasInterrupted && (state == media::RTCIceConnectionState::Connected ||
                                         state == media::RTCIceConnectionState::Completed);
    // Only the changes are reported: a second Disconnected in a row is silent. A session that is
    // not in _sessions, such as one still being set up for an invitation, is not reported either.
    if ((back || (interrupted && !wasInterrupted)) && onLinkInterrupted &&
        _sessions.find(session->sessionId) == session) {
        const Watch watch = _watch();
        onLinkInterrupted(session, interrupted);
        // The listener may have hung up, closed the engine or destroyed it.
        if (!watch.current() || session->ended)
            return;
    }
    if (state == media::RTCIceConnectionState::Failed) {
        logLine(QStringLiteral("ice: failed for ") + diagnostics::printable(session->sessionId));
        // Failed ends the call at once, without the grace time that Disconnected gets.
        _endCall(session);
    } else if (state == media::RTCIceConnectionState::Disconnected) {
        // Disconnected often recovers by itself; only a lasting one means the peer is gone.
        const Watch watch = _watch();
        const std::weak_ptr<Session> weakSession = session;
        // The check belongs to this one report. If Disconnected was change 5 and Connected then
        // made it 6, the timer finds 6 instead of 5 and leaves the call alone; a new disconnection
        // has its own timer.
        _scheduler(iceDisconnectedGrace, [this, watch, weakSession, change] {
            const SessionPtr still = weakSession.lock();
            if (!watch.current() || !still || still->ended || still->iceConnectionStateChanges != change)
                return;
            logLine(QStringLiteral("ice: disconnected for ") + diagnostics::printable(still->sessionId));
            _endCall(still);
        });
    }
}

void Signaling::_endCall(const SessionPtr& session) {
    if (_sessions.find(session->sessionId) != session)
        return; // not (or no longer) a reported call
    // The call ends on this side only: the listener is told, but no "bye" goes to the peer.
    _sessions.remove(session->sessionId);
    session->ended = true;
    const Watch watch = _watch();
    _reportCallState(session, CallState::CallStateBye);
    if (watch.alive())
        startWithoutWaiting(_closeSession(session), QStringLiteral("Signaling._closeSession"));
}

void Signaling::_cancelPreparation(const SessionPtr& session) {
    session->ended = true;
    // The reference stays valid while both maps drop their entries, because the callers hold a
    // SessionPtr of their own.
    const QString& sessionId = session->sessionId;
    logLine(QStringLiteral("cancelled %1: its peer left while it was being prepared").arg(sessionId));
    if (_sessionsInPreparation.find(sessionId) == session)
        _sessionsInPreparation.remove(sessionId);
    if (_sessions.find(sessionId) == session)
        _sessions.remove(sessionId);
    // A peer connection already made is closed here; one still being made is closed by
    // _createSession when it resumes.
    if (session->peerConnection)
        startWithoutWaiting(_closeSession(session), QStringLiteral("Signaling._closeSession"));
}

QCoro::Task<> Signaling::_closeAndRemove(SessionPtr session) {
    const Watch watch = _watch();
    co_await _closeSession(session);
    // During the wait close() may have emptied the map, or a new call may have taken the same id;
    // neither may lose an entry to this late removal.
    if (watch.current() && _sessions.find(session->sessionId) == session)
        _sessions.remove(session->sessionId);
}

// ---- Calls ----------------------------------------------------------------------------------

QCoro::Task<> Signaling::invite(QString peerId) {
    if (_closed)
        co_return;
    const Watch watch = _watch();
    // The inviter comes first: own id 012345 and peer 604817 give "012345-604817", the form that
    // sessionBelongsTo splits.
    const QString sessionId = _selfId + QLatin1Char('-') + peerId;
    // Registered while it is being made, so that the peer's "leave" or "bye" can cancel it.
    const auto preparing = std::make_shared<Session>(peerId, sessionId);
    _sessionsInPreparation.store(sessionId, preparing);
    const auto forgetPreparation = [this, watch, preparing, sessionId] {
        if (watch.current() && _sessionsInPreparation.find(sessionId) == preparing)
            _sessionsInPreparation.remove(sessionId);
    };
    SessionPtr session;
    try {
        session = co_await _createSession(preparing, QStringLiteral("video"), peerId, sessionId);
    } catch (...) {
        // An entry left behind would make hasCallWith report a call with this peer although none
        // is being made.
        forgetPreparation();
        throw;
    }
    forgetPreparation();
    // No session means that the engine was closed or destroyed, or the call cancelled;
    // _createSession has then let go of what it made.
    if (!session)
        co_return;
    // Stored without a wait after the preparation was forgotten, so no message can arrive while
    // the session is in neither map.
    _sessions.store(sessionId, session);
    // The offer leaves later, once its descriptions are made; the two states below are reported
    // without waiting for that.
    startWithoutWaiting(_createOffer(session, QStringLiteral("video")),
                        QStringLiteral("Signaling._createOffer"));
    _reportCallState(session, CallState::CallStateNew);
    if (watch.alive())
        _reportCallState(session, CallState::CallStateInvite);
}

bool Signaling::hasCallWith(const QString& peerId) const {
    // By the peer the server named, not by the session id, which the sender chooses; and a session that
    // only holds early candidates is no call yet (anyone could send one to keep a phone uninvited).
    for (const auto& [id, session] : _sessionsInPreparation.entries())
        if (session && !session->ended && session->peerId == peerId)
            return true;
    for (const auto& [id, session] : _sessions.entries())
        if (session && !session->ended && session->peerConnection && session->peerId == peerId)
            return true;
    return false;
}

void Signaling::accept(const QString& sessionId) {
    // An unknown id, such as that of a call cancelled just before, is ignored.
    if (SessionPtr session = _sessions.find(sessionId)) {
        startWithoutWaiting(_createAnswer(session), QStringLiteral("Signaling._createAnswer"));
        // The time runs from the acceptance, not from the sending of the answer, so an answer that
        // fails or hangs is covered too.
        if (session->peerConnection)
            _armFirstMediaDeadline(session);
    }
}

void Signaling::bye(const QString& sessionId) {
    // Sent even when no session is stored under the id. No CallStateBye is reported for a hang-up
    // made here, so the caller has to update its own state.
    _send(QStringLiteral("bye"), wire::byeData(sessionId, _selfId));
    if (SessionPtr session = _sessions.find(sessionId)) {
        // Set at once although closing takes time: an offer or answer still being made sees the
        // flag and is not sent.
        session->ended = true;
        startWithoutWaiting(_closeAndRemove(session), QStringLiteral("Signaling._closeSession"));
    } else if (SessionPtr preparing = _sessionsInPreparation.find(sessionId)) {
        _cancelPreparation(preparing);
    }
}

QCoro::Task<SessionPtr> Signaling::_createSession(SessionPtr session, QString media, QString peerId,
                                                  QString sessionId) {
    const Watch watch = _watch();
    if (!session)
        session = std::make_shared<Session>(peerId, sessionId);
    const bool withLocalMedia = media != mediaData;

    StreamPtr captured;
    bool adopted = false; // captured became the engine's local stream
    // After a wait: the engine was closed or destroyed, or the call was cancelled. What this call
    // made is let go; an adopted capture only while it is still the current one (close() has
    // released it otherwise).
    const auto abandoned = [this, watch, session, &captured, &adopted] {
        if (watch.current() && !session->ended)
            return false;
        if (captured) {
            // The watch is asked before _localStream is read, since the engine may no longer
            // exist.
            const bool stillCurrent = watch.current() && _localStream == captured;
            if (stillCurrent)
                _localStream = nullptr;
            // A capture that was not adopted is known only to this coroutine, so nobody else would
            // release it.
            if (!adopted || stillCurrent)
                startWithoutWaiting(releaseStream(captured), QStringLiteral("MediaStream.dispose"));
        }
        return true;
    };

    if (withLocalMedia) {
        try {
            captured = co_await createStream();
        } catch (const std::exception& error) {
            // A PC without camera or microphone still shows the peer: go on receive-only.
            if (watch.alive())
                logLine(QStringLiteral("createStream failed, going on without local media: ") +
                        textOf(error));
        }
        // A capture that arrives after close() or a cancellation is not adopted; the check below
        // releases it instead.
        if (watch.current() && !session->ended && captured) {
            _localStream = captured;
            adopted = true;
        }
        if (abandoned())
            co_return SessionPtr{};
    }

    logLine(QStringLiteral("iceServers: ") +
            QString::fromStdString(turn::withheldCredentials(_iceServers).dump()));
    // The engine may be closed during this wait, and the new connection is still only a local
    // then. That is why it is closed separately below, while abandoned() deals with the capture.
    std::shared_ptr<media::RTCPeerConnection> peerConnection = co_await _mediaEngine.createPeerConnection(
        turn::peerConnectionConfiguration(_iceServers), _peerConnectionConstraints);
    if (abandoned()) {
        startWithoutWaiting(peerConnection->close(), QStringLiteral("RTCPeerConnection.close"));
        co_return SessionPtr{};
    }

    // The session owns the connection and the connection owns these handlers, so a strong
    // reference in them would be a cycle that keeps both alive.
    const std::weak_ptr<Session> weakSession = session;
    if (withLocalMedia) {
        peerConnection->onaddstream = [this, watch, weakSession](StreamPtr stream) {
            SessionPtr owner = weakSession.lock();
            if (watch.current() && owner && onRemoteStreamAdded)
                onRemoteStreamAdded(owner, stream);
        };
        if (captured) {
            // Added before the session is handed back, so that the offer or answer made from it
            // later describes the capture.
            co_await peerConnection->addStream(captured);
            if (abandoned()) {
                startWithoutWaiting(peerConnection->close(), QStringLiteral("RTCPeerConnection.close"));
                co_return SessionPtr{};
            }
        }
    }
    // The ids are captured by value, so building the message needs no session. The candidate goes
    // through the delay queue instead of being sent directly.
    peerConnection->onicecandidate = [this, watch, peerId,
                                      sessionId](const media::RTCIceCandidate& candidate) {
        if (watch.current())
            _queueCandidate(wire::candidateData(peerId, _selfId, candidate, sessionId));
    };
    peerConnection->oniceconnectionstatechange = [this, watch,
                                                  weakSession](media::RTCIceConnectionState state) {
        SessionPtr owner = weakSession.lock();
        if (watch.current() && owner)
            _onIceConnectionState(owner, state);
    };
    peerConnection->onremovestream = [this, watch, weakSession](StreamPtr stream) {
        SessionPtr owner = weakSession.lock();
        if (watch.current() && owner && onRemoteStreamRemoved)
            onRemoteStreamRemoved(owner, stream);
    };
    peerConnection->ondatachannel = [this, watch,
                                     weakSession](std::shared_ptr<media::RTCDataChannel> channel) {
        SessionPtr owner = weakSession.lock();
        if (watch.current() && owner)
            _addDataChannel(owner, std::move(channel));
    };
    // Handed over last and without a further wait, so whoever finds this connection in the session
    // finds its handlers installed and its capture added.
    session->peerConnection = std::move(peerConnection);
    session->localStream = captured;
    co_return session;
}

QCoro::Task<Signaling::StreamPtr> Signaling::createStream() {
    const Watch watch = _watch();
    StreamPtr stream = co_await _mediaEngine.getUserMedia(userMediaConstraints());
    // The listener sees the stream before _createSession adopts it. After close() it is not
    // reported, but it is still returned so that the caller can release it.
    if (watch.current() && onLocalStream)
        onLocalStream(stream);
    co_return stream;
}

QCoro::Task<> Signaling::_createOffer(SessionPtr session, QString media) {
    const Watch watch = _watch();
    try {
        // Thrown inside the try, so that a missing connection ends as a log line like other
        // failures here.
        if (!session->peerConnection)
            throw std::runtime_error("the session has no peer connection");
        auto peerConnection = session->peerConnection;
        const media::RTCSessionDescription offer = co_await peerConnection->createOffer(Json::object());
        if (!watch.current() || session->ended)
            co_return;
        // Setting the local description starts candidate gathering in WebRTC, so candidates may
        // appear before the offer has been sent; the delay in _queueCandidate gives the offer time
        // to go first.
        co_await peerConnection->setLocalDescription(offer);
        if (!watch.current() || session->ended)
            co_return; // the call ended meanwhile: nothing goes to a departed peer
        _send(QStringLiteral("offer"),
              wire::offerData(session->peerId, _selfId, offer, session->sessionId, media));
    } catch (const std::exception& error) {
        if (watch.alive())
            logLine(textOf(error));
    }
}

QCoro::Task<> Signaling::_createAnswer(SessionPtr session) {
    const Watch watch = _watch();
    try {
        if (!session->peerConnection)
            throw std::runtime_error("the session has no peer connection");
        auto peerConnection = session->peerConnection;
        // Relies on the remote description that _handleOffer has applied before reporting the
        // ringing state.
        const media::RTCSessionDescription answer = co_await peerConnection->createAnswer(Json::object());
        if (!watch.current() || session->ended)
            co_return;
        co_await peerConnection->setLocalDescription(answer);
        if (!watch.current() || session->ended)
            co_return; // the call ended meanwhile: nothing goes to a departed peer
        _send(QStringLiteral("answer"),
              wire::answerData(session->peerId, _selfId, answer, session->sessionId));
    } catch (const std::exception& error) {
        // The failure is only logged; no media will follow, so the deadline armed by accept() ends
        // the call later.
        if (watch.alive())
            logLine(textOf(error));
    }
}

void Signaling::_addDataChannel(const SessionPtr& session, std::shared_ptr<media::RTCDataChannel> channel) {
    // State changes and messages of a channel opened by the peer are received and ignored.
    channel->onstatechange = [](const QString&) {};
    channel->onmessage = [](const QString&) {};
    session->dataChannel = std::move(channel);
}

// ---- Closing --------------------------------------------------------------------------------

QCoro::Task<> Signaling::_closeSession(SessionPtr session) {
    // The engine is not touched after the first wait: a session may finish closing after the engine is gone.
    if (StreamPtr stream = std::exchange(_localStream, nullptr))
        co_await releaseStream(stream);
    // A channel belongs to its connection's transport: it closes first.
    if (auto channel = session->dataChannel)
        co_await channel->close();
    // Absent in a session that only held early candidates; then there is no connection to close.
    if (auto peerConnection = session->peerConnection)
        co_await peerConnection->close();
}

QCoro::Task<> Signaling::_cleanSessions() {
    const Watch watch = _watch();
    if (StreamPtr stream = _localStream) {
        co_await releaseStream(stream);
        if (!watch.alive())
            co_return;
        // A newer call may have installed its own capture during the wait; only the stream
        // released here is cleared.
        if (_localStream == stream)
            _localStream = nullptr;
    }
    for (const auto& [id, session] : _sessions.entries()) {
        // Takes the session as a parameter instead of a capture, because the lambda object ends
        // with each loop pass while its coroutine may still be waiting. That parameter also keeps
        // the session alive after the map is cleared.
        auto closeConnections = [](SessionPtr session) -> QCoro::Task<> {
            if (auto channel = session->dataChannel)
                co_await channel->close();
            if (auto peerConnection = session->peerConnection)
                co_await peerConnection->close();
        };
        // Not awaited, so a connection that is slow to close holds up neither the others nor the
        // socket.
        startWithoutWaiting(closeConnections(session), QStringLiteral("Signaling._cleanSessions"));
    }
    _sessions.clear();
}

QCoro::Task<> Signaling::close() {
    // From here on, waits begun earlier end without touching sessions or peer connections.
    _closed = true;
    // Timers, connection handlers and setups holding an older watch are no longer current from
    // this point, even if connect() opens the engine again.
    ++_lifetime->generation;
    _sessionsInPreparation.clear();
    _outgoingCandidates.clear();
    const Watch watch = _watch();
    // No "bye" is sent on this path; a peer that should be told needs bye() beforehand, while the
    // socket is still open.
    co_await _cleanSessions();
    if (watch.alive() && _socket)
        _socket->close();
}

// ---- Local media ----------------------------------------------------------------------------

void Signaling::muteMic() {
    if (!_localStream)
        return;
    // Only the first audio track is disabled; a disabled track delivers silence while the capture
    // itself goes on.
    const auto audioTracks = _localStream->getAudioTracks();
    if (!audioTracks.empty())
        audioTracks.front()->setEnabled(false);
}

void Signaling::switchCamera() {
    if (!_localStream)
        return;
    // Without a capture or a video track, as on a receive-only PC, the request does nothing.
    const auto videoTracks = _localStream->getVideoTracks();
    if (!videoTracks.empty())
        startWithoutWaiting(_switchCamera(videoTracks.front()), QStringLiteral("Signaling.switchCamera"));
}

QCoro::Task<> Signaling::_switchCamera(std::shared_ptr<media::MediaStreamTrack> track) {
    try {
        co_await _mediaEngine.switchCamera(std::move(track));
    } catch (const media::MediaError& error) {
        logLine(QStringLiteral("switchCamera: ") + textOf(error)); // a single camera is no fault
    }
}

// ---- Helpers --------------------------------------------------------------------------------

void Signaling::_queueCandidate(Json candidateMessageData) {
    _outgoingCandidates.push_back(std::move(candidateMessageData));
    const Watch watch = _watch();
    // Each queued candidate has one timer and each timer sends one candidate, so the two stay in
    // step. close() empties the queue and makes the old timers void together; otherwise a leftover
    // timer would send a later candidate before its delay is over.
    _scheduler(candidateDelay, [this, watch] {
        if (watch.current())
            _sendNextCandidate();
    });
}

void Signaling::_sendNextCandidate() {
    // Every delay is the same, so the oldest waiting candidate is the one whose delay has run out.
    if (_outgoingCandidates.empty())
        return;
    Json data = std::move(_outgoingCandidates.front());
    _outgoingCandidates.pop_front();
    _send(QStringLiteral("candidate"), data);
}

void Signaling::_reportCallState(const SessionPtr& session, CallState state) {
    // The listener may destroy the engine during this call, so callers either take a Watch
    // beforehand or make the report their last step.
    if (onCallState)
        onCallState(session, state);
}
