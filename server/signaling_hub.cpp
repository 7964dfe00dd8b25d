/*
 * Relays signaling messages between registered clients and tells them who else is there. A
 * connection enters through addConnection and must send "new" before its registration timer fires;
 * from then on receiveText passes its call messages to the other client of the session.
 * _connections owns the clients, while _registered points to those of them that have an id, so
 * forget() must take a client out of both. Unacceptable messages are mostly just logged by drop(),
 * and changes to the client list go out through a timer that gathers them.
 */
#include "signaling_hub.h"

#include "json_nesting.h"

#include "server_log.h"

#include <algorithm>

namespace server {
namespace {

using Json = nlohmann::ordered_json;

// value must hold a string, since get() throws otherwise. Callers check that first, mostly through
// stringMember.
QString fromJson(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

// The string member name of data, or nullptr when it is missing or not a string.
const Json* stringMember(const Json& data, const char* name) {
    // The result points into data and is valid only as long as data is.
    const auto member = data.find(name);
    return member != data.end() && member->is_string() ? &*member : nullptr;
}

// How deeply arrays and objects nest in JSON text, strings skipped. Decoding and copying nested values
// recurses, so a frame of a few hundred thousand brackets would overflow the stack: such frames are refused
// before decoding.
// Compares two secrets in a time that does not depend on where they differ.
bool sameSecret(const QByteArray& presented, const QByteArray& expected) {
    // An unset secret matches nothing, not even an empty one, so "no key configured" can never
    // mean "any key fits". Unequal lengths end the comparison early; the timing is even only among
    // values of the right length.
    if (expected.isEmpty() || presented.size() != expected.size())
        return false;
    // Differing bits are gathered over all bytes and tested once at the end: 0x41 against 0x43
    // leaves 0x02, and later equal bytes cannot clear it.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < expected.size(); ++i)
        difference |= uchar(presented[i]) ^ uchar(expected[i]);
    return difference == 0;
}

} // namespace

SignalingHub::SignalingHub(HubSettings settings, QObject* parent)
    : QObject(parent), _settings(std::move(settings)) {
    _clock.start();
    _peersTimer.setSingleShot(true);
    // A zero interval fires once control is back in the event loop, after the current message has
    // been handled completely.
    _peersTimer.setInterval(0);
    connect(&_peersTimer, &QTimer::timeout, this, &SignalingHub::broadcastPeers);
}

QHostAddress SignalingHub::plainAddress(const QHostAddress& address) {
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

// Time since the constructor started _clock, so these values can be compared only with each other,
// within one hub.
std::chrono::milliseconds SignalingHub::now() const {
    return std::chrono::milliseconds(_clock.elapsed());
}

SignalingHub::~SignalingHub() = default;

// On false the connection has been told to close and was never recorded; later calls for it find
// no client and do nothing.
bool SignalingHub::addConnection(SignalingConnection* connection) {
    if (_connections.size() >= size_t(maximumConnections)) {
        logLine(QStringLiteral("refused connection from %1: %2 connections are open")
                    .arg(connection->label())
                    .arg(_connections.size()));
        connection->close(closeCodeTryAgainLater, QStringLiteral("too many connections"));
        return false;
    }
    auto client = std::make_unique<Client>();
    // The pointer stays good when the unique_ptr moves into _connections or the vector grows,
    // because the Client itself does not move.
    Client* raw = client.get();
    client->connection = connection;
    client->label = connection->label();
    client->address = plainAddress(connection->peerAddress());
    client->registrationTimer.setSingleShot(true);
    // The timer ends in closeUnregistered unless registerClient or forget stops it first.
    connect(&client->registrationTimer, &QTimer::timeout, this, [this, raw] { closeUnregistered(raw); });
    client->registrationTimer.start(registrationTimeout);
    _connections.push_back(std::move(client));
    logLine(QStringLiteral("connection from %1").arg(raw->label));
    return true;
}

void SignalingHub::receiveBinary(SignalingConnection* connection) {
    if (Client* client = clientOf(connection))
        drop(client, QStringLiteral("binary frame"));
}

// The checks run from cheap to costly, and each guards the next: size, NUL, nesting depth, then
// parsing. A message that fails is dropped and logged, but the connection stays open.
void SignalingHub::receiveText(SignalingConnection* connection, const QString& text) {
    Client* client = clientOf(connection);
    if (!client)
        return;
    // Counted in UTF-8 bytes, as every reader of the relayed text counts it: one UTF-16 unit may take three.
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() > maximumMessageBytes) {
        drop(client, QStringLiteral("message of %1 bytes is too large").arg(utf8.size()));
        return;
    }
    // JSON text has no raw NUL; a parser stops there and would check less than is relayed.
    if (text.contains(QChar(0))) {
        drop(client, QStringLiteral("NUL character in the message"));
        return;
    }
    if (jsonNestingDepth(text) > maximumNestingDepth) {
        drop(client, QStringLiteral("JSON nested deeper than %1 levels").arg(maximumNestingDepth));
        return;
    }
    // The last argument turns exceptions off, so malformed text comes back as a discarded value,
    // tested next.
    const Json message = Json::parse(utf8.begin(), utf8.end(), nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        drop(client, QStringLiteral("not a JSON object"));
        return;
    }
    const Json* typeMember = stringMember(message, "type");
    if (!typeMember) {
        drop(client, QStringLiteral("no string \"type\""));
        return;
    }
    const std::string type = typeMember->get<std::string>();
    const auto dataMember = message.find("data");
    // Without "data" this is a JSON null. The handlers below test is_object before reading
    // members, so a missing value is refused just like one of the wrong type.
    const Json data = dataMember != message.end() ? *dataMember : Json();

    // Answered before registration too, but it does not stop the registration timer: keepalives
    // alone do not keep an unregistered connection open.
    if (type == "keepalive") {
        send(client, "keepalive", Json::object());
        return;
    }
    if (type == "new") {
        registerClient(client, data);
        return;
    }
    // An empty id marks a client that has not registered. Past this line the sender has a valid,
    // unique id, on which relay relies.
    if (client->id.isEmpty()) {
        drop(client, QStringLiteral("\"%1\" before \"new\"").arg(printable(QString::fromStdString(type))));
        return;
    }
    if (type == "offer" || type == "answer" || type == "candidate" || type == "bye")
        relay(client, type, data, text);
    else if (type == "pairing")
        takePairingSecret(client, data);
    else
        drop(client, QStringLiteral("unknown type \"%1\"").arg(printable(QString::fromStdString(type))));
}

bool SignalingHub::isValidId(const QString& id) {
    if (id.isEmpty() || id.size() > maximumIdLength)
        return false;
    // "-" must stay out of ids, because session ids join two of them with it and relayRecipient
    // splits there. The ranges are plain ASCII, so accented letters are refused.
    return std::all_of(id.begin(), id.end(), [](QChar character) {
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
               (character >= '0' && character <= '9') || character == '_' || character == '.';
    });
}

QString SignalingHub::cleanName(const QString& name, int maximumLength) {
    // Counted in characters, not UTF-16 units, so a cut never splits a surrogate pair.
    QList<uint> kept;
    // Control characters are skipped without counting towards the limit: with a limit of 3, a,
    // line feed, b, c, d gives "abc".
    for (const uint character : name.toUcs4()) {
        if (kept.size() == maximumLength)
            break;
        if (QChar::category(char32_t(character)) != QChar::Other_Control)
            kept.push_back(character);
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()), kept.size());
}

// Checks come first and the client's fields are filled in only at the end, so a refused "new"
// leaves it unregistered. Except for the unpaired case, which closes the connection, it may try
// again until its registration timer fires.
void SignalingHub::registerClient(Client* client, const Json& data) {
    if (!client->id.isEmpty()) {
        drop(client, QStringLiteral("\"new\" again: already registered as %1").arg(printable(client->id)));
        return;
    }
    const Json* id = data.is_object() ? stringMember(data, "id") : nullptr;
    const Json* name = data.is_object() ? stringMember(data, "name") : nullptr;
    const Json* userAgent = data.is_object() ? stringMember(data, "user_agent") : nullptr;
    if (!id || !name || !userAgent) {
        drop(client, QStringLiteral("\"new\" needs string \"id\", \"name\" and \"user_agent\""));
        return;
    }
    // Connections from the same machine are not counted.
    if (!client->address.isLoopback()) {
        const QString addressKey = client->address.toString();
        // Entries are cleared out only once the map has grown past 1024, and only those whose
        // window is over, so the map may stay larger while many addresses are active.
        if (_registrations.size() > 1024) {
            std::erase_if(_registrations, [this](const auto& entry) {
                return now() - entry.second.windowStart >= registrationWindow;
            });
        }
        // try_emplace leaves an existing count as it is; the next line starts it anew when its
        // window has run out.
        auto [count, added] = _registrations.try_emplace(addressKey, RegistrationCount{now(), 0});
        if (now() - count->second.windowStart >= registrationWindow)
            count->second = RegistrationCount{now(), 0};
        // Counted before the id and key are checked, so failed attempts use up the allowance too.
        // Refused attempts do not move windowStart, so an address that keeps trying is let in
        // again once the window ends.
        if (++count->second.count > registrationsPerWindow) {
            drop(client, QStringLiteral("\"new\": more than %1 registrations from %2 within %3 s")
                             .arg(registrationsPerWindow)
                             .arg(addressKey)
                             .arg(registrationWindow.count() / 1000));
            return;
        }
    }
    const QString requestedId = fromJson(*id);
    if (!isValidId(requestedId)) {
        drop(client, QStringLiteral("\"new\" with id %1: ids are 1 to %2 letters, digits, \"_\" or \".\"")
                         .arg(printable(requestedId))
                         .arg(maximumIdLength));
        return;
    }
    // Never logged: the key and the pairing secret.
    const Json* key = stringMember(data, "key");
    const Json* pairing = stringMember(data, "pairing");
    bool isApp = false;
    // When the server has no key configured, a presented one is ignored and the client registers
    // as an ordinary one. When it has one, a wrong key is refused outright and not treated as
    // absent.
    if (key && !_settings.appKey.isEmpty()) {
        isApp = key->get_ref<const std::string&>().size() <= size_t(maximumSecretLength) &&
                sameSecret(QByteArray::fromStdString(key->get<std::string>()), _settings.appKey);
        if (!isApp) {
            drop(client, QStringLiteral("\"new\" with id %1 and a wrong key").arg(requestedId));
            return;
        }
    }
    // The application's own "pairing" is the secret its QR code shows now, told before its first "peers" so
    // that list already marks a page that registered with it earlier (after a server restart, say).
    QString presentedPairing;
    // A pairing text that is too long is treated as none given. The value is kept even when it
    // does not match now, since adoptPairingSecret may find later that it does.
    if (!isApp && pairing && pairing->get_ref<const std::string&>().size() <= size_t(maximumSecretLength))
        presentedPairing = fromJson(*pairing);
    // Until the application's client has told a secret, _pairingSecret is empty and nobody counts
    // as paired. In paired-only mode other clients are refused until then.
    const bool paired = sameSecret(presentedPairing.toUtf8(), _pairingSecret.toUtf8());
    if (_settings.pairedOnly && !isApp && !paired) {
        // Taken out of the hub before the close, so a later report of the connection's end finds
        // nothing to remove. The local pointer keeps the Client alive for the log line and the
        // close.
        std::unique_ptr<Client> refused = forget(client);
        logLine(QStringLiteral("refused %1 from %2: not paired, and only paired clients are served")
                    .arg(requestedId, refused->label));
        refused->connection->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("not paired"));
        return;
    }
    if (const auto refusal = registrationRefusal(client, requestedId)) {
        drop(client, *refusal);
        return;
    }
    // Runs before the client joins _registered, so an unacceptable secret leaves it unregistered
    // and the previous secret in force.
    if (isApp && pairing && !adoptPairingSecret(client, requestedId, *pairing))
        return;
    // Nothing below can refuse the client any more. Without this stop the timer would later close
    // a registered connection.
    client->registrationTimer.stop();
    client->id = requestedId;
    client->name = cleanName(fromJson(*name));
    client->userAgent = cleanName(fromJson(*userAgent), maximumUserAgentLength);
    client->isApp = isApp;
    client->presentedPairing = presentedPairing;
    client->paired = paired;
    _registered.push_back(client);
    logLine(QStringLiteral("registered %1 \"%2\" (%3) from %4%5")
                .arg(client->id, printable(client->name), printable(client->userAgent), client->label,
                     isApp    ? QStringLiteral(", the application's client")
                     : paired ? QStringLiteral(", paired")
                              : QString()));
    sendPeers();
}

