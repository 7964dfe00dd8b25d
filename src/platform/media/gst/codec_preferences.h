#pragma once
// The codecs this engine negotiates: exactly what its receive chain decodes. Pictures in VP8, or
// in H.264 sent in packetization mode 1 (fragmented NAL units, what every browser sends) at any
// profile the phone offers: Safari lists High and Constrained Baseline, Android phones whatever
// their hardware encoder makes, and avdec_h264 decodes them all. Sound in Opus. Retransmission
// formats follow the codecs they repair; red and ulpfec are never taken.
//
// A phone's order of preference wins: when it lists H.264 first, the answer carries H.264 first,
// and that is what the phone sends.

#include "platform/media/gst/sdp_text.h"

#include <vector>

namespace media::gst {

class CodecPreferences {
  public:
    // The offered codecs of a section that we take, in the offer's order; empty: none (the
    // section is then rejected).
    static std::vector<SdpCodec> toAnswer(const SdpMediaSection& offered);

    // What we offer for a section of that kind ("audio" or "video") that only receives.
    static std::vector<SdpCodec> toOffer(const QString& kind);
    // The one codec we offer for a section that sends our own track of that kind: our encoder's.
    static SdpCodec toOfferWhileSending(const QString& kind);

    // Whether the receive chain decodes what a codec of a section of that kind carries.
    static bool decodes(const QString& kind, const SdpCodec& codec);
};

} // namespace media::gst
