/*
 * Keeps badges, a note and an info overlay on top of one in-call body at a time. attach() builds a
 * Layout for the body, show() pushes a Look into its views and badges, and an event filter places
 * everything again when the body is resized. The filling delay and the statistics are read by two
 * chains of one-shot timers, which reach the connection through a weak pointer. followDelay()
 * reads the connection at once, so setConnection() has to come first. Detached, the drawing is
 * skipped but the readings go on.
 */
#include "view/mirror/picture_overlays.h"

#include "platform/diagnostics/async_report.h"
#include "platform/media/video_view.h"
#include "view/mirror/delay_badge.h"
#include "view/mirror/stats_overlay.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

#include <algorithm>

// Over the picture, hidden until a control shows them: a row of badges at the top left (the
// picture's state), the info overlay at the top right and a note at the bottom. Children of the
// body, so they go with it.
class PictureOverlays::Layout {
  public:
    // The body must outlive this object, which holds a plain reference to it and raw pointers to
    // its children. Nothing is placed yet: that comes with the first show call.
    explicit Layout(QWidget& body) : _body(body) {
        // Read from across the room: large, with a plate behind the text.
        _badges = new QWidget(&body);
        auto* row = new QHBoxLayout(_badges);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        _frozenBadge = new QLabel(PictureOverlays::kFrozenBadgeText, _badges);
        _frozenBadge->setObjectName(QStringLiteral("frozenBadge"));
        _frozenBadge->setStyleSheet(
            QStringLiteral("QLabel { background: rgba(200, 30, 30, 0.85); color: white;"
                           " font-size: 22px; font-weight: 700; padding: 6px 14px;"
                           " border-radius: 6px; }"));
        _frozenBadge->hide();
        row->addWidget(_frozenBadge);
        _linkBadge = new QLabel(PictureOverlays::kLinkBadgeText, _badges);
        _linkBadge->setObjectName(QStringLiteral("linkBadge"));
        _linkBadge->setStyleSheet(QStringLiteral("QLabel { background: rgba(220, 140, 0, 0.9); color: white;"
                                                 " font-size: 22px; font-weight: 700; padding: 6px 14px;"
                                                 " border-radius: 6px; }"));
        _linkBadge->hide();
        row->addWidget(_linkBadge);
        _delayBadge = new DelayBadge(_badges);
        row->addWidget(_delayBadge);
        _badges->hide();
        _statsOverlay = new StatsOverlay(&body);

        _note = new QLabel(&body);
        _note->setObjectName(QStringLiteral("pictureNote"));
        _note->setAlignment(Qt::AlignCenter);
        _note->hide();
    }

    QLabel* frozenBadge() const { return _frozenBadge; }
    QLabel* linkBadge() const { return _linkBadge; }
    DelayBadge* delayBadge() const { return _delayBadge; }
    StatsOverlay* statsOverlay() const { return _statsOverlay; }
    QLabel* note() const { return _note; }

