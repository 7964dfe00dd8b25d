#include "platform/display/windows/execution_state_inhibitor.h"

#include "platform/diagnostics/log.h"

#include <windows.h>

namespace display {

ExecutionStateInhibitor::~ExecutionStateInhibitor() {
    release();
}

void ExecutionStateInhibitor::inhibit(const QString&) {
    if (_held)
        return;
    _held = true;
    // The state belongs to the calling thread: always the UI thread here.
    if (SetThreadExecutionState(ES_DISPLAY_REQUIRED | ES_CONTINUOUS) == 0)
        diagnostics::logLine(QStringLiteral("SetThreadExecutionState failed: the display may go to sleep"));
}

void ExecutionStateInhibitor::release() {
    if (!_held)
        return;
    _held = false;
    SetThreadExecutionState(ES_CONTINUOUS);
}

} // namespace display
