// What the engine negotiates with the phones people carry: the codec choice as a table, and the
// descriptions the real engine writes in answer to a Safari-like offer and as its own offer.
#include "peer_pair.h"
#include "sync_wait.h"

#include "platform/media/gst/codec_preferences.h"
#include "platform/media/gst/ice_candidate_text.h"
#include "platform/media/gst/sdp_text.h"

#include <gtest/gtest.h>

using media::Json;
using media::gst::CodecPreferences;
using media::gst::IceCandidateText;
using media::gst::SdpCodec;
using media::gst::SdpMediaSection;
using media::gst::SdpText;
using media::testing::PeerPair;
using media::testing::syncWait;

namespace {

// Fields are filled by position, so the argument order must follow SdpCodec's members: payload
// type, name, clock rate, parameters. A row that omits the parameters gets an empty string, which
// for H.264 means no packetization mode is stated.
SdpCodec codec(int payloadType, const char* name, int clockRate, const char* parameters = "") {
    return {payloadType, QString::fromLatin1(name), clockRate, QString::fromLatin1(parameters)};
}

// Reduces codecs to their payload types in the same order, so one vector comparison checks both
// which codecs were taken and their ranking, and a failure prints plain numbers.
std::vector<int> payloadTypes(const std::vector<SdpCodec>& codecs) {
    std::vector<int> types;
    for (const auto& c : codecs)
        types.push_back(c.payloadType);
    return types;
}

TEST(CodecPreferencesTest, TakesWhatWeDecodeInThePhonesOrder) {
    struct Case {
        const char* name;
        const char* kind;
        std::vector<SdpCodec> offered;
        // Expected payload types, in the order they were offered; an empty list means that no
        // codec of the section may be taken.
        std::vector<int> taken;
    };
    // Ends in an empty profile-level-id on purpose of the row that uses it: payload type 97 is
    // expected to be taken for its packetization-mode=1, with no profile value given.
    const char* mode1 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
    // Each row pairs an offer with what must remain of it. In the Safari row 99, 104 and 124 go
    // because they are not picture codecs, and 100 goes for its packetization-mode=0, which leaves
    // 98, 96, 127. The last row offers VP8 in an audio section and expects nothing, so the
    // section's kind has to count as well as the codec's name.
    const Case cases[] = {
        {"Safari: H.264 High first, then Constrained Baseline, mode 0 and VP8",
         "video",
         {codec(98, "H264", 90000, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f"),
          codec(99, "RTX", 90000, "apt=98"),
          codec(96, "H264", 90000, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
          codec(100, "H264", 90000, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f"),
          codec(127, "VP8", 90000), codec(104, "RED", 90000), codec(124, "ULPFEC", 90000)},
         {98, 96, 127}},
        {"Chromium: VP8 first, every H.264 profile",
         "video",
         {codec(96, "VP8", 90000), codec(102, "H264", 90000, "profile-level-id=42001f;packetization-mode=1"),
          codec(106, "H264", 90000, "profile-level-id=42e01f;packetization-mode=1"),
          codec(112, "H264", 90000, "profile-level-id=4d001f;packetization-mode=1"),
          codec(114, "H264", 90000, "profile-level-id=64001f;packetization-mode=1"),
          codec(98, "VP9", 90000, "profile-id=0"), codec(45, "AV1", 90000)},
         {96, 102, 106, 112, 114}},
        {"H.264 without a mode is mode 0",
         "video",
         {codec(126, "H264", 90000, "profile-level-id=42e01f"), codec(97, "H264", 90000, mode1)},
         {97}},
        {"nothing we decode", "video", {codec(98, "VP9", 90000), codec(45, "AV1", 90000)}, {}},
        {"sound: Opus only",
         "audio",
         {codec(111, "OPUS", 48000, "minptime=10;useinbandfec=1"), codec(0, "PCMU", 8000),
          codec(63, "RED", 48000)},
         {111}},
        {"VP8 is no sound codec", "audio", {codec(96, "VP8", 90000)}, {}},
    };
    for (const Case& c : cases) {
        // The check below does not stop the loop, so several rows can fail in one run; the trace
        // says which row each failure belongs to.
        SCOPED_TRACE(c.name);
        // A new section for each row, with only the kind and the codecs set, so nothing carries
        // over from the row before.
        SdpMediaSection section;
        section.kind = QString::fromLatin1(c.kind);
        section.codecs = c.offered;
        EXPECT_EQ(payloadTypes(CodecPreferences::toAnswer(section)), c.taken);
    }
}

TEST(IceCandidateTextTest, FindsAndReplacesAnMdnsName) {
    const QString hidden =
        QStringLiteral("candidate:1 1 udp 2122260223 5a0a9d1e-1bc4-4b4c-9a8d-2bd0c3a1b2c3.local 54321 typ "
                       "host generation 0");
    EXPECT_EQ(IceCandidateText::mdnsName(hidden),
              QStringLiteral("5a0a9d1e-1bc4-4b4c-9a8d-2bd0c3a1b2c3.local"));
    // The same candidate in the form of a description line, with "a=" in front: the prefix must
    // not shift the field that is read as the address.
    EXPECT_EQ(IceCandidateText::mdnsName(QStringLiteral("a=") + hidden),
              QStringLiteral("5a0a9d1e-1bc4-4b4c-9a8d-2bd0c3a1b2c3.local"));
    // Only the address changes. The port 54321 and the trailing "generation 0" must come through
    // untouched.
    EXPECT_EQ(IceCandidateText::withAddress(hidden, QStringLiteral("192.0.2.7")),
              QStringLiteral("candidate:1 1 udp 2122260223 192.0.2.7 54321 typ host generation 0"));
    EXPECT_EQ(
        IceCandidateText::mdnsName(QStringLiteral("candidate:1 1 udp 2122260223 192.0.2.7 54321 typ host")),
        std::nullopt);
    // A reflexive candidate names its base in raddr: only the address field counts.
    EXPECT_EQ(IceCandidateText::mdnsName(QStringLiteral(
                  "candidate:2 1 udp 1686052607 198.51.100.4 40000 typ srflx raddr x.local rport 54321")),
              std::nullopt);
    // Cut off after the transport, the third field, while the address would be the fifth: a short
    // candidate yields no name.
    EXPECT_EQ(IceCandidateText::mdnsName(QStringLiteral("candidate:1 1 udp")), std::nullopt);
}

// A phone's offer as Safari writes it: H.264 High first, a mode-0 H.264, VP8, red and ulpfec,
// each with rtx, and the video-orientation extension.
const QString safariOffer = QStringLiteral(
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS phone\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 98 99 96 97 100 101 127 125 104 105 124\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:phuf\r\n"
    "a=ice-pwd:phonepasswordphonepassword\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3B:E6:6E:47:5A:6A:C1:F4:18:5B:A8:E5\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=extmap:3 urn:3gpp:video-orientation\r\n"
    "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendrecv\r\n"
    "a=msid:phone camera\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:98 H264/90000\r\n"
    "a=rtcp-fb:98 transport-cc\r\n"
    "a=rtcp-fb:98 ccm fir\r\n"
    "a=rtcp-fb:98 nack\r\n"
    "a=rtcp-fb:98 nack pli\r\n"
    "a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\r\n"
    "a=rtpmap:99 rtx/90000\r\n"
    "a=fmtp:99 apt=98\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:100 H264/90000\r\n"
    "a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:101 rtx/90000\r\n"
    "a=fmtp:101 apt=100\r\n"
    "a=rtpmap:127 VP8/90000\r\n"
    "a=rtcp-fb:127 nack\r\n"
    "a=rtcp-fb:127 nack pli\r\n"
    "a=rtpmap:125 rtx/90000\r\n"
    "a=fmtp:125 apt=127\r\n"
    "a=rtpmap:104 red/90000\r\n"
    "a=rtpmap:105 rtx/90000\r\n"
    "a=fmtp:105 apt=104\r\n"
    "a=rtpmap:124 ulpfec/90000\r\n"
    "a=ssrc-group:FID 1111 2222\r\n"
    "a=ssrc:1111 cname:phone\r\n"
    "a=ssrc:2222 cname:phone\r\n");

// The picture codecs of the first video section, in order (retransmission formats left out).
std::vector<QString> videoCodecNames(const QString& sdp, std::vector<int>* types = nullptr) {
    std::vector<QString> names;
    for (const auto& section : SdpText::mediaSections(sdp)) {
        if (section.kind != u"video")
            continue;
        for (const auto& c : section.codecs) {
            // An exact, case-sensitive match, although safariOffer spells the format "rtx": this
            // counts on mediaSections giving codec names in upper case.
            if (c.name == u"RTX")
                continue;
            // H.264 entries carry their parameters after a space, so that callers can look for
            // profile and mode; other codecs stay a bare name that can be compared whole, such as
            // "VP8".
            names.push_back(c.name + (c.name == u"H264" ? u' ' + c.parameters : QString()));
            // Grows in step with the names, so the same index means the same codec in both. The
            // caller's vector is appended to, not cleared.
            if (types)
                types->push_back(c.payloadType);
        }
        break;
    }
    return names;
}

void expectNothingWeDoNotUse(const QString& sdp) {
    EXPECT_FALSE(sdp.contains(SdpText::videoOrientationUri)) << sdp.toStdString();
    EXPECT_FALSE(sdp.contains(QStringLiteral("red/90000"), Qt::CaseInsensitive)) << sdp.toStdString();
    EXPECT_FALSE(sdp.contains(QStringLiteral("ulpfec/90000"), Qt::CaseInsensitive)) << sdp.toStdString();
    // Catches only a mode 0 that is written out. H.264 with no mode at all is mode 0 too, which is
    // why both callers also look for packetization-mode=1 themselves.
    EXPECT_FALSE(sdp.contains(QStringLiteral("packetization-mode=0"))) << sdp.toStdString();
}

TEST(CodecNegotiationTest, AnswersSafarisOfferWithItsFirstChoiceAndWithoutTheOrientationExtension) {
    for (const bool weSend : {false, true}) {
        SCOPED_TRACE(weSend ? "the PC sends its camera too" : "the PC only receives");
        // A new pair for each pass, because a connection keeps its negotiation state. Only side a
        // takes part: the phone is represented by the text of its offer.
        PeerPair pair;
        const Json constraints = PeerPair::captureConstraints(320, 240);
        syncWait(pair.setUp(weSend ? &constraints : nullptr, nullptr));
        // The offer has to be applied before createAnswer, which answers the remote description in
        // place.
        syncWait(pair.a.connection->setRemoteDescription({safariOffer, QStringLiteral("offer")}));
        const auto answer = syncWait(pair.a.connection->createAnswer(Json::object()));
        // A description without text becomes an empty string, which has no video section, so it
        // ends at the ASSERT below.
        const QString sdp = answer.sdp.value_or(QString());

        std::vector<int> types;
        const auto names = videoCodecNames(sdp, &types);
        // Must be fatal: names.front() is read further down and is undefined on an empty vector.
        ASSERT_FALSE(names.empty()) << sdp.toStdString();
        // Safari's first choice, which is what it sends, at the profile it offered. (webrtcbin 1.22
        // answers one picture codec per section, the first that fits.)
        EXPECT_EQ(types, std::vector<int>{98}) << sdp.toStdString();
        EXPECT_TRUE(names.front().contains(QStringLiteral("profile-level-id=640c1f"))) << sdp.toStdString();
        EXPECT_TRUE(names.front().contains(QStringLiteral("packetization-mode=1"))) << sdp.toStdString();
        expectNothingWeDoNotUse(sdp);
        // The answer is applied exactly as createAnswer returned it, so the engine also has to
        // accept its own text as the local description.
        syncWait(pair.a.connection->setLocalDescription(answer));
    }
}

TEST(CodecNegotiationTest, OurReceiveOnlyOfferListsVp8AndEveryH264Profile) {
    PeerPair pair;
    // No capture constraints are passed, which is what makes the offer receive-only.
    syncWait(pair.setUp(nullptr, nullptr));
    const auto offer = syncWait(pair.a.connection->createOffer(Json::object()));
    const QString sdp = offer.sdp.value_or(QString());
    std::vector<QString> profiles;
    // Shortens each H.264 entry to the first four digits of its profile-level-id: "42e01f" becomes
    // "H264 42e0". The last two digits are the level, so the comparison below holds whatever level
    // the engine writes.
    for (const QString& name : videoCodecNames(sdp))
        profiles.push_back(name.startsWith(u"H264")
                               ? QStringLiteral("H264 ") +
                                     name.section(QStringLiteral("profile-level-id="), 1).left(4)
                               : name);
    // Order matters here as well as content, since the order of an offer states preference: VP8
    // first, then Constrained Baseline, Baseline, Main and High.
    EXPECT_EQ(profiles, (std::vector<QString>{QStringLiteral("VP8"), QStringLiteral("H264 42e0"),
                                              QStringLiteral("H264 4200"), QStringLiteral("H264 4d00"),
                                              QStringLiteral("H264 6400")}))
        << sdp.toStdString();
    // Goes over the full entries again, because the shortened ones above no longer hold the
    // packetization mode.
    for (const QString& name : videoCodecNames(sdp))
        if (name.startsWith(u"H264"))
            EXPECT_TRUE(name.contains(QStringLiteral("packetization-mode=1"))) << name.toStdString();
    expectNothingWeDoNotUse(sdp);
}

} // namespace