    void showFrozen(bool frozen) {
        _frozenBadge->setVisible(frozen);
        updateBadges();
    }
    void showLinkInterrupted(bool interrupted) {
        _linkBadge->setVisible(interrupted);
        updateBadges();
    }
    void showDelay(const media::PlaybackDelayState& state) {
        _delayBadge->showState(state);
        updateBadges();
    }
    void showStats(bool shown) {
        _statsOverlay->setVisible(shown);
        place();
    }
    void updateBadges() {
        // The row shows while any badge in it does.
        bool any = false;
        // isHidden() is the badge's own state. isVisible() would be false for a badge in a hidden
        // row, so the row could never come back. Only direct children count, not widgets inside a
        // badge.
        for (auto* badge : _badges->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            any = any || !badge->isHidden();
        _badges->setVisible(any);
        // Hidden badges take no room in the row, so its size has to be worked out again.
        place();
    }
    void showNote(const QString& text, bool isError) {
        _note->setText(text);
        _note->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; font-size: 18px;"
                                            " padding: 8px 16px; border-radius: 6px; }")
                                 .arg(isError ? QStringLiteral("rgba(200, 30, 30, 0.9)")
                                              : QStringLiteral("rgba(0, 0, 0, 0.75)")));
        _note->show();
        place();
    }
    void hideNote() { _note->hide(); }

    // No layout of the body manages the overlays, so this has to run after a change of text,
    // visibility or body size. The note and the info overlay are sized before they are moved,
    // because their positions depend on their width: in a 1280×720 body a 300×40 note goes to x =
    // (1280 − 300) / 2 = 490, y = 720 − 40 − 16 = 664.
    void place() {
        constexpr int kMargin = 16;
        const int width = _body.width();
        const int height = _body.height();
        _badges->adjustSize();
        _badges->move(kMargin, kMargin);
        _badges->raise();
        // A body 20 pixels wide would give 20 − 32 = −12, hence the floor of 0.
        _note->setMaximumWidth(std::max(0, width - 2 * kMargin));
        _note->adjustSize();
        _note->move((width - _note->width()) / 2, height - _note->height() - kMargin);
        _note->raise();
        _statsOverlay->adjustSize();
        _statsOverlay->move(width - _statsOverlay->width() - kMargin, kMargin);
        _statsOverlay->raise();
    }

  private:
    QWidget& _body;
    QWidget* _badges = nullptr;
    QLabel* _frozenBadge = nullptr;
    QLabel* _linkBadge = nullptr;
    DelayBadge* _delayBadge = nullptr;
    StatsOverlay* _statsOverlay = nullptr;
    QLabel* _note = nullptr;
};

PictureOverlays::PictureOverlays(std::shared_ptr<ScreenTimers> timers) : _timers(std::move(timers)) {}

PictureOverlays::~PictureOverlays() {
    *_alive = false;
    // The timers go before the overlays, since their actions capture this object.
    _noteTimer.reset();
    _delayWatch.reset();
    _statsTimer.reset();
    detach();
}

// Lets go of the old body's filter and views first. The new overlays start hidden and without the
// current state, so show() and followDelay() have to follow.
void PictureOverlays::attach(QWidget& body, std::vector<media::VideoView*> views) {
    detach();
    _body = &body;
    _views.assign(views.begin(), views.end());
    _layout = std::make_unique<Layout>(body);
    body.installEventFilter(this);
}

// Also works with nothing attached. The connection and the timers stay, so a body attached later
// in the call gets the next reading.
void PictureOverlays::detach() {
    if (_body)
        _body->removeEventFilter(this);
    _layout.reset();
    _views.clear();
    _body = nullptr;
}

// The overlays follow the body's size.
bool PictureOverlays::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends this event once the body has its new size, so place() reads the new values.
    if (watched == _body && event->type() == QEvent::Resize && _layout)
        _layout->place();
    return QObject::eventFilter(watched, event);
}

void PictureOverlays::show(const Look& look) {
    if (!_layout)
        return;
    // A view deleted before detach() leaves a null QPointer, which is passed over.
    for (auto& view : _views) {
        if (!view)
            continue;
        view->setMirror(look.mirrored);
        view->setRotation(look.rotation);
        view->setFrozenFrame(look.frozenFrame);
    }
    _layout->showFrozen(!look.frozenFrame.isNull());
    _layout->showLinkInterrupted(look.linkInterrupted);
    _layout->showStats(look.infoShown);
}

void PictureOverlays::showLinkInterrupted(bool interrupted) {
    if (_layout)
        _layout->showLinkInterrupted(interrupted);
}

void PictureOverlays::showNote(const QString& text, bool isError) {
    if (!_layout)
        return;
    _layout->showNote(text, isError);
    // Takes the place of an earlier note's timer, so the newest note gets its own full time.
    _noteTimer = _timers->startOneShot(kNoteDuration, [this] {
        if (_layout)
            _layout->hideNote();
    });
}

