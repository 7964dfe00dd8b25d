/*
 * Passes samples on to registered listeners and, separately, holds the most recent decoded picture
 * with its size. Two mutexes keep these halves apart: one is held while listeners run, the other
 * guards the kept caps, buffer and both sizes, so reading a size does not wait for a slow
 * listener. keepSource() fills the second half, and dropSource() empties it, also at destruction.
 */
#include "platform/media/gst/frame_relay.h"

namespace media::gst {

FrameRelay::~FrameRelay() {
    dropSource();
}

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
    // Held through all the callbacks, which is what makes removeListener() wait. A listener must
    // not add or remove listeners from here, since the mutex is not recursive.
    std::lock_guard lock(_mutex);
    for (auto& [id, listener] : _listeners)
        listener(sample);
}

void FrameRelay::keepSource(GstSample* decoded) {
    GstCaps* caps = gst_sample_get_caps(decoded);
    GstBuffer* buffer = gst_sample_get_buffer(decoded);
    // A reference swap: the decoder's buffer is not copied, and the one it replaces goes back to
    // its pool.
    GstBuffer* replaced = nullptr;
    {
        std::lock_guard lock(_sourceMutex);
        // Compared by pointer, so the size is parsed again only when another caps object arrives.
        // The reference held in _sourceCaps keeps that address from being reused meanwhile.
        if (caps != _sourceCaps) {
            int width = 0;
            int height = 0;
            if (const GstStructure* structure = caps ? gst_caps_get_structure(caps, 0) : nullptr) {
                gst_structure_get_int(structure, "width", &width);
                gst_structure_get_int(structure, "height", &height);
            }
            gst_caps_replace(&_sourceCaps, caps);
            _sourceSize = QSize(width, height);
        }
        replaced = _sourceBuffer;
        _sourceBuffer = buffer ? gst_buffer_ref(buffer) : nullptr;
    }
    // Released outside the lock, because a last unref can run the pool's own release code.
    if (replaced)
        gst_buffer_unref(replaced);
}

GstSample* FrameRelay::latestSource() const {
    std::lock_guard lock(_sourceMutex);
    if (!_sourceBuffer || !_sourceCaps)
        return nullptr;
    // The new sample takes its own references, so it stays valid after dropSource() or the next
    // picture.
    return gst_sample_new(_sourceBuffer, _sourceCaps, nullptr, nullptr);
}

QSize FrameRelay::sourceSize() const {
    std::lock_guard lock(_sourceMutex);
    return _sourceSize;
}

void FrameRelay::dropSource() {
    GstBuffer* buffer = nullptr;
    GstCaps* caps = nullptr;
    {
        std::lock_guard lock(_sourceMutex);
        std::swap(buffer, _sourceBuffer);
        std::swap(caps, _sourceCaps);
        _sourceSize = {};
    }
    if (buffer)
        gst_buffer_unref(buffer);
    if (caps)
        gst_caps_unref(caps);
}

void FrameRelay::requestSize(QSize size) {
    std::lock_guard lock(_sourceMutex);
    _requestedSize = size;
}

QSize FrameRelay::requestedSize() const {
    std::lock_guard lock(_sourceMutex);
    return _requestedSize;
}

} // namespace media::gst
