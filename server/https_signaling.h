#pragma once
// Signaling over plain HTTPS requests, for browsers that cannot keep a WebSocket to this server: iOS
// refuses a WebSocket to a certificate that no authority vouches for, even after the user accepted
// the page's warning, while it lets the page's own requests through. Same origin and port as the
// page and the WebSocket.
//
//   POST /signal/open                 opens a client: {"token": "<32 hex digits>"}, or 503 when the hub
//                                     is full
//   POST /signal?token=T   (body)     one message from the client, exactly as it would be a text frame
//   GET  /signal?token=T              the messages for the client since the last poll:
//                                     {"messages": ["<frame>", ...]} and, once the hub has closed the
//                                     client, "closed": <close code>
//   GET  /signal/events?token=T       the same messages as server-sent events, as they come: one "message"
//                                     event per frame, and a "closed" event (data: the close code) when
//                                     the hub closes the client; the stream then ends
//   POST /signal/close?token=T        the client leaves, after the messages of the body (a JSON array
//                    (body)           of frames, sent as the page goes away) have been taken
//
// The hub sees each such client as one SignalingConnection, like a WebSocket: it registers, is listed,
// relayed to, and bounded by the same rules. A client that asks nothing for the idle timeout has left
// (its polls, or the keepalives it sends while it has an event stream, are its pings). The event stream is
// served on the socket that the TlsListener takes from QHttpServer (whose responder may not outlive its
// handler); what waits in that socket counts against the client's queue limit, so a client that does not
// read is dropped like one that does not poll. A stream whose connection ends leaves the client in place:
// it may poll or open another stream until the idle timeout.

#include "web_socket_connection.h"

#include <QHttpServer>
#include <QObject>
#include <QSslSocket>

#include <map>
#include <memory>

namespace server {

class SignalingHub;

class HttpsSignaling : public QObject {
    Q_OBJECT
  public:
    // What may wait for a client between two polls; a client that lets more pile up is dropped.
    static constexpr qint64 maximumQueuedBytes = 4 * 1024 * 1024;
    static constexpr int tokenBytes = 16;

    // Adds the routes to http (before it listens); the clients go to hub.
    HttpsSignaling(QHttpServer& http, SignalingHub& hub, LivenessSettings liveness,
                   QObject* parent = nullptr);
    ~HttpsSignaling() override;

    int clientCount() const { return int(_clients.size()); }

    // The event stream request of a client, on a socket taken from QHttpServer (TlsListener).
    void takeEventStream(QSslSocket* socket, const QByteArray& target);

  private:
    class Client;

    QHttpServerResponse open(const QHttpServerRequest& request);
    QHttpServerResponse send(const QHttpServerRequest& request);
    QHttpServerResponse poll(const QHttpServerRequest& request);
    QHttpServerResponse leave(const QHttpServerRequest& request);
    Client* clientFor(const QHttpServerRequest& request) const;
    // Forgets the client; tells the hub unless the hub closed it itself.
    void end(Client* client, bool tellHub);
    // A streaming client that the hub closed or that let too much pile up goes (on the next turn: it is told
    // from inside the hub).
    void endStreamed(const QString& token);

    SignalingHub& _hub;
    LivenessSettings _liveness;
    std::map<QString, std::unique_ptr<Client>> _clients; // by token
};

} // namespace server
