#pragma once
// One client connection as the SignalingHub sees it: something that takes text frames and can be closed. The
// WebSocket transport implements it; a fake can too, which lets the hub be driven without sockets.

#include <QHostAddress>
#include <QString>
#include <QWebSocketProtocol>

namespace server {

class SignalingConnection {
  public:
    virtual ~SignalingConnection() = default;

    // Queues one text frame to the client.
    virtual void sendText(const QString& text) = 0;
    // Ends the connection with a WebSocket close code. The transport reports the end to the hub later, if
    // at all: the hub forgets a connection it closes at once.
    virtual void close(QWebSocketProtocol::CloseCode code, const QString& reason) = 0;
    // Who is at the other end, for the log (address and port).
    virtual QString label() const = 0;
    // The client's address, for the limits that count per address.
    virtual QHostAddress peerAddress() const = 0;
};

} // namespace server
