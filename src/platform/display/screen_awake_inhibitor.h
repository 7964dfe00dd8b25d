#pragma once
// Keeps the display from blanking or sleeping while someone watches without touching anything.
// One hold at a time: inhibit() while held and release() while not held do nothing.

#include <QString>

#include <memory>

namespace display {

class ScreenAwakeInhibitor {
  public:
    virtual ~ScreenAwakeInhibitor() = default;

    // Asks the system to keep the display on until release(); `reason` is shown by desktops that
    // list who keeps the screen awake. Never blocks and never fails: a refusal is logged.
    virtual void inhibit(const QString& reason) = 0;
    virtual void release() = 0;
    virtual bool held() const = 0;
};

// The platform's: the session bus's org.freedesktop.ScreenSaver on Linux, the thread execution
// state on Windows.
std::unique_ptr<ScreenAwakeInhibitor> createScreenAwakeInhibitor();

} // namespace display
