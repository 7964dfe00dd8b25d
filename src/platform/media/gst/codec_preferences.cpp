#include "platform/media/gst/codec_preferences.h"

namespace media::gst {

namespace {

// Our payload types when we offer. Odd ones stay free for the retransmission formats.
constexpr int vp8PayloadType = 96;
constexpr int opusPayloadType = 111;

QString parameterOf(const SdpCodec& codec, const QString& key) {
    for (const QString& pair : codec.parameters.split(u';', Qt::SkipEmptyParts))
        if (pair.section(u'=', 0, 0).trimmed().compare(key, Qt::CaseInsensitive) == 0)
            return pair.section(u'=', 1).trimmed();
    return {};
}

SdpCodec h264(int payloadType, const char* profileLevelId) {
    return {payloadType, QStringLiteral("H264"), 90000,
            QStringLiteral("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=%1")
                .arg(QLatin1String(profileLevelId))};
}

} // namespace

bool CodecPreferences::decodes(const QString& kind, const SdpCodec& codec) {
    if (kind == u"audio")
        return codec.name == u"OPUS" && codec.clockRate == 48000;
    if (kind != u"video" || codec.clockRate != 90000)
        return false;
    if (codec.name == u"VP8")
        return true;
    // Mode 0 (the default when the parameter is absent) is not what browsers send, and our own
    // payloader fragments: a mode-0 answer would promise what neither side does.
    return codec.name == u"H264" && parameterOf(codec, QStringLiteral("packetization-mode")) == u"1";
}

std::vector<SdpCodec> CodecPreferences::toAnswer(const SdpMediaSection& offered) {
    std::vector<SdpCodec> taken;
    for (const SdpCodec& codec : offered.codecs)
        if (decodes(offered.kind, codec))
            taken.push_back(codec);
    return taken;
}

std::vector<SdpCodec> CodecPreferences::toOffer(const QString& kind) {
    if (kind == u"audio")
        return {toOfferWhileSending(kind)};
    if (kind != u"video")
        return {};
    // Level 4 (0x28) lets a phone send 1080p at 30 frames per second.
    return {toOfferWhileSending(kind), h264(102, "42e028"), // Constrained Baseline
            h264(104, "420028"),                            // Baseline
            h264(106, "4d0028"),                            // Main
            h264(108, "640028")};                           // High
}

SdpCodec CodecPreferences::toOfferWhileSending(const QString& kind) {
    if (kind == u"audio")
        return {opusPayloadType, QStringLiteral("OPUS"), 48000, {}};
    return {vp8PayloadType, QStringLiteral("VP8"), 90000, {}};
}

} // namespace media::gst