std::optional<QString> SignalingHub::registrationRefusal(Client* client, const QString& id) {
    if (registeredClient(id))
        return QStringLiteral("\"new\" with id %1, which is taken").arg(id);
    // Expired reservations go first, so one that is found below is still in force.
    std::erase_if(_reservedIds, [this](const auto& entry) { return entry.second.until <= now(); });
    const auto reservation = _reservedIds.find(id);
    // The address that held the id may take it back at once, as a reloaded page does; another
    // address has to wait until the reservation ends.
    if (reservation != _reservedIds.end() && reservation->second.address != client->address)
        return QStringLiteral("\"new\" with id %1, which is kept for %2 for %3 s after it left")
            .arg(id, reservation->second.address.toString())
            .arg(idReservation.count() / 1000);
    return std::nullopt;
}

void SignalingHub::takePairingSecret(Client* client, const Json& data) {
    // Only a client that registered with the application's key may change the secret, or a page
    // could declare itself paired.
    if (!client->isApp) {
        drop(client, QStringLiteral("\"pairing\" from a client that is not the application's"));
        return;
    }
    const Json* secret = data.is_object() ? stringMember(data, "secret") : nullptr;
    if (!secret) {
        drop(client, QStringLiteral("\"pairing\" needs a string \"secret\""));
        return;
    }
    adoptPairingSecret(client, client->id, *secret);
}

