#pragma once
// A track of a local stream (backed by its own capture) or of a remote stream (backed by a
// webrtcbin output). Its samples reach listeners through a FrameRelay: raw capture samples for a
// local track, decoded BGRx pictures or S16 sound for a remote track (received sound is never
// played: a mirror would echo the room).

#include "platform/media/gst/frame_relay.h"
#include "platform/media/gst/gst_capture_pipeline.h"
#include "platform/media/media_engine.h"

#include <atomic>
#include <memory>

namespace media::gst {

class GstMediaStreamTrack : public MediaStreamTrack {
  public:
    // A local track that owns its capture.
    GstMediaStreamTrack(QString id, std::unique_ptr<GstCapturePipeline> capture);
    // A remote track, fed by the peer connection's decoder for its media section.
    GstMediaStreamTrack(QString id, QString kind, std::shared_ptr<FrameRelay> relay);
    ~GstMediaStreamTrack() override;

    QString id() const override { return _id; }
    QString kind() const override { return _kind; }
    bool enabled() const override { return _enabled->load(); }
    void setEnabled(bool enabled) override { _enabled->store(enabled); }
    QCoro::Task<> stop() override;

    bool isLocal() const { return _capture != nullptr; }
    bool ended() const { return _ended; }
    std::shared_ptr<FrameRelay> relay() const { return _relay; }
    // Shared with the streaming threads that read it while sending.
    std::shared_ptr<std::atomic<bool>> enabledFlag() const { return _enabled; }
    GstCapturePipeline* capture() const { return _capture.get(); }

  private:
    QString _id;
    QString _kind;
    std::unique_ptr<GstCapturePipeline> _capture;
    std::shared_ptr<FrameRelay> _relay;
    std::shared_ptr<std::atomic<bool>> _enabled = std::make_shared<std::atomic<bool>>(true);
    bool _ended = false;
};

} // namespace media::gst
