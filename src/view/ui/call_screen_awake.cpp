/*
 * Ties a display inhibitor to the navigator's top page: each topChanged runs _follow, which
 * inhibits for a CallScreenPage and releases for another page or none.
 */
#include "view/ui/call_screen_awake.h"

#include "view/window/call_screen_page.h"
#include "view/window/navigator.h"

namespace ui {

CallScreenAwake::CallScreenAwake(Navigator& navigator,
                                 std::unique_ptr<display::ScreenAwakeInhibitor> inhibitor, QObject* parent)
    : QObject(parent), _inhibitor(std::move(inhibitor)) {
    connect(&navigator, &Navigator::topChanged, this, &CallScreenAwake::_follow);
    // The signal only tells of later changes.
    _follow(navigator.top());
}

CallScreenAwake::~CallScreenAwake() {
    _inhibitor->release();
}

void CallScreenAwake::_follow(QWidget* top) {
    if (qobject_cast<CallScreenPage*>(top))
        _inhibitor->inhibit(kReason);
    else
        _inhibitor->release();
}

} // namespace ui
