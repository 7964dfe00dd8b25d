#pragma once
// Turns a W3C RTCConfiguration's "iceServers" into the server URIs webrtcbin takes.
//
// Entries name their URLs under "urls" (a string or an array) or the older "url". "stun:host:port"
// becomes "stun://host:port"; "turn:host:port?transport=udp" with "username" and "credential"
// becomes "turn://user:pass@host:port?transport=udp" with both parts percent-encoded. Everything
// else in the configuration ("sdpSemantics", ...) is ignored. The URIs carry credentials: never log them.

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

namespace media::gst {

struct IceServerConfig {
    QString stunServer;      // the first STUN server; webrtcbin takes one
    QStringList turnServers; // every TURN server

    static IceServerConfig fromConfiguration(const nlohmann::ordered_json& configuration);

    // The servers on this machine only (a loopback address or "localhost"); the "host:port" of each
    // one left out goes to leftOut (no credentials: fit for a log). For tests on one machine, which
    // must never reach a public STUN or TURN server.
    IceServerConfig onLoopbackOnly(QStringList* leftOut = nullptr) const;
};

} // namespace media::gst
