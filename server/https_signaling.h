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
//   POST /signal/close?token=T        the client leaves, after the messages of the body (a JSON array
//                    (body)           of frames, sent as the page goes away) have been taken
//
// The hub sees each such client as one SignalingConnection, like a WebSocket: it registers, is listed,
// relayed to, and bounded by the same rules. A client that asks nothing for the idle timeout has left
// (its polls are its pings). The answer to a poll is never held open: QHttpServer 6.4 keeps no hold of
// a request's connection once its handler has returned, so the page polls (every 250 ms) instead.

#include "web_socket_connection.h"

#include <QHttpServer>
#include <QObject>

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

  private:
    class Client;

    QHttpServerResponse open(const QHttpServerRequest& request);
    QHttpServerResponse send(const QHttpServerRequest& request);
    QHttpServerResponse poll(const QHttpServerRequest& request);
    QHttpServerResponse leave(const QHttpServerRequest& request);
    Client* clientFor(const QHttpServerRequest& request) const;
    // Forgets the client; tells the hub unless the hub closed it itself.
    void end(Client* client, bool tellHub);

    SignalingHub& _hub;
    LivenessSettings _liveness;
    std::map<QString, std::unique_ptr<Client>> _clients; // by token
};

} // namespace server