void PictureOverlays::setConnection(std::shared_ptr<media::RTCPeerConnection> connection) {
    _connection = connection;
}

// The badge follows the delay as it fills, four times a second, until it has filled.
void PictureOverlays::followDelay(std::chrono::milliseconds chosen) {
    _chosenDelay = chosen;
    _delayWatch.reset();
    const auto connection = _connection.lock();
    const media::PlaybackDelayState state =
        connection ? connection->playbackDelayState() : media::PlaybackDelayState{chosen, {}};
    // While detached the following continues, and a body attached meanwhile gets its badge at the
    // next look.
    if (_layout)
        _layout->showDelay(state);
    // The next look runs on a later turn: it replaces this timer, which must not go while its
    // own action runs.
    if (state.filling())
        _delayWatch = _timers->startOneShot(kDelayBadgeInterval, [this] {
            QMetaObject::invokeMethod(
                this, [this] { followDelay(_chosenDelay); }, Qt::QueuedConnection);
        });
}

// Controls the readings only; visibility comes from show(). Clearing keeps old figures from being
// shown until the first reading, one interval later.
void PictureOverlays::pollStats(bool shown) {
    _statsShown = shown;
    if (auto* overlay = statsOverlay())
        overlay->clear();
    _scheduleStats();
}

void PictureOverlays::stop() {
    _connection.reset();
    _delayWatch.reset();
    _statsTimer.reset();
    // Without this, a reading still under way would schedule another when it finishes.
    _statsShown = false;
}

// A reading schedules its successor only when it is done, so a slow one stretches the chain: if
// getStats() takes 300 ms, readings start about 1.3 s apart.
void PictureOverlays::_scheduleStats() {
    _statsTimer.reset();
    if (_statsShown)
        _statsTimer = _timers->startOneShot(kStatsInterval, [this] {
            // Queued because the reading ends in _scheduleStats(), which drops this timer. Qt
            // discards the queued call if this object is destroyed first.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    diagnostics::startWithoutWaiting(_refreshStats(),
                                                     QStringLiteral("PictureOverlays.refreshStats"));
                },
                Qt::QueuedConnection);
        });
}

QCoro::Task<> PictureOverlays::_refreshStats() {
    // Lives in the coroutine's frame, so it can still be read once this object is gone.
    const std::weak_ptr<bool> alive = _alive;
    if (auto connection = _connection.lock()) {
        std::optional<media::RTCReceivedVideoStats> stats;
        try {
            stats = co_await connection->getStats();
        } catch (const media::MediaError&) {
            // The connection has just closed: the next reading finds the next one.
        }
        // Has to precede any use of a member: destroying this object during the wait releases
        // _alive.
        if (alive.expired())
            co_return;
        // The overlay may have been switched off, or the body detached, during the wait; the
        // reading is then dropped.
        if (stats && _statsShown && _layout) {
            _layout->statsOverlay()->showStats(*stats);
            // New figures can change the width, so the overlay is placed again to keep its right
            // margin.
            _layout->showStats(true);
        }
    }
    // Also reached without a connection or after a failed reading, so the chain finds a later
    // connection.
    _scheduleStats();
}

QLabel* PictureOverlays::frozenBadge() const {
    return _layout ? _layout->frozenBadge() : nullptr;
}

QLabel* PictureOverlays::linkBadge() const {
    return _layout ? _layout->linkBadge() : nullptr;
}

QLabel* PictureOverlays::note() const {
    return _layout ? _layout->note() : nullptr;
}

DelayBadge* PictureOverlays::delayBadge() const {
    return _layout ? _layout->delayBadge() : nullptr;
}

StatsOverlay* PictureOverlays::statsOverlay() const {
    return _layout ? _layout->statsOverlay() : nullptr;
}
