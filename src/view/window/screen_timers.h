#pragma once
// One-shot timers for the screens (the call screen and its picture's overlays), behind a small seam
// so that tests can run the 307-second and 20-second timers in a blink by advancing time themselves.

#include <chrono>
#include <functional>
#include <memory>

class ScreenTimers {
  public:
    // A started timer; destroying it cancels the action if it has not run yet.
    class Timer {
      public:
        virtual ~Timer() = default;
    };

    virtual ~ScreenTimers() = default;
    // Runs `action` once, `delay` from now, on the event loop (a zero delay: on a later turn).
    virtual std::unique_ptr<Timer> startOneShot(std::chrono::milliseconds delay,
                                                std::function<void()> action) = 0;
};

// The real clock: QTimer.
class QtScreenTimers : public ScreenTimers {
  public:
    std::unique_ptr<Timer> startOneShot(std::chrono::milliseconds delay,
                                        std::function<void()> action) override;
};
