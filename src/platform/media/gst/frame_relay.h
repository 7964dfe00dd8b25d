#pragma once
// Hands the samples of one media source (a capture, a decoded remote track) to whoever listens.
//
// deliver() runs on a GStreamer streaming thread; listeners must only copy or swap the sample
// there. Removing a listener waits for a delivery in progress, so after removeListener() returns
// the listener is never called again.

#include <gst/gst.h>

#include <functional>
#include <map>
#include <mutex>

namespace media::gst {

class FrameRelay {
  public:
    using Listener = std::function<void(GstSample* sample)>;

    int addListener(Listener listener);
    void removeListener(int id);
    // The sample stays owned by the caller; listeners take their own reference.
    void deliver(GstSample* sample);

  private:
    std::mutex _mutex;
    std::map<int, Listener> _listeners;
    int _nextId = 1;
};

} // namespace media::gst
