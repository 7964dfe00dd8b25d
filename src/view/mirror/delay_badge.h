#pragma once
// The badge of the delayed mirror, beside the other badges at the top left of the picture: "遅延 5 秒"
// while the picture is shown that late. While the delay fills the picture stands still, which must
// never pass for a live one: the badge then turns amber and says "準備中" with how far it has filled.
// Hidden while there is no delay.

#include "platform/media/media_engine.h"

#include <QLabel>

class DelayBadge : public QLabel {
    Q_OBJECT
  public:
    explicit DelayBadge(QWidget* parent = nullptr);

    void showState(const media::PlaybackDelayState& state);
    bool filling() const { return _filling; }

    // "遅延 5 秒", and "遅延 5 秒 準備中 40%" while it fills.
    static QString textFor(const media::PlaybackDelayState& state);

  private:
    bool _filling = false;
};