// id is passed separately because during registration client->id is still empty. Returns false
// after logging the reason, and the old secret then stays.
bool SignalingHub::adoptPairingSecret(Client* client, const QString& id, const Json& secret) {
    // The length is in UTF-8 bytes, not characters, and a value that is no string counts as 0
    // bytes.
    const size_t bytes = secret.is_string() ? secret.get_ref<const std::string&>().size() : 0;
    if (bytes < size_t(minimumPairingSecretLength) || bytes > size_t(maximumSecretLength)) {
        drop(client, QStringLiteral("a pairing secret must be a string of %1 to %2 bytes")
                         .arg(minimumPairingSecretLength)
                         .arg(maximumSecretLength));
        return false;
    }
    _pairingSecret = fromJson(secret);
    logLine(QStringLiteral("new pairing secret from %1").arg(id));
    // A page may have registered with it before the application's client told it here.
    bool changed = false;
    for (Client* other : _registered) {
        // paired is only ever set here, never cleared: a client that paired with an earlier secret
        // stays paired when a new one replaces it.
        if (!other->paired && sameSecret(other->presentedPairing.toUtf8(), _pairingSecret.toUtf8())) {
            other->paired = true;
            changed = true;
            logLine(QStringLiteral("%1 is paired").arg(other->id));
        }
    }
    if (changed)
        sendPeers();
    return true;
}

