#include "platform/media/gst/main_thread_poster.h"

#include <QMetaObject>

namespace media::gst {

std::shared_ptr<MainThreadPoster> MainThreadPoster::create() {
    return std::shared_ptr<MainThreadPoster>(new MainThreadPoster());
}

MainThreadPoster::MainThreadPoster() : _context(new QObject()) {}

MainThreadPoster::~MainThreadPoster() {
    shut();
    // The last reference may go away on a streaming thread; the context is deleted on its own.
    _context->deleteLater();
}

void MainThreadPoster::post(std::function<void()> function) {
    std::lock_guard lock(_state->mutex);
    if (_state->shut)
        return;
    // The call holds the shared state, not the poster: it can tell that the poster was shut
    // (or is gone) by the time it runs.
    QMetaObject::invokeMethod(
        _context,
        [state = _state, function = std::move(function)] {
            {
                std::lock_guard lock(state->mutex);
                if (state->shut)
                    return;
            }
            function();
        },
        Qt::QueuedConnection);
}

void MainThreadPoster::shut() {
    std::lock_guard lock(_state->mutex);
    _state->shut = true;
}

bool MainThreadPoster::isShut() const {
    std::lock_guard lock(_state->mutex);
    return _state->shut;
}

} // namespace media::gst
