#pragma once
// Reading and adjusting SDP text: what the engine needs to know about the media sections of a
// description, and the bitrate hints it adds to the video section of the descriptions it sends.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace media::gst {

struct SdpCodec {
    int payloadType = -1;
    QString name; // upper case: "VP8", "H264", "OPUS", "RTX", ...
    int clockRate = 0;
    QString parameters; // the fmtp value, if any
};

struct SdpMediaSection {
    int index = 0;
    QString kind; // "audio", "video", "application"
    QString mid;
    QString direction = QStringLiteral("sendrecv"); // as the description's writer sees it
    QString streamId;                               // from a=msid or a=ssrc ... msid:, empty if none
    QString trackId;
    std::vector<SdpCodec> codecs; // in the order of the m= line
    std::optional<int> transportCcExtensionId;

    // The writer of the description sends media in this section.
    bool writerSends() const { return direction == u"sendrecv" || direction == u"sendonly"; }
    // The first codec of the given names (upper case), in the writer's order of preference.
    std::optional<SdpCodec> firstCodecOf(const QStringList& names) const;
};

class SdpText {
  public:
    static const QString transportCcUri;
    static const QString videoOrientationUri;

    static std::vector<SdpMediaSection> mediaSections(const QString& sdp);

    // Adds "b=AS:<bandwidthKbps>" to every video section and "x-google-start-bitrate=<startKbps>"
    // to the format parameters of each of its video codecs; replaces values already there.
    static QString withVideoBitrateHints(const QString& sdp, int startKbps, int bandwidthKbps);

    // Adds "a=msid:<streamId> <trackId>" to each audio or video section the writer sends from
    // and that names no stream yet, so that the peer puts our tracks into one stream.
    // Gives each H.264 format of the answer that names no profile the offer's "profile-level-id"
    // for the same payload type: the profile we receive. (Our sending branch leaves it out, as the
    // encoder decides its own; without it the phone reads Baseline level 1.)
    static QString withOfferedH264Profiles(const QString& answer, const std::vector<SdpMediaSection>& offer);

    // Drops every "a=extmap" line of that header extension.
    static QString withoutHeaderExtension(const QString& sdp, const QString& uri);

    static QString withStreamIds(const QString& sdp, const QString& streamId, const QString& audioTrackId,
                                 const QString& videoTrackId);
};

} // namespace media::gst
