#pragma once
// One call with one other client, as the signaling engine keeps it under its session id.

#include "platform/media/media_engine.h"

#include <QString>

#include <memory>
#include <vector>

class Session {
  public:
    Session(QString peerId, QString sessionId);

    // The other client's id.
    QString peerId;
    // The key under which the engine stores this session.
    QString sessionId;
    // None in a session that only holds candidates received before its offer.
    std::shared_ptr<media::RTCPeerConnection> peerConnection;
    // The capture made for this session's call and sent on its peer connection; none when the
    // session only receives.
    std::shared_ptr<media::MediaStream> localStream;
    // A channel that the peer opened; only ever closed with the session.
    std::shared_ptr<media::RTCDataChannel> dataChannel;
    // Remote candidates that arrived before the peer connection could take them.
    std::vector<media::RTCIceCandidate> pendingCandidates;
    // Set once the call has ended (bye, leave, ICE): work still under way for it stops.
    bool ended = false;
    // The latest ICE connection state, and a count of its changes (a pending check for a lasting
    // disconnection compares it).
    media::RTCIceConnectionState iceConnectionState = media::RTCIceConnectionState::New;
    quint64 iceConnectionStateChanges = 0;
};

using SessionPtr = std::shared_ptr<Session>;
