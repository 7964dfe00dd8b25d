/*
 * Shows a playback delay as a text label that starts hidden and is refreshed, shown or hidden by
 * each state handed to showState.
 */
#include "view/mirror/delay_badge.h"

#include <cmath>

namespace {
QString plateStyle(const char* background) {
    return QStringLiteral("QLabel { background: %1; color: white; font-size: 22px; font-weight: 700;"
                          " padding: 6px 14px; border-radius: 6px; }")
        .arg(QLatin1String(background));
}
} // namespace

DelayBadge::DelayBadge(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("delayBadge"));
    setStyleSheet(plateStyle("rgba(20, 90, 200, 0.85)"));
    hide();
}

QString DelayBadge::textFor(const media::PlaybackDelayState& state) {
    // Milliseconds are rounded to the nearest second: 1500 gives 2 and 1400 gives 1.
    const auto seconds = std::lround(double(state.delay.count()) / 1000.0);
    QString text = QStringLiteral("遅延 %1 秒").arg(seconds);
    if (state.filling()) {
        // Whole percent, rounded down: 2000 ms buffered of 5000 gives 200000 / 5000 = 40. The
        // check keeps a zero delay from dividing by zero.
        const auto percent = state.delay.count() > 0 ? state.buffered.count() * 100 / state.delay.count() : 0;
        text += QStringLiteral(" 準備中 %1%").arg(percent);
    }
    return text;
}

void DelayBadge::showState(const media::PlaybackDelayState& state) {
    if (state.delay.count() <= 0) {
        _filling = false;
        hide();
        return;
    }
    const bool filling = state.filling();
    if (filling != _filling)
        setStyleSheet(plateStyle(filling ? "rgba(230, 140, 0, 0.9)" : "rgba(20, 90, 200, 0.85)"));
    _filling = filling;
    setText(textFor(state));
    show();
}
