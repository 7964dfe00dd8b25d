#pragma once
// Turns each decoded picture into the picture the screen paints: BGRx (QImage's RGB32), at the
// size the view shows it at, so the painter only copies it.
//
// Runs on the receive branch's streaming thread, one instance per branch; not thread-safe. The
// output buffers come from a pool of the current size, so a steady call allocates nothing per
// frame. Conversion and scaling are libyuv's SIMD paths: about a third of what GStreamer's
// converter took for 1280x720 to 1024x576, on one thread instead of two.

#include <gst/gst.h>
#include <gst/video/video.h>

#include <QSize>

#include <vector>

namespace media::gst {

class ScreenFrameScaler {
  public:
    ScreenFrameScaler() = default;
    ScreenFrameScaler(const ScreenFrameScaler&) = delete;
    ScreenFrameScaler& operator=(const ScreenFrameScaler&) = delete;
    ~ScreenFrameScaler();

    // The decoded I420 sample (the caller keeps its reference) shown at `target`, or at its own
    // size when `target` is empty; the caller unrefs the result. Null when the sample is not
    // readable I420. A picture of another shape than `target` keeps its own, fitted inside it.
    GstSample* toScreen(GstSample* decoded, QSize target);

    // The size toScreen() gives a picture of size `source` asked for at `target`.
    static QSize fittedSize(QSize source, QSize target);

  private:
    bool prepareOutput(QSize size);

    GstBufferPool* _pool = nullptr;
    GstCaps* _outputCaps = nullptr;
    GstVideoInfo _outputInfo{};
    QSize _outputSize;
    // The full-size converted picture, before it is scaled down (or up).
    std::vector<uint8_t> _converted;
};

} // namespace media::gst
