// What a browser phone reads from the descriptions we send, to start near its full 1280x720 and to
// find the link's real bandwidth: in the video section, whichever side offers, a bandwidth line,
// a start bitrate on every video codec, and transport-wide congestion control (the header
// extension under the id the offer gave it, and the feedback on every video codec). Real
// GStreamer connections; the browser's offer is one Chromium sent (trimmed).
#include "peer_pair.h"
#include "sync_wait.h"

#include "platform/media/gst/gst_peer_connection.h"
#include "platform/media/gst/sdp_text.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>

using media::Json;
using media::RTCSessionDescription;
using media::gst::GstPeerConnection;
using media::gst::SdpMediaSection;
using media::gst::SdpText;
using media::testing::PeerPair;
using media::testing::syncWait;

namespace {

// A phone's offer: sound and picture, the transport-cc extension at id 4 (ours would be 3).
const QString phoneOffer = QStringLiteral(
    "v=0\r\n"
    "o=- 1531806452136271135 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS phone\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:rMy5\r\n"
    "a=ice-pwd:F8+99ArrE8rXTmRwUvbUXL91\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "7C:B8:91:0F:AE:2B:E6:0E:73:77:BA:5F:5E:AD:50:34:BD:AE:5D:9F:4B:48:D5:1A:C1:DC:7D:59:3B:CE:88:2E\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendrecv\r\n"
    "a=msid:phone audio-track\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=ssrc:1001 cname:BXjB+hNUd0XBV915\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:rMy5\r\n"
    "a=ice-pwd:F8+99ArrE8rXTmRwUvbUXL91\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "7C:B8:91:0F:AE:2B:E6:0E:73:77:BA:5F:5E:AD:50:34:BD:AE:5D:9F:4B:48:D5:1A:C1:DC:7D:59:3B:CE:88:2E\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendrecv\r\n"
    "a=msid:phone video-track\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 goog-remb\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 goog-remb\r\n"
    "a=rtcp-fb:102 transport-cc\r\n"
    "a=rtcp-fb:102 ccm fir\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:103 rtx/90000\r\n"
    "a=fmtp:103 apt=102\r\n"
    "a=ssrc-group:FID 1002 1003\r\n"
    "a=ssrc:1002 cname:BXjB+hNUd0XBV915\r\n"
    "a=ssrc:1003 cname:BXjB+hNUd0XBV915\r\n");

// The lines of the first video section.
QStringList videoSectionLines(const QString& sdp) {
    QStringList lines;
    bool inVideo = false;
    for (const QString& line : sdp.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        if (line.startsWith(u"m="))
            inVideo = line.startsWith(u"m=video") && lines.isEmpty();
        if (inVideo)
            lines << line;
    }
    return lines;
}

struct Case {
    const char* what;
    bool withCamera;
    bool weOffer;
    int transportCcId; // the id the description must give the extension
};

// Every kind of description we send: offers and answers, with and without our camera.
const Case describedCases[] = {
    {"we offer with a camera", true, true, 3},
    {"we offer receive-only", false, true, 3},
    {"we answer a phone's offer receive-only", false, false, 4},
    {"we answer a phone's offer with a camera", true, false, 4},
};

// The description our engine sends in that case (an offer, or the answer to a phone's offer).
QString descriptionWeSend(const Case& c) {
    PeerPair pair;
    const Json constraints = PeerPair::captureConstraints(320, 240);
    syncWait(pair.setUp(c.withCamera ? &constraints : nullptr, nullptr));
    auto& connection = *pair.a.connection;
    RTCSessionDescription description;
    if (c.weOffer) {
        description = syncWait(connection.createOffer(Json::object()));
    } else {
        syncWait(connection.setRemoteDescription(RTCSessionDescription{phoneOffer, QStringLiteral("offer")}));
        description = syncWait(connection.createAnswer(Json::object()));
    }
    return description.sdp.value_or(QString());
}

} // namespace

TEST(CongestionFeedbackTest, EveryDescriptionWeSendLetsTheBrowserStartAtFullSize) {
    for (const Case& c : describedCases) {
        SCOPED_TRACE(c.what);
        const QString sdp = descriptionWeSend(c);
        const QStringList video = videoSectionLines(sdp);
        ASSERT_FALSE(video.isEmpty()) << sdp.toStdString();

        // The bandwidth line lifts the browser's first target when we answer; the start bitrate
        // does it when we offer.
        const QString bandwidth = QStringLiteral("^b=AS:%1$").arg(GstPeerConnection::videoBandwidthKbps);
        EXPECT_EQ(video.filter(QRegularExpression(bandwidth)).size(), 1) << sdp.toStdString();
        const auto sections = SdpText::mediaSections(sdp);
        const auto section = std::find_if(sections.begin(), sections.end(),
                                          [](const SdpMediaSection& s) { return s.kind == u"video"; });
        ASSERT_NE(section, sections.end());
        EXPECT_EQ(section->transportCcExtensionId, c.transportCcId) << sdp.toStdString();
        EXPECT_FALSE(section->codecs.empty());
        for (const auto& codec : section->codecs) {
            SCOPED_TRACE(codec.name.toStdString());
            if (codec.name.compare(u"rtx", Qt::CaseInsensitive) == 0)
                continue; // a codec's retransmissions: its own lines cover them
            const QString start =
                QStringLiteral("x-google-start-bitrate=%1").arg(GstPeerConnection::videoStartBitrateKbps);
            EXPECT_TRUE(codec.parameters.split(u';').contains(start)) << codec.parameters.toStdString();
            EXPECT_TRUE(video.contains(QStringLiteral("a=rtcp-fb:%1 transport-cc").arg(codec.payloadType)))
                << sdp.toStdString();
        }
    }
}

// Lost picture packets are asked for again: plain "nack" on every video codec of every description
// we send ("nack pli" alone only asks for key frames), and a retransmission format for the first
// one, the codec a phone sends, so that the repair travels apart from the stream it repairs.
// (webrtcbin gives an offer's later codecs none; a phone then resends lost packets in the stream.)
TEST(CongestionFeedbackTest, EveryDescriptionWeSendAsksForLostPicturePacketsAgain) {
    for (const Case& c : describedCases) {
        SCOPED_TRACE(c.what);
        const QString sdp = descriptionWeSend(c);
        const QStringList video = videoSectionLines(sdp);
        ASSERT_FALSE(video.isEmpty()) << sdp.toStdString();
        QStringList pictureCodecs; // payload types, in the order of the section
        for (const QString& line : video) {
            const auto match = QRegularExpression(QStringLiteral("^a=rtpmap:(\\d+) (\\w+)/")).match(line);
            if (match.hasMatch() && match.captured(2).compare(u"rtx", Qt::CaseInsensitive) != 0)
                pictureCodecs << match.captured(1);
        }
        ASSERT_FALSE(pictureCodecs.isEmpty()) << sdp.toStdString();
        for (const QString& payloadType : pictureCodecs)
            EXPECT_TRUE(video.contains(QStringLiteral("a=rtcp-fb:%1 nack").arg(payloadType)))
                << payloadType.toStdString() << "\n"
                << sdp.toStdString();
        const QString retransmissions = QStringLiteral("^a=fmtp:\\d+ apt=%1$").arg(pictureCodecs.front());
        EXPECT_EQ(video.filter(QRegularExpression(retransmissions)).size(), 1) << sdp.toStdString();
    }
}
