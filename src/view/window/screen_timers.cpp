/*
 * Gives each handle a QTimer of its own, so the caller must keep the returned pointer for as long
 * as the action is wanted.
 */
#include "view/window/screen_timers.h"

#include <QTimer>

namespace {

class QtTimer : public ScreenTimers::Timer {
  public:
    QtTimer(std::chrono::milliseconds delay, std::function<void()> action) {
        _timer.setSingleShot(true);
        // Qt's default coarse timers may be off by 5 percent, a whole second on a 20-second delay.
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [action = std::move(action)] { action(); });
        _timer.start(delay);
    }

  private:
    QTimer _timer; // stopped, and its action dropped, when this handle goes
};

} // namespace

std::unique_ptr<ScreenTimers::Timer> QtScreenTimers::startOneShot(std::chrono::milliseconds delay,
                                                                  std::function<void()> action) {
    return std::make_unique<QtTimer>(delay, std::move(action));
}
