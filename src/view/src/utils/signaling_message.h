#pragma once
// Writing and reading signaling messages: one JSON object {"type":..., "data":...} per WebSocket
// text frame. Writers keep the members in wire order; readers look members up by name and check
// their JSON types, throwing MessageFormatError where a member is of the wrong kind.

#include "platform/media/media_engine.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace wire {

using Json = nlohmann::ordered_json;

// A received message, or one of its members, is not of the form the handling needs.
class MessageFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// {"type":<type>,"data":<data>} as compact JSON, "type" first.
QString encodeMessage(const QString& type, const Json& data);
// Decodes one received text; throws MessageFormatError unless it is JSON whose top level is an object.
Json decodeMessage(const QString& text);
// Writes one log line for a message sent or received as text: its type, its session and its
// size (the whole text only at the debug level). Text that is no message is logged by size.
void logMessage(const QString& direction, const QString& text);

// Member readers: a missing member reads as null. Each throws MessageFormatError naming the
// member on a wrong type (also when `object` itself is not an object).
QString requireString(const Json& object, const char* member);
std::optional<QString> stringOrNull(const Json& object, const char* member);
// An integer (0, not 0.0 nor "0") or null.
std::optional<int> integerOrNull(const Json& object, const char* member);
const Json& requireObject(const Json& object, const char* member);
// The member as it stands, or null when missing (or when `object` is not an object).
const Json& memberOrNull(const Json& object, const char* member);

// Data objects of sent messages, members in wire order.
Json newData(const QString& name, const QString& id, const QString& userAgent);
Json offerData(const QString& to, const QString& from, const media::RTCSessionDescription& description,
               const QString& sessionId, const QString& media);
Json answerData(const QString& to, const QString& from, const media::RTCSessionDescription& description,
                const QString& sessionId);
// "candidate": {"sdpMLineIndex","sdpMid","candidate"}
Json candidateData(const QString& to, const QString& from, const media::RTCIceCandidate& candidate,
                   const QString& sessionId);
Json byeData(const QString& sessionId, const QString& from);

// Readers of received members.
// "sdp" and "type": each a string or null.
media::RTCSessionDescription readDescription(const Json& descriptionObject);
// "candidate" and "sdpMid" string or null, "sdpMLineIndex" integer or null.
media::RTCIceCandidate readCandidate(const Json& candidateObject);

// JSON value <-> QString helpers.
Json toJson(const QString& text);
Json toJson(const std::optional<QString>& text); // null for none
QString fromJsonString(const Json& stringValue); // the value must be a string

} // namespace wire
