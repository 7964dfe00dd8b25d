#pragma once
// Shows the first video track of a stream: keeps the latest picture (BGRx, scaled in the pipeline
// to the size the view asks for) and tells the view when a new one is there. Frames are handed
// over, never queued: a slow paint simply finds a newer frame, and the ones in between are
// dropped. The picture as decoded stays with the track's relay; a still is converted from it.

#include "platform/media/gst/frame_relay.h"
#include "platform/media/gst/main_thread_poster.h"
#include "platform/media/media_engine.h"

#include <gst/gst.h>

#include <memory>
#include <mutex>

namespace media::gst {

class GstVideoRenderer : public VideoRenderer {
    Q_OBJECT
  public:
    explicit GstVideoRenderer(QObject* parent = nullptr);
    ~GstVideoRenderer() override;

    QCoro::Task<> initialize() override;
    void setSrcObject(std::shared_ptr<MediaStream> stream) override;
    std::shared_ptr<MediaStream> srcObject() const override { return _stream; }
    QCoro::Task<> dispose() override;

    int videoWidth() const override { return _width; }
    int videoHeight() const override { return _height; }
    int rotation() const override { return 0; }
    QImage latestFrame() const override { return _frame; }
    QImage snapshotFrame() const override;
    void requestFrameSize(QSize size) override;

    // The latest frame slot, shared with the streaming thread that fills it.
    struct FrameSlot {
        std::mutex mutex;
        GstSample* sample = nullptr;
        bool noticePending = false;
    };

  private:
    void detach();
    void takeFrameNotice();
    void setSize(int width, int height);

    enum class Stage { Created, Initialized, Disposed };
    Stage _stage = Stage::Created;
    std::shared_ptr<MediaStream> _stream;
    std::shared_ptr<FrameRelay> _relay;
    int _listener = 0;
    std::shared_ptr<FrameSlot> _slot = std::make_shared<FrameSlot>();
    std::shared_ptr<MainThreadPoster> _poster = MainThreadPoster::create();
    int _width = 0;
    int _height = 0;
    QSize _requestedSize;
    // The frame of the last notice: every paint of one event-loop turn shows the same one.
    QImage _frame;
};

} // namespace media::gst
