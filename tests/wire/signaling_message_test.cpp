// Signaling messages: the exact text of every sent message and the type rules of received members.

#include "view/src/utils/signaling_message.h"

#include "platform/diagnostics/log.h"

#include <gtest/gtest.h>

#include <functional>

using wire::Json;
using wire::MessageFormatError;

namespace {

// Takes the SDP text first and the type second, the order of the struct's members. Both are
// decoded from UTF-8 and both are set, so a description made here has no missing member.
media::RTCSessionDescription description(const char* sdp, const char* type) {
    return {QString::fromUtf8(sdp), QString::fromUtf8(type)};
}

// One sent message and its exact text. The data member is a function rather than a finished Json,
// so a row's builder runs when the loop reaches that row, after its name has been put into the
// trace.
struct SentCase {
    const char* name;
    QString type;
    std::function<Json()> data;
    const char* expected;
};

} // namespace

// Comparing whole strings makes member order and spacing part of the contract. An object type that
// sorts its keys would put "data" before "type" and fail here, so the builders depend on a Json
// that keeps insertion order.
TEST(SignalingMessage, SentMessagesAreCompactWithMembersInWireOrder) {
    const SentCase cases[] = {
        {"new", "new",
         [] { return wire::newData("KAVELO linux(desk)", "012345", "kavelo-pc/linux-plugin 0.0.1"); },
         R"x({"type":"new","data":{"name":"KAVELO linux(desk)","id":"012345","user_agent":"kavelo-pc/linux-plugin 0.0.1"}})x"},
        {"offer", "offer",
         [] {
             // The session id is passed in, not derived from the two peers: here it is sender then
             // receiver, in the answer below receiver then sender, and the candidate rows simply
             // use "s". The SDP holds a real CR and LF, while the raw expected string holds the
             // escapes that must stand for them on the wire.
             return wire::offerData("777777", "012345", description("v=0\r\n", "offer"), "012345-777777",
                                    "video");
         },
         R"({"type":"offer","data":{"to":"777777","from":"012345","description":{"sdp":"v=0\r\n","type":"offer"},"session_id":"012345-777777","media":"video"}})"},
        {"answer", "answer",
         [] { return wire::answerData("777777", "012345", description("v=0", "answer"), "777777-012345"); },
         R"({"type":"answer","data":{"to":"777777","from":"012345","description":{"sdp":"v=0","type":"answer"},"session_id":"777777-012345"}})"},
        {"candidate with index 0", "candidate",
         [] {
             // Index 0 is a real media line, so it has to be written as 0 and not be mistaken for
             // a missing value. The struct is filled as candidate, mid, index, but the wire order
             // is index, mid, candidate.
             return wire::candidateData(
                 "777777", "012345",
                 {QStringLiteral("candidate:1 1 UDP 1 ::1 9 typ host"), QStringLiteral("0"), 0}, "s");
         },
         R"({"type":"candidate","data":{"to":"777777","from":"012345","candidate":{"sdpMLineIndex":0,"sdpMid":"0","candidate":"candidate:1 1 UDP 1 ::1 9 typ host"},"session_id":"s"}})"},
        {"candidate without index and mid", "candidate",
         [] {
             // An absent index or mid is still sent, as an explicit null; leaving the member out
             // would change the text and fail the row.
             return wire::candidateData("7", "0", {QStringLiteral("candidate:x"), std::nullopt, std::nullopt},
                                        "s");
         },
         R"({"type":"candidate","data":{"to":"7","from":"0","candidate":{"sdpMLineIndex":null,"sdpMid":null,"candidate":"candidate:x"},"session_id":"s"}})"},
        {"bye has exactly session_id then from", "bye",
         [] { return wire::byeData("012345-777777", "012345"); },
         R"({"type":"bye","data":{"session_id":"012345-777777","from":"012345"}})"},
        {"strings escaped as JSON requires", "bye",
         [] { return wire::byeData(QStringLiteral("a\"b\\c\nd\te"), QStringLiteral("鏡")); },
         R"({"type":"bye","data":{"session_id":"a\"b\\c\nd\te","from":"鏡"}})"},
    };
    for (const SentCase& sent : cases) {
        SCOPED_TRACE(sent.name);
        EXPECT_EQ(wire::encodeMessage(sent.type, sent.data()).toStdString(), sent.expected);
    }
}

