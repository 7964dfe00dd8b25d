#include "view/mirror/picture_controls.h"

#include "models/choices/mirror_choices.h"
#include "models/choices/playback_delay_choice.h"
#include "platform/diagnostics/async_report.h"
#include "platform/diagnostics/log.h"
#include "platform/media/video_view.h"
#include "view/mirror/delay_badge.h"
#include "view/mirror/snapshot_file.h"
#include "view/mirror/stats_overlay.h"
#include "view/window/window_keys.h"

#include <QDateTime>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>

#include <algorithm>

// Over the picture, hidden until a control shows them: a row of badges at the top left (the
// picture's state), the info overlay at the top right and a note at the bottom. Children of the
// body, so they go with it.
class PictureControls::Overlays {
  public:
    explicit Overlays(QWidget& body) : _body(body) {
        // Read from across the room: large, with a plate behind the text.
        _badges = new QWidget(&body);
        auto* row = new QHBoxLayout(_badges);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        _frozenBadge = new QLabel(PictureControls::kFrozenBadgeText, _badges);
        _frozenBadge->setObjectName(QStringLiteral("frozenBadge"));
        _frozenBadge->setStyleSheet(
            QStringLiteral("QLabel { background: rgba(200, 30, 30, 0.85); color: white;"
                           " font-size: 22px; font-weight: 700; padding: 6px 14px;"
                           " border-radius: 6px; }"));
        _frozenBadge->hide();
        row->addWidget(_frozenBadge);
        _linkBadge = new QLabel(PictureControls::kLinkBadgeText, _badges);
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
        for (auto* badge : _badges->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            any = any || !badge->isHidden();
        _badges->setVisible(any);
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

    void place() {
        constexpr int kMargin = 16;
        const int width = _body.width();
        const int height = _body.height();
        _badges->adjustSize();
        _badges->move(kMargin, kMargin);
        _badges->raise();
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

PictureControls::PictureControls(media::VideoRenderer& renderer, Dependencies dependencies,
                                 std::function<bool()> showsPicture)
    : _renderer(renderer), _dependencies(std::move(dependencies)), _showsPicture(std::move(showsPicture)) {}

PictureControls::~PictureControls() {
    *_alive = false;
    _noteTimer.reset();
    _delayWatch.reset();
    _statsTimer.reset();
    detach();
}

void PictureControls::readChoices() {
    const MirrorChoices choices = MirrorChoices::read(*_dependencies.preferences);
    _mirrored = choices.flip;
    _viewRotation = choices.rotation;
    _playbackDelay = PlaybackDelayChoice::asDelay(PlaybackDelayChoice::read(*_dependencies.preferences));
    _applyViewState();
}

// The window's key dispatch asks these while they are there; a screen that is not the page shown
// lets the key pass.
void PictureControls::installKeys(QWidget& screen) {
    using ui::WindowAction;
    auto& keys = ui::WindowKeys::forWindow(screen);
    keys.addHandler(WindowAction::Flip, this, [this] { return flipPicture(); });
    keys.addHandler(WindowAction::Rotate, this, [this] { return rotatePicture(); });
    keys.addHandler(WindowAction::Freeze, this, [this] { return toggleFreeze(); });
    keys.addHandler(WindowAction::Snapshot, this, [this] { return saveSnapshot(); });
    keys.addHandler(WindowAction::CycleDelay, this, [this] { return cycleDelay(); });
    keys.addHandler(WindowAction::ToggleInfo, this, [this] { return toggleInfo(); });
}

void PictureControls::attach(QWidget& body, std::vector<media::VideoView*> views) {
    detach();
    _body = &body;
    _views.assign(views.begin(), views.end());
    _overlays = std::make_unique<Overlays>(body);
    body.installEventFilter(this);
    _applyViewState();
    _watchPlaybackDelay();
}

void PictureControls::detach() {
    if (_body)
        _body->removeEventFilter(this);
    _overlays.reset();
    _views.clear();
    _body = nullptr;
}

// The overlays follow the body's size.
bool PictureControls::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _body && event->type() == QEvent::Resize && _overlays)
        _overlays->place();
    return QObject::eventFilter(watched, event);
}

// The connection whose picture is shown is held back by the delay; a later one gets it too.
void PictureControls::setPictureConnection(std::shared_ptr<media::RTCPeerConnection> connection) {
    _pictureConnection = connection;
    _applyPlaybackDelay();
}

void PictureControls::endCall() {
    _frozenFrame = QImage();
    _pictureConnection.reset();
    _delayWatch.reset();
    _statsTimer.reset();
    _infoShown = false;
    setLinkInterrupted(false);
}

void PictureControls::setLinkInterrupted(bool interrupted) {
    _linkInterrupted = interrupted;
    if (_overlays)
        _overlays->showLinkInterrupted(interrupted);
}

bool PictureControls::flipPicture() {
    if (!_showsPicture())
        return false;
    _mirrored = !_mirrored;
    _applyViewState();
    diagnostics::startWithoutWaiting(MirrorChoices::storeFlip(*_dependencies.preferences, _mirrored),
                                     QStringLiteral("storeFlip"));
    return true;
}

bool PictureControls::rotatePicture() {
    if (!_showsPicture())
        return false;
    _viewRotation = (_viewRotation + 90) % 360;
    _applyViewState();
    diagnostics::startWithoutWaiting(MirrorChoices::storeRotation(*_dependencies.preferences, _viewRotation),
                                     QStringLiteral("storeRotation"));
    return true;
}

// The call and its timers go on; only what is painted stops.
bool PictureControls::toggleFreeze() {
    if (!_showsPicture())
        return false;
    if (frozen()) {
        _frozenFrame = QImage();
    } else {
        QImage frame = _renderer.snapshotFrame();
        if (frame.isNull())
            return false;
        _frozenFrame = std::move(frame);
        _frozenRotation = _renderer.rotation();
    }
    _applyViewState();
    return true;
}

// What is shown, turned and mirrored as shown, at the size it was received; written on a worker
// thread so the picture keeps moving meanwhile.
bool PictureControls::saveSnapshot() {
    if (!_showsPicture())
        return false;
    const QImage frame = frozen() ? _frozenFrame : _renderer.snapshotFrame();
    if (frame.isNull())
        return false;
    const int rotation = (frozen() ? _frozenRotation : _renderer.rotation()) + _viewRotation;
    const QString folder =
        _dependencies.snapshotFolder.isEmpty() ? SnapshotFile::defaultFolder() : _dependencies.snapshotFolder;
    const std::weak_ptr<bool> alive = _alive;
    SnapshotFile::saveInBackground(
        frame, rotation % 360, _mirrored, folder, QDateTime::currentDateTime(),
        [this, alive](const SnapshotFile::Result& result) {
            if (alive.expired())
                return;
            if (result.ok()) {
                diagnostics::logLine(QStringLiteral("Snapshot saved: %1").arg(result.path));
                _showNote(QStringLiteral("保存しました: %1").arg(QFileInfo(result.path).fileName()), false);
            } else {
                diagnostics::logLine(QStringLiteral("Snapshot not saved: %1").arg(result.error));
                _showNote(QStringLiteral("保存できませんでした: %1").arg(result.error), true);
            }
            emit snapshotFinished(result.path, result.error);
        });
    return true;
}

bool PictureControls::cycleDelay() {
    if (!_showsPicture())
        return false;
    const auto seconds = int(std::chrono::duration_cast<std::chrono::seconds>(_playbackDelay).count());
    const int next = PlaybackDelayChoice::nextKeyStep(seconds);
    _playbackDelay = PlaybackDelayChoice::asDelay(next);
    if (_dependencies.keepsDelayChoice)
        diagnostics::startWithoutWaiting(PlaybackDelayChoice::store(*_dependencies.preferences, next),
                                         QStringLiteral("storePlaybackDelay"));
    _applyPlaybackDelay();
    return true;
}

bool PictureControls::toggleInfo() {
    if (!_showsPicture())
        return false;
    _infoShown = !_infoShown;
    if (auto* overlay = statsOverlay())
        overlay->clear();
    _applyViewState();
    _scheduleStats();
    return true;
}

void PictureControls::_applyPlaybackDelay() {
    if (auto connection = _pictureConnection.lock();
        connection && (_playbackDelay != connection->playbackDelayState().delay))
        connection->setPlaybackDelay(_playbackDelay);
    _watchPlaybackDelay();
}

// The badge follows the delay as it fills, four times a second, until it has filled.
void PictureControls::_watchPlaybackDelay() {
    _delayWatch.reset();
    const auto connection = _pictureConnection.lock();
    const media::PlaybackDelayState state =
        connection ? connection->playbackDelayState() : media::PlaybackDelayState{_playbackDelay, {}};
    if (_overlays)
        _overlays->showDelay(state);
    // The next look runs on a later turn: it replaces this timer, which must not go while its
    // own action runs.
    if (state.filling())
        _delayWatch = _dependencies.timers->startOneShot(kDelayBadgeInterval, [this] {
            QMetaObject::invokeMethod(
                this, [this] { _watchPlaybackDelay(); }, Qt::QueuedConnection);
        });
}

void PictureControls::_scheduleStats() {
    _statsTimer.reset();
    if (_infoShown)
        _statsTimer = _dependencies.timers->startOneShot(kStatsInterval, [this] {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    diagnostics::startWithoutWaiting(_refreshStats(),
                                                     QStringLiteral("PictureControls.refreshStats"));
                },
                Qt::QueuedConnection);
        });
}

