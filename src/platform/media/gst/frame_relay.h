#pragma once
// Hands the samples of one media source (a capture, a decoded remote track) to whoever listens.
//
// deliver() runs on a GStreamer streaming thread; listeners must only copy or swap the sample
// there. Removing a listener waits for a delivery in progress, so after removeListener() returns
// the listener is never called again.
//
// A decoded picture may be scaled for the screen before it is delivered, to the size the screen
// asks for here. The relay then also keeps the latest picture as decoded (a reference, no copy),
// for its received size and for a full-size still.

#include <gst/gst.h>

#include <QSize>

#include <functional>
#include <map>
#include <mutex>

namespace media::gst {

class FrameRelay {
  public:
    using Listener = std::function<void(GstSample* sample)>;

    FrameRelay() = default;
    FrameRelay(const FrameRelay&) = delete;
    FrameRelay& operator=(const FrameRelay&) = delete;
    ~FrameRelay();

    int addListener(Listener listener);
    void removeListener(int id);
    // The sample stays owned by the caller; listeners take their own reference.
    void deliver(GstSample* sample);

    // Streaming thread, before scaling: each decoded picture (the relay takes its own references).
    void keepSource(GstSample* decoded);
    // The latest decoded picture at its received size, or nullptr; the caller unrefs it.
    GstSample* latestSource() const;
    // The received size, empty before the first decoded format.
    QSize sourceSize() const;
    void dropSource();

    // The size the delivered pictures should have; empty: as received. Read for every picture.
    void requestSize(QSize size);
    QSize requestedSize() const;

  private:
    mutable std::mutex _mutex;
    std::map<int, Listener> _listeners;
    int _nextId = 1;

    mutable std::mutex _sourceMutex;
    GstCaps* _sourceCaps = nullptr;
    GstBuffer* _sourceBuffer = nullptr;
    QSize _sourceSize;
    QSize _requestedSize;
};

} // namespace media::gst
