#pragma once
// The info overlay at the top right of the picture: what the PC receives from the phone, as the
// media engine measured it over the last second (resolution, frame rate, bitrate, packet loss,
// jitter-buffer delay). The call screen feeds it once a second while it is shown.

#include "platform/media/media_engine.h"

#include <QLabel>

class StatsOverlay : public QLabel {
    Q_OBJECT
  public:
    static inline const QString kWaitingText = QStringLiteral("受信情報を取得中…");

    explicit StatsOverlay(QWidget* parent = nullptr);

    // Back to the waiting text, as before the first reading.
    void clear();
    void showStats(const media::RTCReceivedVideoStats& stats);

    static QString textFor(const media::RTCReceivedVideoStats& stats);
};
