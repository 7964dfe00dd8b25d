#pragma once
// The display kept awake on Windows: SetThreadExecutionState with ES_DISPLAY_REQUIRED |
// ES_CONTINUOUS on the UI thread, ES_CONTINUOUS alone to hand it back.

#include "platform/display/screen_awake_inhibitor.h"

namespace display {

class ExecutionStateInhibitor : public ScreenAwakeInhibitor {
  public:
    ExecutionStateInhibitor() = default;
    ~ExecutionStateInhibitor() override; // releases a hold

    void inhibit(const QString& reason) override;
    void release() override;
    bool held() const override { return _held; }

  private:
    bool _held = false;
};

} // namespace display
