/*
 * Builds outgoing signaling messages and takes received ones apart. On the way out, a function
 * such as offerData() fills the data object and encodeMessage() wraps it into text. On the way in,
 * decodeMessage() yields the envelope and the readers pick members from it through memberOrNull(),
 * so a missing member and an explicit null look the same to them. Wrong kinds end as
 * MessageFormatError, which callers of the readers have to expect. logMessage() stands beside both
 * paths and parses the text for itself, so it can also log text that decodeMessage() would reject.
 */
#include "view/src/utils/signaling_message.h"

#include "platform/diagnostics/log.h"

#include <limits>
#include <string>

namespace wire {
namespace {

// Returns the exception instead of throwing it, so the `throw` stays visible in the reader. For
// "data" and "an object" the text is: member "data" is not an object.
MessageFormatError wrongType(const char* member, const char* expected) {
    return MessageFormatError(std::string("member \"") + member + "\" is not " + expected);
}

Json descriptionJson(const media::RTCSessionDescription& description) {
    Json object = Json::object();
    object["sdp"] = toJson(description.sdp);
    object["type"] = toJson(description.type);
    return object;
}

} // namespace

Json toJson(const QString& text) {
    return Json(text.toStdString());
}

Json toJson(const std::optional<QString>& text) {
    // An absent text is written as an explicit null, so the member still appears in the message.
    return text ? toJson(*text) : Json(nullptr);
}

QString fromJsonString(const Json& stringValue) {
    // get_ref() raises the JSON library's own type error on a value that is no string, not
    // MessageFormatError, so the readers test is_string() before they call this.
    return QString::fromStdString(stringValue.get_ref<const Json::string_t&>());
}

QString encodeMessage(const QString& type, const Json& data) {
    Json envelope = Json::object();
    envelope["type"] = toJson(type);
    envelope["data"] = data;
    // QString always converts to valid UTF-8, so dump() cannot throw on our own strings.
    return QString::fromStdString(envelope.dump());
}

Json decodeMessage(const QString& text) {
    // With exceptions off, malformed text yields a discarded value, which becomes a
    // MessageFormatError below; callers need not handle the library's parse errors.
    Json decoded = Json::parse(text.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (decoded.is_discarded())
        throw MessageFormatError("message is not JSON");
    if (!decoded.is_object())
        throw MessageFormatError("message is not a JSON object");
    return decoded;
}

const Json& memberOrNull(const Json& object, const char* member) {
    // Static because a reference to it is returned; a local null would be gone by then. A found
    // member is likewise returned by reference into `object`, so `object` must outlive the result.
    static const Json null;
    if (!object.is_object())
        return null;
    const auto found = object.find(member);
    return found == object.end() ? null : *found;
}

QString requireString(const Json& object, const char* member) {
    const Json& value = memberOrNull(object, member);
    if (!value.is_string())
        throw wrongType(member, "a string");
    return fromJsonString(value);
}

std::optional<QString> stringOrNull(const Json& object, const char* member) {
    const Json& value = memberOrNull(object, member);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        throw wrongType(member, "a string or null");
    return fromJsonString(value);
}

std::optional<int> integerOrNull(const Json& object, const char* member) {
    const Json& value = memberOrNull(object, member);
    if (value.is_null())
        return std::nullopt;
    // Only integer literals: 0.0 and 1e0 parse as floats, "0" is a string.
    if (value.is_number_unsigned()) {
        // Literals without a minus sign are stored as unsigned. 3000000000 fits 64 bits but
        // exceeds the int maximum of 2147483647, so it throws here instead of being mangled by the
        // cast.
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<int>::max()))
            throw wrongType(member, "an integer in range");
        return int(number);
    }
    // is_number_integer() also holds for unsigned values, but those have already left above, so
    // parsed negatives arrive here: -1 is returned, -3000000000 throws.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
            throw wrongType(member, "an integer in range");
        return int(number);
    }
    // Integer literals too large for 64 bits end here as well, since the parser stores them as
    // floats.
    throw wrongType(member, "an integer or null");
}