void SignalingHub::relay(Client* client, const std::string& type, const Json& data, const QString& text) {
    Client* recipient = relayRecipient(client, type, data);
    if (!recipient)
        return;
    const QString typeName = QString::fromStdString(type);
    // Tested before relayed() records the message, so a refused one leaves no trace in _calls.
    if (_calls.shutsOut(client->id, recipient->id)) {
        drop(client, QStringLiteral("\"%1\" to %2, which is in a call with another client")
                         .arg(typeName, recipient->id));
        return;
    }
    // at() would throw without the member, but relayRecipient returned a client only after finding
    // a string "session_id".
    _calls.relayed(typeName, client->id, recipient->id, fromJson(data.at("session_id")));
    // The text is passed on as received, not written anew from the parsed JSON, so members the hub
    // does not know reach the other side unchanged.
    recipient->connection->sendText(text);
    clientLog(client, QStringLiteral("relay %1 %2 -> %3").arg(typeName, client->id, recipient->id));
}

// Finds the client a call message is meant for. On nullptr the message has already been dropped
// and logged, so the caller just returns.
SignalingHub::Client* SignalingHub::relayRecipient(Client* client, const std::string& type,
                                                   const Json& data) {
    const QString typeName = QString::fromStdString(type);
    if (!data.is_object()) {
        drop(client, QStringLiteral("\"%1\" without data object").arg(typeName));
        return nullptr;
    }
    // A "bye" without "from" is taken as from its connection; any other "from" must be the sender's own id.
    const Json* from = stringMember(data, "from");
    // This asks whether the member is missing, not whether it is a string: a "bye" with a number
    // as "from" is refused.
    const bool byeWithoutFrom = type == "bye" && !data.contains("from");
    if (!byeWithoutFrom && (!from || fromJson(*from) != client->id)) {
        drop(client, QStringLiteral("\"%1\" without the sender's own id in \"from\"").arg(typeName));
        return nullptr;
    }
    const Json* sessionMember = stringMember(data, "session_id");
    if (!sessionMember) {
        drop(client, QStringLiteral("\"%1\" without string \"session_id\"").arg(typeName));
        return nullptr;
    }
    // A session id is "<a>-<b>" for the two clients of the call, in either order: the inviter makes it, the
    // answerer replies with it. Ids hold no "-", so the split is unambiguous.
    const QStringList parts = fromJson(*sessionMember).split('-');
    // For sender a1, both "a1-b2" and "b2-a1" give b2. A session without the sender, or one with
    // three parts such as "a1-b2-c3", leaves this empty.
    QString otherId;
    if (parts.size() == 2 && parts[0] == client->id)
        otherId = parts[1];
    else if (parts.size() == 2 && parts[1] == client->id)
        otherId = parts[0];
    // A "bye" needs no "to", as the session id already names the other client.
    if (type != "bye") {
        const Json* to = stringMember(data, "to");
        if (!to) {
            drop(client, QStringLiteral("\"%1\" without string \"to\"").arg(typeName));
            return nullptr;
        }
        if (fromJson(*to) != otherId) {
            drop(client, QStringLiteral("\"%1\" to %2 in session %3, which is not theirs")
                             .arg(typeName, printable(fromJson(*to)), printable(fromJson(*sessionMember))));
            return nullptr;
        }
    }
    // "a1-a1" would name the sender itself and is ruled out here. An empty otherId finds nobody
    // either, since no registered id is empty.
    Client* recipient = otherId == client->id ? nullptr : registeredClient(otherId);
    if (!recipient) {
        drop(client, QStringLiteral("\"%1\" for session %2, which names no other client")
                         .arg(typeName, printable(fromJson(*sessionMember))));
        return nullptr;
    }
    return recipient;
}

