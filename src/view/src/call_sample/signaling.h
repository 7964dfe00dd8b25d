#pragma once
// The session engine of the signaling client. It owns the signaling socket, registers this client
// with the server, keeps one Session per call, drives the offer/answer/candidate exchange through
// the media engine and reports connection states, call states, streams and the peer list to its
// owner through callbacks. The owner decides when to call, answer and hang up.
//
// Everything runs on the Qt event loop. Every coroutine of the engine may find, after a wait, that
// the engine was destroyed or closed meanwhile; it then stops without touching the engine, its
// sessions or their peer connections.

#include "platform/media/media_engine.h"
#include "view/src/call_sample/session.h"
#include "view/src/call_sample/session_map.h"
#include "view/src/call_sample/signaling_state.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class SimpleWebSocket;

class Signaling {
  public:
    using Json = nlohmann::ordered_json;
    using StreamPtr = std::shared_ptr<media::MediaStream>;

    // Each local ICE candidate goes to the peer this long after the media engine reported it.
    static constexpr std::chrono::milliseconds candidateDelay{1000};
    // A peer connection that stays disconnected this long (ICE, or the media engine's report of a
    // link that carries nothing) has lost its peer: the call ends as on the peer's "bye". Shorter
    // drop-outs (Wi-Fi roaming between access points takes seconds) leave the call as it is. A
    // failed one ends at once.
    static constexpr std::chrono::milliseconds iceDisconnectedGrace{8000};
    // A call accepted or answered that has received no media this long is reported as
    // disconnected (then ends after the grace above): a lost or failed answer, a peer that never
    // sends. Without it a black call body would stay until the display time, or for good.
    static constexpr std::chrono::milliseconds firstMediaDeadline{10000};
    // Bounds on what a peer can make the engine hold before any offer: sessions that only hold
    // candidates, and candidates held by one session. The oldest give way.
    static constexpr std::size_t maxCandidateOnlySessions = 16;
    static constexpr std::size_t maxHeldCandidates = 64;

    // Runs `action` once, `delay` from now, on the event loop. Tests install one they advance by hand.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> action)>;

    Signaling(QString host, media::MediaEngine& mediaEngine);
    ~Signaling();
    Signaling(const Signaling&) = delete;
    Signaling& operator=(const Signaling&) = delete;

    // Opens a new socket to https://<host>:<port>/ws (a previous socket is dropped), fetches the TURN
    // credential once per engine, and registers with "new" when the socket opens. Calls no callback
    // before its first wait, so the owner may set the callbacks right after calling it.
    QCoro::Task<> connect();
    // Releases the local stream, closes every session and empties them, then closes the socket.
    // Sends no "bye" and reports no call state. Afterwards the engine ignores late media hooks and
    // received messages until connect() is called again.
    QCoro::Task<> close();
    // Makes the session <selfId>-<peerId>, stores it, starts the offer, reports CallStateNew and
    // CallStateInvite. Fails when the peer connection cannot be made.
    QCoro::Task<> invite(QString peerId);
    // Whether a call with the peer is being set up or stands (not ended): an offer of its that is
    // still being handled counts, so that the owner does not invite a peer that is calling it.
    bool hasCallWith(const QString& peerId) const;
    // Starts answering the session's offer; an unknown id does nothing.
    void accept(const QString& sessionId);
    // Sends "bye" (also for an unknown id) and starts closing the session; once closed it is removed.
    // No call state is reported.
    void bye(const QString& sessionId);
    // Disables the first audio track of the local stream; never enables it again.
    void muteMic();
    // The pairing secret that the QR code now hands to phone browsers: told to the server now if
    // connected ("pairing"), and in every registration ("new").
    void setPairingSecret(const QString& secret);
    // Asks the media engine to move the local video to another camera; the outcome is ignored.
    void switchCamera();
    // Captures camera and microphone, reports the stream through onLocalStream and gives it back.
    QCoro::Task<StreamPtr> createStream();
    // Handles one decoded message. A message of the wrong form ends its handling with a log line.
    // A "bye" or "leave" for a session whose offer or invitation is still being prepared cancels it
    // without any call state.
    QCoro::Task<> onMessage(Json message);

    // Callbacks; an unset one is skipped.
    std::function<void(SignalingState state)> onConnectionState;
    std::function<void(const SessionPtr& session, CallState state)> onCallState;
    // {"self": <selfId>, "peers": <the "peers" array unchanged>}
    std::function<void(const Json& peerListEvent)> onPeerList;
    std::function<void(const StreamPtr& stream)> onLocalStream;
    std::function<void(const SessionPtr& session, const StreamPtr& stream)> onRemoteStreamAdded;
    std::function<void(const SessionPtr& session, const StreamPtr& stream)> onRemoteStreamRemoved;
    // A reported call's link dropped out (true: its picture is no longer live) or came back (false).
    std::function<void(const SessionPtr& session, bool interrupted)> onLinkInterrupted;