const Json& requireObject(const Json& object, const char* member) {
    const Json& value = memberOrNull(object, member);
    if (!value.is_object())
        throw wrongType(member, "an object");
    // The result refers into `object`, so a temporary returned by decodeMessage() must be kept in
    // a variable while the result is in use.
    return value;
}

Json newData(const QString& name, const QString& id, const QString& userAgent) {
    // The ordered JSON type keeps members in the order they are first assigned, so reordering
    // these assignments changes the text sent.
    Json data = Json::object();
    data["name"] = toJson(name);
    data["id"] = toJson(id);
    data["user_agent"] = toJson(userAgent);
    return data;
}

Json answerData(const QString& to, const QString& from, const media::RTCSessionDescription& description,
                const QString& sessionId) {
    Json data = Json::object();
    data["to"] = toJson(to);
    data["from"] = toJson(from);
    data["description"] = descriptionJson(description);
    data["session_id"] = toJson(sessionId);
    return data;
}

// An offer is an answer's members plus "media", last.
Json offerData(const QString& to, const QString& from, const media::RTCSessionDescription& description,
               const QString& sessionId, const QString& media) {
    Json data = answerData(to, from, description, sessionId);
    data["media"] = toJson(media);
    return data;
}

Json candidateData(const QString& to, const QString& from, const media::RTCIceCandidate& candidate,
                   const QString& sessionId) {
    Json candidateObject = Json::object();
    // The test asks whether an index is present, not whether it is non-zero: index 0 is written as
    // 0, and only an absent one as null.
    candidateObject["sdpMLineIndex"] =
        candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr);
    candidateObject["sdpMid"] = toJson(candidate.sdpMid);
    candidateObject["candidate"] = toJson(candidate.candidate);

    Json data = Json::object();
    data["to"] = toJson(to);
    data["from"] = toJson(from);
    data["candidate"] = std::move(candidateObject);
    data["session_id"] = toJson(sessionId);
    return data;
}

Json byeData(const QString& sessionId, const QString& from) {
    Json data = Json::object();
    data["session_id"] = toJson(sessionId);
    data["from"] = toJson(from);
    return data;
}

media::RTCSessionDescription readDescription(const Json& descriptionObject) {
    // Checked here because stringOrNull() would read a non-object as if its members were missing,
    // giving an empty description instead of an error.
    if (!descriptionObject.is_object())
        throw MessageFormatError("member \"description\" is not an object");
    media::RTCSessionDescription description;
    description.sdp = stringOrNull(descriptionObject, "sdp");
    description.type = stringOrNull(descriptionObject, "type");
    return description;
}

media::RTCIceCandidate readCandidate(const Json& candidateObject) {
    if (!candidateObject.is_object())
        throw MessageFormatError("member \"candidate\" is not an object");
    media::RTCIceCandidate candidate;
    candidate.candidate = stringOrNull(candidateObject, "candidate");
    candidate.sdpMid = stringOrNull(candidateObject, "sdpMid");
    // A fractional or out-of-range index makes the whole candidate fail with MessageFormatError; a
    // missing one leaves the field empty.
    candidate.sdpMLineIndex = integerOrNull(candidateObject, "sdpMLineIndex");
    return candidate;
}

void logMessage(const QString& direction, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    const Json message = Json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false);
    QString type;
    QString session;
    if (message.is_object()) {
        const Json& typeValue = memberOrNull(message, "type");
        if (typeValue.is_string())
            type = fromJsonString(typeValue);
        const Json& data = memberOrNull(message, "data");
        // `data` is either an object holding "session_id" or a bare value.
        // {"type":"bye","data":{"session_id":"a-b"}} gives session "a-b", and
        // {"type":"leave","data":"42"} gives "42".
        const Json& sessionValue = data.is_object() ? memberOrNull(data, "session_id") : data;
        if (sessionValue.is_string() && type != u"peers")
            session = fromJsonString(sessionValue); // "leave" names the client that left
    }
    // The size is counted in UTF-8 bytes, not QString characters, so "é" counts as two.
    diagnostics::logMessage(direction, type, session, utf8.size(), text);
}

} // namespace wire