void SignalingHub::closeUnregistered(Client* client) {
    // Forgotten before the close, so that the end of the connection, if it is reported later, is
    // not handled a second time.
    std::unique_ptr<Client> closed = forget(client);
    if (!closed)
        return;
    logLine(QStringLiteral("closing %1: no registration within %2 s")
                .arg(closed->label)
                .arg(registrationTimeout.count() / 1000.0));
    closed->connection->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("no registration"));
}

// Called for a connection that has ended. One the hub closed itself is no longer known, so
// clientOf gives null, forget passes that on and nothing happens.
void SignalingHub::removeConnection(SignalingConnection* connection) {
    std::unique_ptr<Client> departed = forget(clientOf(connection));
    if (!departed)
        return;
    if (departed->id.isEmpty()) {
        logLine(QStringLiteral("disconnected %1 (not registered)").arg(departed->label));
        return;
    }
    logLine(QStringLiteral("departure %1 from %2").arg(departed->id, departed->label));
    _calls.departed(departed->id);
    // The id is kept for the address that had it, counted from now; registrationRefusal enforces
    // this.
    _reservedIds[departed->id] = Reservation{departed->address, now() + idReservation};
    const std::vector<Client*> others = _registered;
    // The departed client is already out of _registered. "leave" goes out at once and the new list
    // only from the event loop, so the others see them in that order.
    for (Client* other : others)
        send(other, "leave", departed->id.toStdString());
    sendPeers();
}

