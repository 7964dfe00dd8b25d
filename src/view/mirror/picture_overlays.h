#pragma once
// What the call screen lays over the phone's picture, and the readings that feed it: a row of
// badges at the top left (frozen, link interrupted, the delayed mirror as it fills), the info
// overlay at the top right, refreshed from the connection's statistics every second while shown,
// and a short note at the bottom (a saved snapshot's name, or why it could not be saved).
//
// Attached to each in-call body the call screen builds: the views in it show the picture as
// PictureControls says, and the overlays are children of the body, so they go with it.

#include "platform/media/media_engine.h"
#include "view/window/screen_timers.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>
#include <vector>

class DelayBadge;
class StatsOverlay;
class QLabel;
class QWidget;

namespace media {
class VideoView;
}

class PictureOverlays : public QObject {
    Q_OBJECT
  public:
    // How long a note stays on the picture.
    static constexpr std::chrono::milliseconds kNoteDuration{4000};
    static inline const QString kFrozenBadgeText = QStringLiteral("一時停止中");
    // Over a picture that is no longer live because the link dropped out; gone once it is live again.
    static inline const QString kLinkBadgeText = QStringLiteral("接続が不安定です");
    // How often the delay badge follows a filling delay, and the info overlay its readings.
    static constexpr std::chrono::milliseconds kDelayBadgeInterval{250};
    static constexpr std::chrono::milliseconds kStatsInterval{1000};

    // How the picture is shown now.
    struct Look {
        bool mirrored = false;
        int rotation = 0;
        QImage frozenFrame; // null while live
        bool linkInterrupted = false;
        bool infoShown = false;
    };

    explicit PictureOverlays(std::shared_ptr<ScreenTimers> timers);
    ~PictureOverlays() override;

    // Lays the overlays over `body` and shows the picture in `views`, until the next attach or detach.
    void attach(QWidget& body, std::vector<media::VideoView*> views);
    void detach();
    bool attached() const { return bool(_layout); }

    // Shows `look` in the views and the badges (nothing while detached).
    void show(const Look& look);
    void showLinkInterrupted(bool interrupted);
    void showNote(const QString& text, bool isError);

    // The connection whose picture is shown: the delay badge and the info overlay read it.
    void setConnection(std::shared_ptr<media::RTCPeerConnection> connection);
    // The delay badge shows the connection's delay (or `chosen` without one) and follows it while
    // it fills.
    void followDelay(std::chrono::milliseconds chosen);
    // The info overlay starts empty and is read out every second while `shown`.
    void pollStats(bool shown);
    // The call ended: no connection, no readings.
    void stop();

    QLabel* frozenBadge() const;
    QLabel* linkBadge() const;
    QLabel* note() const;
    DelayBadge* delayBadge() const;
    StatsOverlay* statsOverlay() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    class Layout;

    void _scheduleStats();
    QCoro::Task<> _refreshStats();

    std::shared_ptr<ScreenTimers> _timers;
    QPointer<QWidget> _body;
    std::vector<QPointer<media::VideoView>> _views;
    std::unique_ptr<Layout> _layout;
    std::weak_ptr<media::RTCPeerConnection> _connection;
    std::chrono::milliseconds _chosenDelay{0};
    bool _statsShown = false;
    std::unique_ptr<ScreenTimers::Timer> _noteTimer;
    std::unique_ptr<ScreenTimers::Timer> _delayWatch;
    std::unique_ptr<ScreenTimers::Timer> _statsTimer;
    // Tells a statistics reading that outlives this object to stop.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
