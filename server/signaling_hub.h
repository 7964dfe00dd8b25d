#pragma once
// Relays signaling messages between client connections.
//
// Every frame is one JSON object {"type":…,"data":…}. A connection registers with "new" (data: "id", "name",
// "user_agent"); every registration and departure sends the current "peers" list (join order) to every
// registered client; "offer", "answer" and "candidate" go unchanged to the client named in data "to"; "bye"
// goes to the other client of its "session_id" ("<a>-<b>"); a departure sends "leave" with the client's id to
// the others; "keepalive" is answered. A relayed message must carry the sender's own id in "from" and a
// session id that names the sender and the other client, so no client can reach into another pair's call.
// Anything else is dropped with a log line: one bad client never disturbs the others.
//
// The hub knows connections only through SignalingConnection, so it can be driven without sockets:
// addConnection() when one opens, receiveText()/receiveBinary() for each frame it delivers, and
// removeConnection() when it has ended. All of it runs on the thread that owns the hub.

#include "signaling_connection.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace server {

class SignalingHub : public QObject {
    Q_OBJECT
  public:
    // Messages larger than this are dropped; the sender stays connected.
    static constexpr qint64 maximumMessageBytes = 1024 * 1024;
    // Signaling messages nest a few levels; far deeper JSON is refused unread.
    static constexpr int maximumNestingDepth = 64;
    // More connections than this are refused with close code 1013 (try again later), which Qt 6.4 names not.
    static constexpr int maximumConnections = 64;
    static constexpr auto closeCodeTryAgainLater = QWebSocketProtocol::CloseCode(1013);
    // A connection that has not sent a valid "new" by then is closed.
    static constexpr std::chrono::milliseconds registrationTimeout{10000};
    // Client ids: 1 to 32 of these characters. No "-": it separates the two ids of a session id.
    static constexpr int maximumIdLength = 32;
    // Longer names and user agents are cut; they are sent to every client with every peer list.
    static constexpr int maximumNameLength = 64;
    static constexpr int maximumUserAgentLength = 256;

    explicit SignalingHub(QObject* parent = nullptr);
    ~SignalingHub() override;

    // A new connection. Refused (closed with 1013, and false returned) when the hub is full. The connection
    // must stay valid until removeConnection() or until the hub closes it.
    bool addConnection(SignalingConnection* connection);
    // One text frame from a connection.
    void receiveText(SignalingConnection* connection, const QString& text);
    // One binary frame: never part of the protocol, dropped.
    void receiveBinary(SignalingConnection* connection);
    // The connection has ended; a registered client's departure is announced. Unknown connections (never
    // added, refused, or closed by the hub) are ignored.
    void removeConnection(SignalingConnection* connection);

    // Names as they are kept: control characters removed, cut to maximumNameLength characters.
    static QString cleanName(const QString& name, int maximumLength = maximumNameLength);
    static bool isValidId(const QString& id);

  private:
    struct Client {
        SignalingConnection* connection = nullptr;
        QString label; // peer address and port, for the log
        QString id;    // empty until registered
        QString name;
        QString userAgent;
        QTimer registrationTimer;
    };

    void registerClient(Client* client, const nlohmann::ordered_json& data);
    void relay(Client* client, const std::string& type, const nlohmann::ordered_json& data,
               const QString& text);
    // The client a relayed message goes to, or nullptr (with a log line) when it may not be relayed.
    Client* relayRecipient(Client* client, const std::string& type, const nlohmann::ordered_json& data);
    void closeUnregistered(Client* client);

    Client* clientOf(SignalingConnection* connection) const;
    Client* registeredClient(const QString& id) const;
    std::unique_ptr<Client> forget(Client* client);
    void sendPeers();
    void send(Client* client, const std::string& type, const nlohmann::ordered_json& data);
    void drop(Client* client, const QString& reason);

    std::vector<std::unique_ptr<Client>> _connections;
    std::vector<Client*> _registered; // join order
};

} // namespace server