// Decoding looks at the top-level type and nothing deeper: "{}" passes although it has neither
// type nor data, because missing members are left to the readers. "42" and "null" are valid JSON
// but no objects, so they end in the same MessageFormatError as broken text.
TEST(SignalingMessage, DecodeAcceptsOnlyJsonObjects) {
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {R"({"type":"peers","data":[]})", true},
        {R"(  { "data" : "x" , "type" : "leave" } )", true},
        {"{}", true},
        {R"([{"type":"peers"}])", false},
        {R"("peers")", false},
        {"42", false},
        {"null", false},
        {"", false},
        {"{\"type\":", false},
        {"keepalive", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.text);
        if (entry.accepted)
            EXPECT_NO_THROW(wire::decodeMessage(QString::fromUtf8(entry.text)));
        else
            EXPECT_THROW(wire::decodeMessage(QString::fromUtf8(entry.text)), MessageFormatError);
    }
}

TEST(SignalingMessage, DecodedMessageKeepsNonAsciiText) {
    const Json message = wire::decodeMessage(QStringLiteral(R"({"type":"leave","data":"鏡\u00e9"})"));
    EXPECT_EQ(wire::requireString(message, "data"), QStringLiteral("鏡é"));
}

// One row: a member's JSON text (nullptr: member absent) and what each reader makes of it.
TEST(SignalingMessage, MemberReadersFollowTheTypeRules) {
    // Null means the reader succeeds but finds no value, Value that it gives one, Rejected that it
    // throws MessageFormatError.
    enum Outcome { Null, Value, Rejected };
    // An integer must be written as one: 0.0 and 1e0 equal whole numbers but are rejected.
    // 4294967296 is 2^32, which would become 0 if cut to 32 bits, so it has to be refused and not
    // truncated. Null and an absent member give the same outcome in each column.
    const struct {
        const char* json; // the value of member "m", or nullptr for no member
        Outcome asString;
        Outcome asStringOrNull;
        Outcome asIntegerOrNull;
        Outcome asObject;
    } cases[] = {
        {nullptr, Rejected, Null, Null, Rejected},
        {"null", Rejected, Null, Null, Rejected},
        {R"("0")", Value, Value, Rejected, Rejected},
        {R"("")", Value, Value, Rejected, Rejected},
        {"0", Rejected, Rejected, Value, Rejected},
        {"-1", Rejected, Rejected, Value, Rejected},
        {"0.0", Rejected, Rejected, Rejected, Rejected},
        {"1e0", Rejected, Rejected, Rejected, Rejected},
        {"4294967296", Rejected, Rejected, Rejected, Rejected},
        {"true", Rejected, Rejected, Rejected, Rejected},
        {"[]", Rejected, Rejected, Rejected, Rejected},
        {"{}", Rejected, Rejected, Rejected, Value},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.json ? entry.json : "(absent)");
        // The row "0" with its quotes becomes {"m":"0"}. The absent row gets an object with
        // another member, so the lookup fails in an object that is not empty.
        const Json object = entry.json ? Json::parse(std::string(R"({"m":)") + entry.json + "}")
                                       : Json::parse(R"({"other":1})");
        // Runs one reader, wrapped so that it returns whether it found a value, and compares that
        // with the table. A rejected row ends after the throw check, since there is no result left
        // to judge.
        const auto check = [](Outcome expected, auto read) {
            if (expected == Rejected) {
                EXPECT_THROW(read(), MessageFormatError);
                return;
            }
            bool hasValue = false;
            // The assignment sits inside the macro, so hasValue stays false when the reader
            // throws, and a row that expects a value then fails both checks.
            EXPECT_NO_THROW(hasValue = read());
            EXPECT_EQ(hasValue, expected == Value);
        };
        // Tests isNull and not isEmpty: the row with "" must give an empty string that still
        // counts as a value.
        check(entry.asString, [&] { return !wire::requireString(object, "m").isNull(); });
        check(entry.asStringOrNull, [&] { return wire::stringOrNull(object, "m").has_value(); });
        check(entry.asIntegerOrNull, [&] { return wire::integerOrNull(object, "m").has_value(); });
        check(entry.asObject, [&] { return wire::requireObject(object, "m").is_object(); });
    }
}

