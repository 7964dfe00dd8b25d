/*
 * Formats one statistics reading as lines of text in a label that starts hidden with a waiting
 * text. Showing, hiding and moving it are left to the owner.
 */
#include "view/mirror/stats_overlay.h"

StatsOverlay::StatsOverlay(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("statsOverlay"));
    setStyleSheet(QStringLiteral("QLabel { background: rgba(0, 0, 0, 0.7); color: white; font-size: 16px;"
                                 " font-family: monospace; padding: 8px 12px; border-radius: 6px; }"));
    setTextFormat(Qt::PlainText);
    clear();
    hide();
}

// Hides QLabel::clear(), which is not virtual: called through a QLabel pointer, the label would
// end up empty instead.
void StatsOverlay::clear() {
    setText(kWaitingText);
}

void StatsOverlay::showStats(const media::RTCReceivedVideoStats& stats) {
    setText(textFor(stats));
    adjustSize();
}

QString StatsOverlay::textFor(const media::RTCReceivedVideoStats& stats) {
    const QString size = stats.frameWidth > 0 && stats.frameHeight > 0
                             ? QStringLiteral("%1×%2").arg(stats.frameWidth).arg(stats.frameHeight)
                             : QStringLiteral("-");
    // Loss is a share of all packets expected: 980 received and 20 lost give 20 / 1000 = 2.00 %.
    // Before the first packet the sum is 0, and the check avoids dividing by it.
    const qint64 expected = stats.packetsReceived + stats.packetsLost;
    const double lossPercent = expected > 0 ? 100.0 * double(stats.packetsLost) / double(expected) : 0.0;
    return QStringList{
        QStringLiteral("解像度       %1").arg(size),
        QStringLiteral("フレームレート %1 fps").arg(stats.framesPerSecond, 0, 'f', 1),
        QStringLiteral("ビットレート   %1 Mbit/s").arg(stats.bitsPerSecond / 1e6, 0, 'f', 2),
        QStringLiteral("パケット損失   %1 (%2 %)").arg(stats.packetsLost).arg(lossPercent, 0, 'f', 2),
        QStringLiteral("ジッタバッファ %1 ms (ジッタ %2 ms)")
            .arg(stats.jitterBufferDelayMs, 0, 'f', 0)
            .arg(stats.jitterMs, 0, 'f', 1),
    }
        .join(u'\n');
}
