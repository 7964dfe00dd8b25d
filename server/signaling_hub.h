#pragma once
// Relays signaling messages between WebSocket clients.
//
// Every frame is one JSON object {"type":…,"data":…}. A connection registers with "new" (data: "id", "name",
// "user_agent"); every registration and departure sends the current "peers" list (join order) to every
// registered client; "offer", "answer" and "candidate" go unchanged to the client named in data "to"; "bye"
// goes to the other client of its "session_id" ("<a>-<b>"); a departure sends "leave" with the client's id to
// the others; "keepalive" is answered. Anything else is dropped with a log line: one bad client never
// disturbs the others.

#include <QObject>
#include <QString>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace server {

class SignalingHub : public QObject {
    Q_OBJECT
  public:
    // Messages larger than this are dropped; the sender stays connected.
    static constexpr qint64 maximumMessageBytes = 1024 * 1024;
    // Larger frames or messages end the sender's connection (WebSocket close 1009) before they are buffered
    // whole.
    static constexpr qint64 maximumTransportBytes = 8 * 1024 * 1024;

    // Signaling messages nest a few levels; far deeper JSON is refused unread.
    static constexpr int maximumNestingDepth = 64;

    explicit SignalingHub(QObject* parent = nullptr);
    ~SignalingHub() override;

    // Takes over an open WebSocket connection.
    void addConnection(std::unique_ptr<QWebSocket> socket);

  private:
    struct Client {
        std::unique_ptr<QWebSocket> socket;
        QString label; // peer address and port, for the log
        QString id;    // empty until registered
        QString name;
        QString userAgent;
    };

    void onTextMessage(Client* client, const QString& text);
    void onDisconnected(Client* client);

    void registerClient(Client* client, const nlohmann::ordered_json& data);
    void relayToRecipient(Client* client, const std::string& type, const nlohmann::ordered_json& data,
                          const QString& text);
    void relayBye(Client* client, const nlohmann::ordered_json& data, const QString& text);

    bool senderMayClaim(Client* client, const nlohmann::ordered_json& data, const std::string& type);
    Client* registeredClient(const QString& id) const;
    void sendPeers();
    void send(Client* client, const std::string& type, const nlohmann::ordered_json& data);
    void drop(Client* client, const QString& reason);

    std::vector<std::unique_ptr<Client>> _connections;
    std::vector<Client*> _registered; // join order
};

} // namespace server