// The error text has to carry the member's name, since that is what tells a reader of the log
// which part of a message was wrong.
TEST(SignalingMessage, ReaderErrorsNameTheMember) {
    const Json data = Json::parse(R"({"session_id":7})");
    try {
        wire::requireString(data, "session_id");
        // FAIL returns from the test and throws nothing, so the handler below cannot swallow it.
        FAIL() << "no error";
    } catch (const MessageFormatError& error) {
        EXPECT_NE(std::string(error.what()).find("session_id"), std::string::npos) << error.what();
    }
}

// An array has no named members, and looking one up by name in it would raise the JSON library's
// own type error. The readers have to turn that into their usual answers: nothing for an optional
// member, MessageFormatError for a required one.
TEST(SignalingMessage, ReadersOnANonObjectTreatMembersAsMissing) {
    const Json array = Json::array({1, 2});
    EXPECT_EQ(wire::stringOrNull(array, "sdp"), std::nullopt);
    EXPECT_THROW(wire::requireString(array, "from"), MessageFormatError);
}

TEST(SignalingMessage, ReadCandidateAcceptsIntegerIndexOnly) {
    // One member of the wrong type refuses the whole candidate, while null or absent members are
    // accepted. In refused rows index is a filler that is not compared. The last row is a bare
    // string, which must be refused and not read as a candidate with three missing members.
    const struct {
        const char* candidateObject;
        bool accepted;
        std::optional<int> index;
    } cases[] = {
        {R"({"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0})", true, 0},
        {R"({"candidate":"candidate:1","sdpMid":"video","sdpMLineIndex":1})", true, 1},
        {R"({"candidate":null,"sdpMid":null,"sdpMLineIndex":null})", true, std::nullopt},
        {R"({})", true, std::nullopt},
        {R"({"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0.0})", false, std::nullopt},
        {R"({"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":"0"})", false, std::nullopt},
        {R"({"candidate":1,"sdpMid":"0","sdpMLineIndex":0})", false, std::nullopt},
        {R"({"candidate":"candidate:1","sdpMid":0,"sdpMLineIndex":0})", false, std::nullopt},
        {R"("candidate:1")", false, std::nullopt},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.candidateObject);
        const Json object = Json::parse(entry.candidateObject);
        if (!entry.accepted) {
            EXPECT_THROW(wire::readCandidate(object), MessageFormatError);
            continue;
        }
        const media::RTCIceCandidate candidate = wire::readCandidate(object);
        EXPECT_EQ(candidate.sdpMLineIndex, entry.index);
    }
    // The table compares just the index, so the two strings are checked on a candidate of their
    // own.
    const media::RTCIceCandidate full =
        wire::readCandidate(Json::parse(R"({"candidate":"candidate:9","sdpMid":"audio","sdpMLineIndex":2})"));
    EXPECT_EQ(full.candidate, QStringLiteral("candidate:9"));
    EXPECT_EQ(full.sdpMid, QStringLiteral("audio"));
}

