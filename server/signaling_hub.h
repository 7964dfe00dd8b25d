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
// On a shared network anyone may connect, so a call belongs to its pair: once the offer and the answer of a
// session have passed between two clients, no third client reaches either of them until the session's "bye"
// or a departure (CallPairs). The application's own client shows it is the application by presenting, as
// "key" in its "new", the secret it handed this server at launch; it is marked "pc": true in "peers". It also
// tells the hub the pairing secret that its QR code hands to a phone browser, as "pairing" in its "new" and
// in a "pairing" message when its QR code changes; any other client that presents that secret as "pairing"
// in its "new" is paired ("paired": true in "peers"), and with pairedOnly
// every other client is refused. Departed ids stay reserved for their address for a while, registrations
// from one address are rate-limited (loopback excepted), and each client's log lines are limited.
//
// The hub knows connections only through SignalingConnection, so it can be driven without sockets:
// addConnection() when one opens, receiveText()/receiveBinary() for each frame it delivers, and
// removeConnection() when it has ended. All of it runs on the thread that owns the hub.

#include "call_pairs.h"
#include "log_budget.h"
#include "signaling_connection.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace server {

struct HubSettings {
    // What the application's own client presents as "key" in "new"; empty: no client is the application's.
    QByteArray appKey;
    // Refuse every client that is neither the application's nor paired.
    bool pairedOnly = false;
};

class SignalingHub : public QObject {
    Q_OBJECT
  public:
    // Messages larger than this (UTF-8 bytes) are dropped; the sender stays connected.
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
    // Pairing secrets and keys longer than this are not compared at all.
    static constexpr int maximumSecretLength = 256;
    // The application's pairing secret is at least this long: shorter ones could be guessed.
    static constexpr int minimumPairingSecretLength = 16;
    // A departed client's id is kept for its address this long, so that nobody else takes it in the moment
    // the client is away (a server restart, a dropped socket).
    static constexpr std::chrono::milliseconds idReservation{30000};
    // Registrations allowed from one address (loopback excepted) per window.
    static constexpr int registrationsPerWindow = 10;
    static constexpr std::chrono::milliseconds registrationWindow{10000};

    explicit SignalingHub(HubSettings settings = {}, QObject* parent = nullptr);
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

    // Whether a registered client connects from this address.
    bool hasRegisteredClientFrom(const QHostAddress& address) const;

    // Names as they are kept: control characters removed, cut to maximumNameLength characters.
    static QString cleanName(const QString& name, int maximumLength = maximumNameLength);
    static bool isValidId(const QString& id);

    // An address as the limits compare it: IPv4-mapped IPv6 addresses as plain IPv4.
    static QHostAddress plainAddress(const QHostAddress& address);

  private:
    struct Client {
        SignalingConnection* connection = nullptr;
        QString label; // peer address and port, for the log
        QHostAddress address;
        QString id; // empty until registered
        QString name;
        QString userAgent;
        bool isApp = false;       // presented the application's key
        QString presentedPairing; // the pairing secret it presented, if any
        bool paired = false;
        QTimer registrationTimer;
        LogBudget logBudget;
    };
    struct Reservation {
        QHostAddress address;
        std::chrono::milliseconds until;
    };
    struct RegistrationCount {
        std::chrono::milliseconds windowStart;
        int count = 0;
    };

    void registerClient(Client* client, const nlohmann::ordered_json& data);
    // Why the client may not register under id now, or nothing.
    std::optional<QString> registrationRefusal(Client* client, const QString& id);
    void takePairingSecret(Client* client, const nlohmann::ordered_json& data);
    // Makes secret the current pairing secret, from the application's client (registered as id, or
    // registering); false, with a log line, for a secret of the wrong form.
    bool adoptPairingSecret(Client* client, const QString& id, const nlohmann::ordered_json& secret);
    void relay(Client* client, const std::string& type, const nlohmann::ordered_json& data,
               const QString& text);
    // The client a relayed message goes to, or nullptr (with a log line) when it may not be relayed.
    Client* relayRecipient(Client* client, const std::string& type, const nlohmann::ordered_json& data);
    void closeUnregistered(Client* client);

    Client* clientOf(SignalingConnection* connection) const;
    Client* registeredClient(const QString& id) const;
    std::unique_ptr<Client> forget(Client* client);
    // "peers" goes out once for all changes made before control returns to the event loop.
    void sendPeers();
    void broadcastPeers();
    void send(Client* client, const std::string& type, const nlohmann::ordered_json& data);
    void drop(Client* client, const QString& reason);
    void clientLog(Client* client, const QString& line);
    std::chrono::milliseconds now() const;

    HubSettings _settings;
    std::vector<std::unique_ptr<Client>> _connections;
    std::vector<Client*> _registered; // join order
    CallPairs _calls;
    QString _pairingSecret; // the one the application's QR code shows now; empty: none yet
    std::map<QString, Reservation> _reservedIds;
    std::map<QString, RegistrationCount> _registrations; // by address text, this window
    QTimer _peersTimer;
    QElapsedTimer _clock;
};

} // namespace server
