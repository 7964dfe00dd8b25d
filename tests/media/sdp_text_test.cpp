/*
 * Feeds short session descriptions to SdpText and checks what it reads from them and what it
 * writes back. The bitrate tests mostly compare the rewritten text itself, while the stream id
 * test parses the result again and so relies on the reader being right. The tests share
 * browserOffer but no changing state, so their order does not matter.
 */
#include "platform/media/gst/sdp_text.h"

#include <gtest/gtest.h>

using media::gst::SdpText;

namespace {

// A browser-style offer: bundled audio and video, msid on its own line in the audio section and
// only in ssrc lines in the video section; a transport-cc extension with a direction suffix.
const QString browserOffer = QStringLiteral(
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=msid:stream-a track-audio\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 98 96 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:1\r\n"
    "a=extmap:5/sendrecv http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:98 H264/90000\r\n"
    "a=fmtp:98 packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=ssrc:1234 cname:x\r\n"
    "a=ssrc:1234 msid:stream-a track-video\r\n");

} // namespace

TEST(SdpTextTest, ReadsMediaSections) {
    const auto sections = SdpText::mediaSections(browserOffer);
    ASSERT_EQ(sections.size(), 2u);

    EXPECT_EQ(sections[0].kind, "audio");
    EXPECT_EQ(sections[0].mid, "0");
    EXPECT_EQ(sections[0].streamId, "stream-a");
    EXPECT_EQ(sections[0].trackId, "track-audio");
    EXPECT_FALSE(sections[0].transportCcExtensionId.has_value());
    ASSERT_EQ(sections[0].codecs.size(), 2u);
    // The offer says opus: the name comes back in upper case, while the parameters are kept as
    // written.
    EXPECT_EQ(sections[0].codecs[0].name, "OPUS");
    EXPECT_EQ(sections[0].codecs[0].clockRate, 48000);
    EXPECT_EQ(sections[0].codecs[0].parameters, "minptime=10;useinbandfec=1");

    EXPECT_EQ(sections[1].index, 1);
    EXPECT_EQ(sections[1].direction, "sendonly");
    EXPECT_TRUE(sections[1].writerSends());
    EXPECT_EQ(sections[1].streamId, "stream-a"); // from the ssrc line
    EXPECT_EQ(sections[1].trackId, "track-video");
    // Read from extmap:5/sendrecv, so the direction suffix has to be cut off before the number is
    // parsed.
    EXPECT_EQ(sections[1].transportCcExtensionId, 5);
    // The writer's order of preference decides, not the order of our list.
    const auto codec = sections[1].firstCodecOf({QStringLiteral("VP8"), QStringLiteral("H264")});
    // The m= line lists 98 96 97 and 98 is H264, so H264 wins although VP8 comes first in the list
    // passed in.
    ASSERT_TRUE(codec.has_value());
    EXPECT_EQ(codec->name, "H264");
    EXPECT_EQ(codec->payloadType, 98);
}

// In SDP a section without a direction line counts as sendrecv, so the first one sends. This text
// also ends its lines with a bare line feed, where the other tests use CR LF; both must be read.
TEST(SdpTextTest, SectionWithoutDirectionSendsAndRecvonlyDoesNot) {
    const auto sections = SdpText::mediaSections(QStringLiteral("v=0\nm=video 9 RTP/AVP 96\na=mid:v\n"
                                                                "m=audio 9 RTP/AVP 0\na=recvonly\n"));
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_TRUE(sections[0].writerSends());
    EXPECT_TRUE(sections[0].streamId.isEmpty());
    EXPECT_FALSE(sections[1].writerSends());
}

TEST(SdpTextTest, BitrateHintsGoToVideoCodecsOnly) {
    const QString hinted = SdpText::withVideoBitrateHints(browserOffer, 4000, 6000);
    const QStringList lines = hinted.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);

    struct Case {
        const char* line;
        bool present;
    } cases[] = {
        // an existing fmtp keeps its parameters and gets the start bitrate
        {"a=fmtp:98 packetization-mode=1;profile-level-id=42e01f;x-google-start-bitrate=4000", true},
        // a video codec without fmtp gets one
        {"a=fmtp:96 x-google-start-bitrate=4000", true},
        // retransmission and audio formats are left alone
        {"a=fmtp:97 apt=96", true},
        {"a=fmtp:111 minptime=10;useinbandfec=1", true},
        {"a=fmtp:111 minptime=10;useinbandfec=1;x-google-start-bitrate=4000", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lines.contains(QString::fromLatin1(c.line)), c.present) << c.line;

    // One bandwidth line, right after the video section's connection line.
    EXPECT_EQ(lines.filter(QStringLiteral("b=AS:")).size(), 1);
    const int video = int(lines.indexOf(QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 98 96 97")));
    ASSERT_GE(video, 0);
    EXPECT_EQ(lines[video + 1], "c=IN IP4 0.0.0.0");
    EXPECT_EQ(lines[video + 2], "b=AS:6000");
    // The split above drops empty parts, so a lost final line break would show only in the whole
    // text.
    EXPECT_TRUE(hinted.endsWith(QStringLiteral("\r\n")));
    // The result still reads as the same sections.
    EXPECT_EQ(SdpText::mediaSections(hinted).size(), 2u);
}

// Hints go in twice, 1000/2000 and then 4000/6000, and the text must equal that of a single pass
// with the second pair. That rules out a second b=AS line or a repeated bitrate parameter, also in
// the fmtp line the first pass added for 96.
TEST(SdpTextTest, BitrateHintsReplacePreviousValues) {
    const QString once = SdpText::withVideoBitrateHints(browserOffer, 1000, 2000);
    const QString twice = SdpText::withVideoBitrateHints(once, 4000, 6000);
    EXPECT_EQ(twice, SdpText::withVideoBitrateHints(browserOffer, 4000, 6000));
    EXPECT_FALSE(twice.contains(QStringLiteral("=1000")));
    EXPECT_FALSE(twice.contains(QStringLiteral("AS:2000")));
}

TEST(SdpTextTest, StreamIdsAddedToSendingSectionsWithoutOne) {
    const QString sdp = QStringLiteral("v=0\r\n"
                                       "m=audio 9 RTP/AVP 111\r\na=mid:0\r\na=sendrecv\r\n"
                                       "m=video 9 RTP/AVP 96\r\na=mid:1\r\na=sendrecv\r\na=msid:theirs t\r\n"
                                       "m=video 9 RTP/AVP 96\r\na=mid:2\r\na=recvonly\r\n"
                                       "m=application 9 DTLS/SCTP 5000\r\na=mid:3\r\n");
    // Audio is to take ta and video tv, but tv finds no place here: one video section already has
    // an msid, the other is recvonly.
    const auto sections = SdpText::mediaSections(SdpText::withStreamIds(sdp, "s", "ta", "tv"));
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].streamId, "s");
    EXPECT_EQ(sections[0].trackId, "ta");
    EXPECT_EQ(sections[1].streamId, "theirs");   // already named: left alone
    EXPECT_TRUE(sections[2].streamId.isEmpty()); // we send nothing there
    // This section has no direction line either, which counts as sending for the video section
    // tested above; an application section still gets no stream id.
    EXPECT_TRUE(sections[3].streamId.isEmpty());
}