    const QString& selfId() const { return _selfId; }
    const QString& host() const { return _host; }
    quint16 port() const { return _port; }
    // The socket of the latest connect(), or none before the first.
    SimpleWebSocket* socket() const { return _socket.get(); }
    const std::optional<Json>& turnCredential() const { return _turnCredential; }
    const SessionMap& sessions() const { return _sessions; }
    StreamPtr localStream() const { return _localStream; }
    const Json& iceServers() const { return _iceServers; }
    const Json& peerConnectionConstraints() const { return _peerConnectionConstraints; }

    void setScheduler(Scheduler scheduler);

  private:
    struct Lifetime {
        bool alive = true;
        quint64 generation = 0; // advanced by every close()
    };
    // Taken by a coroutine or hook before it waits: afterwards it tells whether the engine still
    // exists, and whether close() has run since.
    class Watch {
      public:
        explicit Watch(std::shared_ptr<Lifetime> lifetime);
        bool alive() const { return _lifetime->alive; }
        bool current() const { return _lifetime->alive && _lifetime->generation == _generation; }

      private:
        std::shared_ptr<Lifetime> _lifetime;
        quint64 _generation;
    };
    Watch _watch() const { return Watch(_lifetime); }

    void _send(const QString& type, const Json& data);
    void _sendRegistration();
    // Sends a message whose named data members are secrets: the log shows them replaced.
    void _sendQuietly(const QString& type, const Json& data, std::initializer_list<const char*> secrets);
    void _onSocketOpen();
    void _onSocketMessage(const QString& text);
    void _onSocketClose(std::optional<int> code, std::optional<QString> reason);

    void _handlePeers(const Json& data);
    QCoro::Task<> _handleOffer(Json data);
    void _handleAnswer(const Json& data);
    QCoro::Task<> _handleCandidate(Json data);
    void _handleBye(const Json& data);
    void _holdCandidate(const SessionPtr& session, const media::RTCIceCandidate& candidate);
    void _makeRoomForCandidateOnlySession();
    void _onIceConnectionState(const SessionPtr& session, media::RTCIceConnectionState state);
    // The peer is gone (its "bye", ICE): removes the stored session, reports CallStateBye, closes it.
    void _endCall(const SessionPtr& session);
    // The peer left while the session was still being prepared: nothing of it stays and nothing is
    // reported. The preparing coroutine closes what it made when it resumes.
    void _cancelPreparation(const SessionPtr& session);
    // An incoming call whose setup failed after its session was stored: nothing of it stays (its
    // capture, peer connection and entry go) and nothing is reported.
    void _abandonSetup(const SessionPtr& session);
    // Checks, firstMediaDeadline from now, that the session's peer connection has received media.
    void _armFirstMediaDeadline(const SessionPtr& session);
    // Closes the session, then removes it if it is still the one stored under its id.
    QCoro::Task<> _closeAndRemove(SessionPtr session);

    // Gives none when the engine was closed or destroyed during its waits.
    QCoro::Task<SessionPtr> _createSession(SessionPtr session, QString media, QString peerId,
                                           QString sessionId);
    QCoro::Task<> _createOffer(SessionPtr session, QString media);
    QCoro::Task<> _createAnswer(SessionPtr session);
    void _addDataChannel(const SessionPtr& session, std::shared_ptr<media::RTCDataChannel> channel);
    QCoro::Task<> _closeSession(SessionPtr session);
    void _closeSessionByPeerId(const QString& peerId);
    QCoro::Task<> _cleanSessions();
    QCoro::Task<> _switchCamera(std::shared_ptr<media::MediaStreamTrack> track);

    void _queueCandidate(Json candidateMessageData);
    void _sendNextCandidate();
    void _reportCallState(const SessionPtr& session, CallState state);

    media::MediaEngine& _mediaEngine;
    std::shared_ptr<Lifetime> _lifetime = std::make_shared<Lifetime>();
    // Cancels the default scheduler's timers when the engine goes.
    std::unique_ptr<QObject> _timerContext = std::make_unique<QObject>();
    Scheduler _scheduler;

    QString _selfId;
    QString _pairingSecret;
    std::shared_ptr<SimpleWebSocket> _socket;
    QString _host;
    quint16 _port;
    std::optional<Json> _turnCredential;
    SessionMap _sessions;
    StreamPtr _localStream;
    Json _iceServers;
    Json _peerConnectionConstraints;

    // True from close() until the next connect(): received messages are dropped.
    bool _closed = false;
    // Sessions of offers being handled and of invitations being made, until they are reported:
    // candidates for an offer wait here until its remote description is set, and a "bye" or
    // "leave" meanwhile cancels it.
    SessionMap _sessionsInPreparation;
    // "candidate" data waiting for their delay, oldest first.
    std::deque<Json> _outgoingCandidates;
};