QCoro::Task<> PictureControls::_refreshStats() {
    const std::weak_ptr<bool> alive = _alive;
    if (auto connection = _pictureConnection.lock()) {
        std::optional<media::RTCReceivedVideoStats> stats;
        try {
            stats = co_await connection->getStats();
        } catch (const media::MediaError&) {
            // The connection has just closed: the next reading finds the next one.
        }
        if (alive.expired())
            co_return;
        if (stats && _infoShown) {
            if (auto* overlay = statsOverlay())
                overlay->showStats(*stats);
            _applyViewState();
        }
    }
    _scheduleStats();
}

void PictureControls::_applyViewState() {
    if (!_overlays)
        return;
    for (auto& view : _views) {
        if (!view)
            continue;
        view->setMirror(_mirrored);
        view->setRotation(_viewRotation);
        view->setFrozenFrame(_frozenFrame);
    }
    _overlays->showFrozen(frozen());
    _overlays->showLinkInterrupted(_linkInterrupted);
    _overlays->showStats(_infoShown);
}

void PictureControls::_showNote(const QString& text, bool isError) {
    if (!_overlays)
        return;
    _overlays->showNote(text, isError);
    _noteTimer = _dependencies.timers->startOneShot(kNoteDuration, [this] {
        if (_overlays)
            _overlays->hideNote();
    });
}

QLabel* PictureControls::frozenBadge() const {
    return _overlays ? _overlays->frozenBadge() : nullptr;
}

QLabel* PictureControls::linkBadge() const {
    return _overlays ? _overlays->linkBadge() : nullptr;
}

QLabel* PictureControls::note() const {
    return _overlays ? _overlays->note() : nullptr;
}

DelayBadge* PictureControls::delayBadge() const {
    return _overlays ? _overlays->delayBadge() : nullptr;
}

StatsOverlay* PictureControls::statsOverlay() const {
    return _overlays ? _overlays->statsOverlay() : nullptr;
}
