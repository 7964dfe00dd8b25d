#pragma once
// The media engine on GStreamer: captures through GstCapturePipeline, peer connections on
// webrtcbin, renderers that keep the latest decoded picture. See README.md in this folder for the
// environment variables it reads.

#include "platform/media/media_engine.h"

#include <chrono>

namespace media::gst {

class GstMediaEngine : public MediaEngine {
  public:
    // How long getUserMedia waits for every started capture to deliver its first sample.
    static constexpr std::chrono::milliseconds firstSampleTimeout{2000};

    GstMediaEngine();

    QCoro::Task<std::shared_ptr<MediaStream>> getUserMedia(const Json& constraints) override;
    QCoro::Task<std::shared_ptr<RTCPeerConnection>> createPeerConnection(const Json& configuration,
                                                                         const Json& constraints) override;
    QCoro::Task<> switchCamera(std::shared_ptr<MediaStreamTrack> track) override;
    std::unique_ptr<VideoRenderer> createVideoRenderer() override;
};

} // namespace media::gst
