#include "signaling_hub.h"

#include "server_log.h"

#include <algorithm>

namespace server {
namespace {

using Json = nlohmann::ordered_json;

QString fromJson(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

// The string member name of data, or nullptr when it is missing or not a string.
const Json* stringMember(const Json& data, const char* name) {
    const auto member = data.find(name);
    return member != data.end() && member->is_string() ? &*member : nullptr;
}

// How deeply arrays and objects nest in JSON text, strings skipped. Decoding and copying nested values
// recurses, so a frame of a few hundred thousand brackets would overflow the stack: such frames are refused
// before decoding.
int nestingDepth(const QString& text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const QChar character : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (character == '\\')
                escaped = true;
            else if (character == '"')
                inString = false;
        } else if (character == '"') {
            inString = true;
        } else if (character == '[' || character == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (character == ']' || character == '}') {
            --depth;
        }
    }
    return deepest;
}

} // namespace

SignalingHub::SignalingHub(QObject* parent) : QObject(parent) {}

SignalingHub::~SignalingHub() {
    // Closing sockets here must not call back into a half-destroyed hub.
    for (const auto& client : _connections)
        client->socket->disconnect(this);
}

void SignalingHub::addConnection(std::unique_ptr<QWebSocket> socket) {
    auto client = std::make_unique<Client>();
    Client* raw = client.get();
    client->socket = std::move(socket);
    client->label =
        QStringLiteral("%1:%2").arg(client->socket->peerAddress().toString()).arg(client->socket->peerPort());
    client->socket->setMaxAllowedIncomingFrameSize(quint64(maximumTransportBytes));
    client->socket->setMaxAllowedIncomingMessageSize(quint64(maximumTransportBytes));
    connect(client->socket.get(), &QWebSocket::textMessageReceived, this,
            [this, raw](const QString& text) { onTextMessage(raw, text); });
    connect(client->socket.get(), &QWebSocket::binaryMessageReceived, this,
            [this, raw](const QByteArray&) { drop(raw, QStringLiteral("binary frame")); });
    connect(client->socket.get(), &QWebSocket::disconnected, this, [this, raw] { onDisconnected(raw); });
    _connections.push_back(std::move(client));
    logLine(QStringLiteral("connection from %1").arg(raw->label));
    if (raw->socket->state() != QAbstractSocket::ConnectedState)
        onDisconnected(raw);
}

void SignalingHub::onTextMessage(Client* client, const QString& text) {
    if (text.size() > maximumMessageBytes) { // UTF-16 units: at least as many bytes in UTF-8
        drop(client, QStringLiteral("message of %1 characters is too large").arg(text.size()));
        return;
    }
    if (nestingDepth(text) > maximumNestingDepth) {
        drop(client, QStringLiteral("JSON nested deeper than %1 levels").arg(maximumNestingDepth));
        return;
    }
    const Json message = Json::parse(text.toStdString(), nullptr, false);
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
    const Json data = dataMember != message.end() ? *dataMember : Json();

    if (type == "keepalive") {
        send(client, "keepalive", Json::object());
        return;
    }
    if (type == "new") {
        registerClient(client, data);
        return;
    }
    if (client->id.isEmpty()) {
        drop(client, QStringLiteral("\"%1\" before \"new\"").arg(printable(QString::fromStdString(type))));
        return;
    }
    if (type == "offer" || type == "answer" || type == "candidate")
        relayToRecipient(client, type, data, text);
    else if (type == "bye")
        relayBye(client, data, text);
    else
        drop(client, QStringLiteral("unknown type \"%1\"").arg(printable(QString::fromStdString(type))));
}

void SignalingHub::registerClient(Client* client, const Json& data) {
    if (!client->id.isEmpty()) {
        drop(client, QStringLiteral("\"new\" again: already registered as %1").arg(printable(client->id)));
        return;
    }
    const Json* id = data.is_object() ? stringMember(data, "id") : nullptr;
    const Json* name = data.is_object() ? stringMember(data, "name") : nullptr;
    const Json* userAgent = data.is_object() ? stringMember(data, "user_agent") : nullptr;
    if (!id || !name || !userAgent || id->get_ref<const std::string&>().empty()) {
        drop(client, QStringLiteral("\"new\" needs string \"id\", \"name\" and \"user_agent\""));
        return;
    }
    if (registeredClient(fromJson(*id))) {
        drop(client, QStringLiteral("\"new\" with id %1, which is taken").arg(printable(fromJson(*id))));
        return;
    }
    client->id = fromJson(*id);
    client->name = fromJson(*name);
    client->userAgent = fromJson(*userAgent);
    _registered.push_back(client);
    logLine(QStringLiteral("registered %1 \"%2\" (%3) from %4")
                .arg(printable(client->id), printable(client->name), printable(client->userAgent),
                     client->label));
    sendPeers();
}

void SignalingHub::relayToRecipient(Client* client, const std::string& type, const Json& data,
                                    const QString& text) {
    const Json* to = data.is_object() ? stringMember(data, "to") : nullptr;
    if (!to) {
        drop(client, QStringLiteral("\"%1\" without string \"to\"").arg(QString::fromStdString(type)));
        return;
    }
    if (!senderMayClaim(client, data, type))
        return;
    Client* recipient = registeredClient(fromJson(*to));
    if (!recipient) {
        drop(client, QStringLiteral("\"%1\" to unknown client %2")
                         .arg(QString::fromStdString(type), printable(fromJson(*to))));
        return;
    }
    recipient->socket->sendTextMessage(text);
    logLine(QStringLiteral("relay %1 %2 -> %3")
                .arg(QString::fromStdString(type), printable(client->id), printable(recipient->id)));
}

void SignalingHub::relayBye(Client* client, const Json& data, const QString& text) {
    const Json* sessionMember = data.is_object() ? stringMember(data, "session_id") : nullptr;
    if (!sessionMember) {
        drop(client, QStringLiteral("\"bye\" without string \"session_id\""));
        return;
    }
    if (!senderMayClaim(client, data, "bye"))
        return;
    // A session id is "<inviter>-<invitee>"; the goodbye goes to the side that is not the sender.
    const QString sessionId = fromJson(*sessionMember);
    QString otherId;
    if (sessionId.startsWith(client->id + '-'))
        otherId = sessionId.mid(client->id.size() + 1);
    else if (sessionId.endsWith('-' + client->id))
        otherId = sessionId.left(sessionId.size() - client->id.size() - 1);
    Client* recipient = otherId.isEmpty() || otherId == client->id ? nullptr : registeredClient(otherId);
    if (!recipient) {
        drop(client,
             QStringLiteral("\"bye\" for session %1 names no other client").arg(printable(sessionId)));
        return;
    }
    recipient->socket->sendTextMessage(text);
    logLine(QStringLiteral("relay bye %1 -> %2").arg(printable(client->id), printable(recipient->id)));
}

// A relayed message may leave out "from"; when it has one, it must be the sender's own id.
bool SignalingHub::senderMayClaim(Client* client, const Json& data, const std::string& type) {
    const auto from = data.find("from");
    if (from == data.end())
        return true;
    if (from->is_string() && fromJson(*from) == client->id)
        return true;
    drop(client, QStringLiteral("\"%1\" claims another sender").arg(QString::fromStdString(type)));
    return false;
}

void SignalingHub::onDisconnected(Client* client) {
    const auto owner = std::find_if(_connections.begin(), _connections.end(),
                                    [client](const auto& entry) { return entry.get() == client; });
    if (owner == _connections.end())
        return; // already gone
    std::unique_ptr<Client> departed = std::move(*owner);
    _connections.erase(owner);
    departed->socket->disconnect(this);
    departed->socket.release()->deleteLater(); // we may be inside one of its signals

    const auto registration = std::find(_registered.begin(), _registered.end(), client);
    if (registration == _registered.end()) {
        logLine(QStringLiteral("disconnected %1 (not registered)").arg(departed->label));
        return;
    }
    _registered.erase(registration);
    logLine(QStringLiteral("departure %1 from %2").arg(printable(departed->id), departed->label));
    for (Client* other : _registered)
        send(other, "leave", departed->id.toStdString());
    sendPeers();
}

SignalingHub::Client* SignalingHub::registeredClient(const QString& id) const {
    const auto found = std::find_if(_registered.begin(), _registered.end(),
                                    [&id](const Client* client) { return client->id == id; });
    return found != _registered.end() ? *found : nullptr;
}

void SignalingHub::sendPeers() {
    Json peers = Json::array();
    for (const Client* client : _registered) {
        peers.push_back(Json{{"id", client->id.toStdString()},
                             {"name", client->name.toStdString()},
                             {"user_agent", client->userAgent.toStdString()}});
    }
    for (Client* client : _registered)
        send(client, "peers", peers);
}

void SignalingHub::send(Client* client, const std::string& type, const Json& data) {
    const Json message{{"type", type}, {"data", data}};
    client->socket->sendTextMessage(QString::fromStdString(message.dump()));
}

void SignalingHub::drop(Client* client, const QString& reason) {
    const QString who = client->id.isEmpty() ? client->label : printable(client->id);
    logLine(QStringLiteral("dropped message from %1: %2").arg(who, reason));
}

} // namespace server