TEST(SignalingMessage, ReadDescriptionTakesStringsOrNulls) {
    // The unknown member "extra" is ignored and does not make the description invalid.
    const media::RTCSessionDescription read =
        wire::readDescription(Json::parse(R"({"type":"offer","sdp":"v=0","extra":1})"));
    EXPECT_EQ(read.sdp, QStringLiteral("v=0"));
    EXPECT_EQ(read.type, QStringLiteral("offer"));

    // A null sdp and an absent type both become nullopt, which stays distinct from an empty
    // string.
    const media::RTCSessionDescription empty = wire::readDescription(Json::parse(R"({"sdp":null})"));
    EXPECT_EQ(empty.sdp, std::nullopt);
    EXPECT_EQ(empty.type, std::nullopt);

    // As with candidates, one member of the wrong type is enough to refuse the description, even
    // if the other is good.
    EXPECT_THROW(wire::readDescription(Json::parse(R"({"sdp":["v=0"],"type":"offer"})")), MessageFormatError);
    EXPECT_THROW(wire::readDescription(Json::parse(R"({"sdp":"v=0","type":1})")), MessageFormatError);
    EXPECT_THROW(wire::readDescription(Json::parse(R"("v=0")")), MessageFormatError);
}

TEST(SignalingMessage, ARoundTripThroughTheCodecKeepsSentMembers) {
    const media::RTCIceCandidate sent{QStringLiteral("candidate:2 1 udp 5 127.0.0.1 5000 typ host"),
                                      QStringLiteral("0"), 0};
    // Goes through the text form and back, so a member name that differed between candidateData
    // and readCandidate would show up here as a missing value.
    const Json message =
        wire::decodeMessage(wire::encodeMessage("candidate", wire::candidateData("b", "a", sent, "a-b")));
    EXPECT_EQ(wire::requireString(message, "type"), QStringLiteral("candidate"));
    const Json& data = wire::requireObject(message, "data");
    const media::RTCIceCandidate received = wire::readCandidate(wire::requireObject(data, "candidate"));
    EXPECT_EQ(received.candidate, sent.candidate);
    EXPECT_EQ(received.sdpMid, sent.sdpMid);
    EXPECT_EQ(received.sdpMLineIndex, sent.sdpMLineIndex);
}

// One line per message with its type, session and size; the text itself (SDPs of kilobytes,
// candidates with addresses) only at the debug level.
TEST(SignalingMessage, EachMessageIsLoggedAsOneLineWithItsTextOnlyAtTheDebugLevel) {
    // The line breaks are escaped by the encoder, so the encoded offer holds no raw newline and
    // its debug output can still be a single line.
    const QString sdp = QStringLiteral("v=0\r\no=- 1 1 IN IP4 192.0.2.7\r\n") + QString(3000, u'a');
    const QString offer = wire::encodeMessage(
        "offer", wire::offerData("7", "0", {sdp, QStringLiteral("offer")}, "0-7", "video"));
    // The session comes from session_id when data is an object and from data itself when it is a
    // string, as in leave; a peers list has none. Text that does not parse gets "?" for its type.
    // Sizes are in UTF-8 bytes: the bye row has 40 characters, but 鏡 takes three bytes, which
    // makes 42.
    const struct {
        const char* name;
        QString text;
        QString line; // at the normal level
    } cases[] = {
        {"offer", offer, QStringLiteral("send: offer session=0-7 (%1 bytes)").arg(offer.toUtf8().size())},
        {"peers", R"({"type":"peers","data":[{"id":"1"}]})", "send: peers (36 bytes)"},
        {"leave", R"({"type":"leave","data":"123456"})", "send: leave session=123456 (32 bytes)"},
        {"not a message", "hello", "send: ? (5 bytes)"},
        {"non-ASCII counted in bytes", R"({"type":"bye","data":{"session_id":"鏡"}})",
         "send: bye session=鏡 (42 bytes)"},
    };
    QStringList lines;
    diagnostics::setLogObserver([&lines](const QString& line) { lines << line; });
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The same text is logged in both modes. At the debug level the normal line comes first,
        // then a space and the text, as in "send: ? (5 bytes) hello".
        for (const bool debug : {false, true}) {
            diagnostics::setDebugLogging(debug);
            lines.clear();
            wire::logMessage(QStringLiteral("send"), entry.text);
            // The list is cleared before each call, so a size of one proves that a single call
            // gives a single line.
            ASSERT_EQ(lines.size(), 1);
            EXPECT_EQ(lines[0], debug ? entry.line + u' ' + entry.text : entry.line);
        }
    }
    diagnostics::setDebugLogging(false);
    diagnostics::setLogObserver({});
}
