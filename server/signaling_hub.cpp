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

SignalingHub::~SignalingHub() = default;

bool SignalingHub::addConnection(SignalingConnection* connection) {
    if (_connections.size() >= size_t(maximumConnections)) {
        logLine(QStringLiteral("refused connection from %1: %2 connections are open")
                    .arg(connection->label())
                    .arg(_connections.size()));
        connection->close(closeCodeTryAgainLater, QStringLiteral("too many connections"));
        return false;
    }
    auto client = std::make_unique<Client>();
    Client* raw = client.get();
    client->connection = connection;
    client->label = connection->label();
    client->registrationTimer.setSingleShot(true);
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

void SignalingHub::receiveText(SignalingConnection* connection, const QString& text) {
    Client* client = clientOf(connection);
    if (!client)
        return;
    if (text.size() > maximumMessageBytes) { // UTF-16 units: at least as many bytes in UTF-8
        drop(client, QStringLiteral("message of %1 characters is too large").arg(text.size()));
        return;
    }
    // JSON text has no raw NUL; a parser stops there and would check less than is relayed.
    if (text.contains(QChar(0))) {
        drop(client, QStringLiteral("NUL character in the message"));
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
    if (type == "offer" || type == "answer" || type == "candidate" || type == "bye")
        relay(client, type, data, text);
    else
        drop(client, QStringLiteral("unknown type \"%1\"").arg(printable(QString::fromStdString(type))));
}

bool SignalingHub::isValidId(const QString& id) {
    if (id.isEmpty() || id.size() > maximumIdLength)
        return false;
    return std::all_of(id.begin(), id.end(), [](QChar character) {
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
               (character >= '0' && character <= '9') || character == '_' || character == '.';
    });
}

QString SignalingHub::cleanName(const QString& name, int maximumLength) {
    // Counted in characters, not UTF-16 units, so a cut never splits a surrogate pair.
    QList<uint> kept;
    for (const uint character : name.toUcs4()) {
        if (kept.size() == maximumLength)
            break;
        if (QChar::category(char32_t(character)) != QChar::Other_Control)
            kept.push_back(character);
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()), kept.size());
}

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
    if (!isValidId(fromJson(*id))) {
        drop(client, QStringLiteral("\"new\" with id %1: ids are 1 to %2 letters, digits, \"_\" or \".\"")
                         .arg(printable(fromJson(*id)))
                         .arg(maximumIdLength));
        return;
    }
    if (registeredClient(fromJson(*id))) {
        drop(client, QStringLiteral("\"new\" with id %1, which is taken").arg(fromJson(*id)));
        return;
    }
    client->registrationTimer.stop();
    client->id = fromJson(*id);
    client->name = cleanName(fromJson(*name));
    client->userAgent = cleanName(fromJson(*userAgent), maximumUserAgentLength);
    _registered.push_back(client);
    logLine(QStringLiteral("registered %1 \"%2\" (%3) from %4")
                .arg(client->id, printable(client->name), printable(client->userAgent), client->label));
    sendPeers();
}

void SignalingHub::relay(Client* client, const std::string& type, const Json& data, const QString& text) {
    Client* recipient = relayRecipient(client, type, data);
    if (!recipient)
        return;
    recipient->connection->sendText(text);
    logLine(QStringLiteral("relay %1 %2 -> %3").arg(QString::fromStdString(type), client->id, recipient->id));
}

SignalingHub::Client* SignalingHub::relayRecipient(Client* client, const std::string& type,
                                                   const Json& data) {
    const QString typeName = QString::fromStdString(type);
    if (!data.is_object()) {
        drop(client, QStringLiteral("\"%1\" without data object").arg(typeName));
        return nullptr;
    }
    const Json* from = stringMember(data, "from");
    if (!from || fromJson(*from) != client->id) {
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
    QString otherId;
    if (parts.size() == 2 && parts[0] == client->id)
        otherId = parts[1];
    else if (parts.size() == 2 && parts[1] == client->id)
        otherId = parts[0];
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
    Client* recipient = otherId == client->id ? nullptr : registeredClient(otherId);
    if (!recipient) {
        drop(client, QStringLiteral("\"%1\" for session %2, which names no other client")
                         .arg(typeName, printable(fromJson(*sessionMember))));
        return nullptr;
    }
    return recipient;
}

void SignalingHub::closeUnregistered(Client* client) {
    std::unique_ptr<Client> closed = forget(client);
    if (!closed)
        return;
    logLine(QStringLiteral("closing %1: no registration within %2 s")
                .arg(closed->label)
                .arg(registrationTimeout.count() / 1000.0));
    closed->connection->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("no registration"));
}

void SignalingHub::removeConnection(SignalingConnection* connection) {
    std::unique_ptr<Client> departed = forget(clientOf(connection));
    if (!departed)
        return;
    if (departed->id.isEmpty()) {
        logLine(QStringLiteral("disconnected %1 (not registered)").arg(departed->label));
        return;
    }
    logLine(QStringLiteral("departure %1 from %2").arg(departed->id, departed->label));
    const std::vector<Client*> others = _registered;
    for (Client* other : others)
        send(other, "leave", departed->id.toStdString());
    sendPeers();
}

std::unique_ptr<SignalingHub::Client> SignalingHub::forget(Client* client) {
    const auto owner = std::find_if(_connections.begin(), _connections.end(),
                                    [client](const auto& entry) { return entry.get() == client; });
    if (client == nullptr || owner == _connections.end())
        return nullptr;
    std::unique_ptr<Client> forgotten = std::move(*owner);
    _connections.erase(owner);
    std::erase(_registered, client);
    forgotten->registrationTimer.stop();
    return forgotten;
}

SignalingHub::Client* SignalingHub::clientOf(SignalingConnection* connection) const {
    const auto found =
        std::find_if(_connections.begin(), _connections.end(),
                     [connection](const auto& entry) { return entry->connection == connection; });
    return found != _connections.end() ? found->get() : nullptr;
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
    const std::vector<Client*> recipients = _registered;
    for (Client* client : recipients)
        send(client, "peers", peers);
}

void SignalingHub::send(Client* client, const std::string& type, const Json& data) {
    const Json message{{"type", type}, {"data", data}};
    client->connection->sendText(QString::fromStdString(message.dump()));
}

void SignalingHub::drop(Client* client, const QString& reason) {
    const QString who = client->id.isEmpty() ? client->label : client->id;
    logLine(QStringLiteral("dropped message from %1: %2").arg(who, reason));
}

} // namespace server
