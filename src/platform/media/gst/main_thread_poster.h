#pragma once
// Hands work from GStreamer's threads to the Qt event loop.
//
// Callbacks of GStreamer elements run on streaming threads. They never touch an engine object
// there: they post a function through a poster, which runs it later on the thread that made the
// poster. Once shut, a poster drops everything posted to it, so nothing runs after its owner closed.

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace media::gst {

class MainThreadPoster {
  public:
    // Must be made on the Qt thread that is to run the posted functions.
    static std::shared_ptr<MainThreadPoster> create();
    ~MainThreadPoster();

    // Thread-safe. Runs the function on the poster's thread unless the poster is shut by then.
    void post(std::function<void()> function);
    // Drops pending and future posts. Call on the poster's thread.
    void shut();
    bool isShut() const;

  private:
    MainThreadPoster();

    struct State {
        std::mutex mutex;
        bool shut = false;
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
    QObject* _context; // lives on the Qt thread; deleted there
};

} // namespace media::gst
