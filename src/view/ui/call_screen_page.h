#pragma once
// Which page of the navigator is the call screen, for the parts of the root that follow it
// without owning it. The call screen is the page that announces, with leaveRequested(), that it
// leaves because its call has ended (CallSample does); recognising it by that signal keeps those
// parts testable with a small stand-in page.

#include <QMetaObject>
#include <QWidget>

namespace ui {

inline constexpr const char* kCallScreenLeaveSignal = "leaveRequested()";

inline bool isCallScreenPage(const QWidget* page) {
    return page && page->metaObject()->indexOfSignal(kCallScreenLeaveSignal) >= 0;
}

} // namespace ui
