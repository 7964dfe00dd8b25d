/*
 * Parses SDP text into media sections and rewrites such text line by line. The rewriters share one
 * shape: they note the line ending, split the text, copy, change, add or drop lines, and join the
 * result. Those that need to know which section a line belongs to first run mediaSections on the
 * same text, then count m= lines while walking it. The count is a valid index because both passes
 * split alike and mediaSections adds exactly one section per m= line.
 */
#include "platform/media/gst/sdp_text.h"

#include <QRegularExpression>

#include <algorithm>

namespace media::gst {

const QString SdpText::transportCcUri =
    QStringLiteral("http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
const QString SdpText::videoOrientationUri = QStringLiteral("urn:3gpp:video-orientation");

namespace {

// \r\n is tried before \n, so no stray \r stays at the end of a line. Blank lines vanish, the one
// after the final line end included; the rewriters therefore add one line end after joining.
QStringList splitLines(const QString& sdp) {
    return sdp.split(QRegularExpression(QStringLiteral("\r\n|\n")), Qt::SkipEmptyParts);
}

// Codecs that carry pictures (as opposed to retransmission and error-correction formats).
bool isVideoCodec(const QString& name) {
    return name == u"VP8" || name == u"VP9" || name == u"H264" || name == u"AV1" || name == u"H265";
}

// The pointer goes into section.codecs and holds only until that vector grows. mediaSections adds
// codecs at the m= line alone, before it reads any attribute. Null means the m= line did not list
// the payload type, and its rtpmap or fmtp is then ignored.
SdpCodec* codecWithPayload(SdpMediaSection& section, int payloadType) {
    for (auto& codec : section.codecs)
        if (codec.payloadType == payloadType)
            return &codec;
    return nullptr;
}

} // namespace

// The order of the m= line decides, not the order of `names`: with VP8 listed before H264 in the
// section, asking for {H264, VP8} gives VP8. Names must be in upper case, as mediaSections stores
// them.
std::optional<SdpCodec> SdpMediaSection::firstCodecOf(const QStringList& names) const {
    for (const auto& codec : codecs)
        if (names.contains(codec.name))
            return codec;
    return std::nullopt;
}

// Attributes before the first m= line belong to the session and are skipped; sections do not
// inherit them.
std::vector<SdpMediaSection> SdpText::mediaSections(const QString& sdp) {
    std::vector<SdpMediaSection> sections;
    for (const QString& line : splitLines(sdp)) {
        if (line.startsWith(u"m=")) {
            SdpMediaSection section;
            section.index = int(sections.size());
            const QStringList words = line.mid(2).split(u' ', Qt::SkipEmptyParts);
            section.kind = words.value(0);
            // In "video 9 UDP/TLS/RTP/SAVPF 96 97" the first three words are kind, port and
            // protocol, so payload types start at word 3. A format that is no number, such as
            // webrtc-datachannel, adds no codec.
            for (int i = 3; i < words.size(); ++i) {
                bool ok = false;
                int payloadType = words[i].toInt(&ok);
                if (ok)
                    section.codecs.push_back(SdpCodec{payloadType, {}, 0, {}});
            }
            sections.push_back(section);
            continue;
        }
        if (sections.empty() || !line.startsWith(u"a="))
            continue;
        SdpMediaSection& section = sections.back();
        const QString attribute = line.mid(2);
        const QString name = attribute.section(u':', 0, 0);
        // Everything after the first colon, so a value with colons of its own, such as an
        // extension's URI, stays whole.
        const QString value = attribute.section(u':', 1);
        if (name == u"sendrecv" || name == u"sendonly" || name == u"recvonly" || name == u"inactive") {
            section.direction = name;
        } else if (name == u"mid") {
            section.mid = value;
        } else if (name == u"msid") {
            section.streamId = value.section(u' ', 0, 0);
            section.trackId = value.section(u' ', 1, 1);
        } else if (name == u"ssrc" && section.streamId.isEmpty() && value.contains(u" msid:")) {
            // The older form, "a=ssrc:1234 msid:stream track", counts only while no stream id is
            // known; an a=msid line overwrites it even when it comes later.
            const QString msid = value.section(QStringLiteral(" msid:"), 1);
            section.streamId = msid.section(u' ', 0, 0);
            section.trackId = msid.section(u' ', 1, 1);
        } else if (name == u"rtpmap") {
            // "96 VP8/90000"
            const int payloadType = value.section(u' ', 0, 0).toInt();
            const QString format = value.section(u' ', 1);
            if (SdpCodec* codec = codecWithPayload(section, payloadType)) {
                // Upper case makes the comparisons in this code independent of the sender's
                // spelling. "opus/48000/2" becomes OPUS at 48000; the channel count is not kept.
                codec->name = format.section(u'/', 0, 0).toUpper();
                codec->clockRate = format.section(u'/', 1, 1).toInt();
            }
        } else if (name == u"fmtp") {
            const int payloadType = value.section(u' ', 0, 0).toInt();
            if (SdpCodec* codec = codecWithPayload(section, payloadType))
                codec->parameters = value.section(u' ', 1);
        } else if (name == u"extmap") {
            // "3 http://..." or "3/sendrecv http://..."
            if (value.section(u' ', 1, 1) == transportCcUri)
                section.transportCcExtensionId = value.section(u' ', 0, 0).section(u'/', 0, 0).toInt();
        }
    }
    return sections;
}

QString SdpText::withVideoBitrateHints(const QString& sdp, int startKbps, int bandwidthKbps) {
    const QString lineEnd = sdp.contains(u"\r\n") ? QStringLiteral("\r\n") : QStringLiteral("\n");
    const QString startParameter = QStringLiteral("x-google-start-bitrate=%1").arg(startKbps);
    // The optional semicolon goes with the parameter, so removing it from the middle or the end
    // leaves no doubled or trailing separator.
    const QRegularExpression oldStart(QStringLiteral(";?x-google-start-bitrate=\\d+"));

    const auto sections = mediaSections(sdp);
    QStringList out;
    int sectionIndex = -1;
    bool inVideo = false;
    bool bandwidthWritten = false;
    QList<int> fmtpSeen;

    auto finishSection = [&](const SdpMediaSection& section) {
        // Codecs that had no fmtp line get one after the section's last line.
        for (const auto& codec : section.codecs)
            if (isVideoCodec(codec.name) && !fmtpSeen.contains(codec.payloadType))
                out << QStringLiteral("a=fmtp:%1 %2").arg(codec.payloadType).arg(startParameter);
    };

    for (const QString& line : splitLines(sdp)) {
        if (line.startsWith(u"m=")) {
            // The section that ends here must be finished before the index moves on and fmtpSeen
            // is cleared, as both describe it.
            if (inVideo)
                finishSection(sections[sectionIndex]);
            ++sectionIndex;
            inVideo = sections[sectionIndex].kind == u"video";
            bandwidthWritten = false;
            fmtpSeen.clear();
            out << line;
            continue;
        }
        if (!inVideo) {
            out << line;
            continue;
        }
        const SdpMediaSection& section = sections[sectionIndex];
        if (line.startsWith(u"b=AS:") || line.startsWith(u"a=x-google-"))
            continue; // replaced below; stray copies of the hints as attributes are dropped
        if (line.startsWith(u"a=fmtp:")) {
            const int payloadType = line.mid(7).section(u' ', 0, 0).toInt();
            const auto codec = std::find_if(section.codecs.begin(), section.codecs.end(),
                                            [&](const SdpCodec& c) { return c.payloadType == payloadType; });
            if (codec != section.codecs.end() && isVideoCodec(codec->name)) {
                // Marks the codec as served, so that finishSection does not add a second fmtp line
                // for it.
                fmtpSeen << payloadType;
                QString parameters = line.section(u' ', 1);
                parameters.remove(oldStart);
                // When the old hint came first, its following semicolon is left over:
                // "x-google-start-bitrate=300;max-fs=3600" is now ";max-fs=3600". With a start of
                // 1000 the line ends up as "max-fs=3600;x-google-start-bitrate=1000".
                if (parameters.startsWith(u';'))
                    parameters.remove(0, 1);
                out << QStringLiteral("a=fmtp:%1 %2")
                           .arg(payloadType)
                           .arg(parameters.isEmpty() ? startParameter : parameters + u';' + startParameter);
                continue;
            }
        }
        // The bandwidth line belongs right after the connection line (RFC 4566 order), or
        // before the first attribute when the section has none.
        if (!bandwidthWritten && line.startsWith(u"a=")) {
            out << QStringLiteral("b=AS:%1").arg(bandwidthKbps);
            bandwidthWritten = true;
        }
        out << line;
        if (!bandwidthWritten && line.startsWith(u"c=")) {
            out << QStringLiteral("b=AS:%1").arg(bandwidthKbps);
            bandwidthWritten = true;
        }
    }
    // No m= line follows the last section, so it is finished here.
    if (inVideo)
        finishSection(sections[sectionIndex]);
    return out.join(lineEnd) + lineEnd;
}

// Adds an a=msid line at the end of each audio or video section that has none and for which
// writerSends() holds. Existing a=msid lines stay as they are, and an empty track id adds nothing
// for its kind.
QString SdpText::withStreamIds(const QString& sdp, const QString& streamId, const QString& audioTrackId,
                               const QString& videoTrackId) {
    const QString lineEnd = sdp.contains(u"\r\n") ? QStringLiteral("\r\n") : QStringLiteral("\n");
    const auto sections = mediaSections(sdp);
    QStringList out;
    int sectionIndex = -1;
    bool hasMsidLine = false;

    auto finishSection = [&] {
        // The first m= line also calls this, with no section before it.
        if (sectionIndex < 0 || hasMsidLine)
            return;
        const SdpMediaSection& section = sections[size_t(sectionIndex)];
        const QString trackId = section.kind == u"audio"   ? audioTrackId
                                : section.kind == u"video" ? videoTrackId
                                                           : QString();
        // Passing both ids to a single arg() call keeps a "%1" or "%2" inside an id from being
        // taken for a placeholder.
        if (!trackId.isEmpty() && section.writerSends())
            out << QStringLiteral("a=msid:%1 %2").arg(streamId, trackId);
    };

    for (const QString& line : splitLines(sdp)) {
        if (line.startsWith(u"m=")) {
            // Before the index and the flag change: the new line must go by the kind and direction
            // of the section just ended.
            finishSection();
            ++sectionIndex;
            hasMsidLine = false;
        } else if (line.startsWith(u"a=msid:")) {
            hasMsidLine = true;
        }
        out << line;
    }
    finishSection();
    return out.join(lineEnd) + lineEnd;
}

// Sections are paired by position and codecs by payload type, as an answer keeps the offer's order
// of sections. If the offer has profile-level-id=42e01f for 102, the answer's "a=fmtp:102
// packetization-mode=1" gets ";profile-level-id=42e01f" appended.
QString SdpText::withOfferedH264Profiles(const QString& answer, const std::vector<SdpMediaSection>& offer) {
    const QString lineEnd = answer.contains(u"\r\n") ? QStringLiteral("\r\n") : QStringLiteral("\n");
    const auto sections = mediaSections(answer);
    static const QRegularExpression profile(QStringLiteral("profile-level-id=([0-9A-Fa-f]{6})"));
    QStringList out;
    int sectionIndex = -1;
    for (const QString& line : splitLines(answer)) {
        if (line.startsWith(u"m="))
            ++sectionIndex;
        // Session lines, sections beyond the offer's last and fmtp lines that already name a
        // profile pass unchanged.
        if (sectionIndex < 0 || size_t(sectionIndex) >= offer.size() || !line.startsWith(u"a=fmtp:") ||
            line.contains(u"profile-level-id=")) {
            out << line;
            continue;
        }
        const int payloadType = line.mid(7).section(u' ', 0, 0).toInt();
        const auto& ours = sections[size_t(sectionIndex)].codecs;
        const auto& theirs = offer[size_t(sectionIndex)].codecs;
        const auto own = std::find_if(ours.begin(), ours.end(),
                                      [&](const SdpCodec& c) { return c.payloadType == payloadType; });
        const auto offered = std::find_if(theirs.begin(), theirs.end(),
                                          [&](const SdpCodec& c) { return c.payloadType == payloadType; });
        // The default match has no result, so a payload type the offer lacks ends in the same
        // unchanged copy as one offered without a profile.
        const auto match =
            offered != theirs.end() ? profile.match(offered->parameters) : QRegularExpressionMatch();
        if (own == ours.end() || own->name != u"H264" || !match.hasMatch()) {
            out << line;
            continue;
        }
        out << line + QStringLiteral(";profile-level-id=") + match.captured(1);
    }
    return out.join(lineEnd) + lineEnd;
}

// Works on every line, session level included, so it needs no parsed sections. The URI must match
// as a whole word; the id and direction before it do not matter.
QString SdpText::withoutHeaderExtension(const QString& sdp, const QString& uri) {
    const QString lineEnd = sdp.contains(u"\r\n") ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QStringList out;
    for (const QString& line : splitLines(sdp)) {
        // "a=extmap:<id>[/<direction>] <uri> [<attributes>]"
        if (line.startsWith(u"a=extmap:") && line.section(u' ', 1, 1) == uri)
            continue;
        out << line;
    }
    return out.join(lineEnd) + lineEnd;
}

} // namespace media::gst