// Takes the client out of both lists and hands its ownership to the caller, who can still use its
// label and connection. The given pointer is only compared, never followed, so null or one that is
// no longer listed gives nullptr.
std::unique_ptr<SignalingHub::Client> SignalingHub::forget(Client* client) {
    const auto owner = std::find_if(_connections.begin(), _connections.end(),
                                    [client](const auto& entry) { return entry.get() == client; });
    if (client == nullptr || owner == _connections.end())
        return nullptr;
    std::unique_ptr<Client> forgotten = std::move(*owner);
    _connections.erase(owner);
    std::erase(_registered, client);
    forgotten->registrationTimer.stop();
    // Gives the log budget a last chance to write under the client's name before the Client is
    // destroyed.
    forgotten->logBudget.flush(forgotten->id.isEmpty() ? forgotten->label : forgotten->id, logLine);
    return forgotten;
}

SignalingHub::Client* SignalingHub::clientOf(SignalingConnection* connection) const {
    const auto found =
        std::find_if(_connections.begin(), _connections.end(),
                     [connection](const auto& entry) { return entry->connection == connection; });
    return found != _connections.end() ? found->get() : nullptr;
}

bool SignalingHub::hasRegisteredClientFrom(const QHostAddress& address) const {
    // Stored addresses went through plainAddress as well; without it a mapped IPv4 address would
    // never compare equal. Connections that have not registered do not count.
    const QHostAddress plain = plainAddress(address);
    return std::any_of(_registered.begin(), _registered.end(),
                       [&plain](const Client* client) { return client->address == plain; });
}

SignalingHub::Client* SignalingHub::registeredClient(const QString& id) const {
    // At most one client can match, because registrationRefusal turns away an id that is in use.
    const auto found = std::find_if(_registered.begin(), _registered.end(),
                                    [&id](const Client* client) { return client->id == id; });
    return found != _registered.end() ? *found : nullptr;
}

void SignalingHub::sendPeers() {
    // Starting a running timer just restarts it, so several changes in one go cause one broadcast.
    // When the application's client registers and its secret pairs a waiting page, both ask for
    // the list and it is sent once.
    _peersTimer.start();
}

void SignalingHub::broadcastPeers() {
    Json peers = Json::array();
    for (const Client* client : _registered) {
        // Each recipient finds itself in the list too. "pc" and "paired" are added only when true,
        // so a reader must take a missing member as false.
        Json peer{{"id", client->id.toStdString()},
                  {"name", client->name.toStdString()},
                  {"user_agent", client->userAgent.toStdString()}};
        if (client->isApp)
            peer["pc"] = true;
        if (client->paired)
            peer["paired"] = true;
        peers.push_back(std::move(peer));
    }
    // Written once for every recipient.
    const QString text = QString::fromStdString(Json{{"type", "peers"}, {"data", peers}}.dump());
    const std::vector<Client*> recipients = _registered;
    for (Client* client : recipients)
        client->connection->sendText(text);
}

void SignalingHub::send(Client* client, const std::string& type, const Json& data) {
    const Json message{{"type", type}, {"data", data}};
    client->connection->sendText(QString::fromStdString(message.dump()));
}

// Logs and nothing more: the sender is not told and stays connected. Callers must return by
// themselves, or the refused message would still be processed.
void SignalingHub::drop(Client* client, const QString& reason) {
    const QString who = client->id.isEmpty() ? client->label : client->id;
    clientLog(client, QStringLiteral("dropped message from %1: %2").arg(who, reason));
}

void SignalingHub::clientLog(Client* client, const QString& line) {
    // Lines caused by a client's messages go through that client's own budget, so one noisy client
    // does not use up the allowance of others.
    client->logBudget.log(now(), client->id.isEmpty() ? client->label : client->id, line, logLine);
}

} // namespace server
