#include "platform/media/gst/frame_relay.h"

namespace media::gst {

int FrameRelay::addListener(Listener listener) {
    std::lock_guard lock(_mutex);
    int id = _nextId++;
    _listeners.emplace(id, std::move(listener));
    return id;
}

void FrameRelay::removeListener(int id) {
    std::lock_guard lock(_mutex);
    _listeners.erase(id);
}

void FrameRelay::deliver(GstSample* sample) {
    std::lock_guard lock(_mutex);
    for (auto& [id, listener] : _listeners)
        listener(sample);
}

} // namespace media::gst
