#include "view/src/call_sample/call_sample.h"

#include "platform/diagnostics/async_report.h"
#include "platform/diagnostics/log.h"
#include "platform/media/video_view.h"
#include "view/mirror/delay_badge.h"
#include "view/mirror/mirror_keys.h"
#include "view/mirror/snapshot_file.h"
#include "view/mirror/stats_overlay.h"
#include "view/server_launch/parent_widget.h"
#include "view/setting_menu/mirror_choices.h"
#include "view/setting_menu/playback_delay_choice.h"
#include "view/src/call_sample/signaling.h"
#include "view/ui/app_shutdown.h"
#include "view/ui/navigator.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <cmath>

namespace {

const QString kSeparator = QString(36, QChar(0x25A0));

// The renderers and the engine outlive the screen until they have been released.
QCoro::Task<> disposeRenderers(std::unique_ptr<media::VideoRenderer> local,
                               std::unique_ptr<media::VideoRenderer> remote) {
    co_await local->dispose();
    co_await remote->dispose();
}

QCoro::Task<> closeEngine(std::unique_ptr<Signaling> engine) {
    co_await engine->close();
}

} // namespace

// The in-call body: two identical views of the remote renderer, one over the other, each filling
// the body. Every layout of it (also a resize) mutes the microphone again. Above the views, hidden
// until a control shows them: a row of badges at the top left (the picture's state) and a note at
// the bottom.
class CallSample::InCallBody : public QWidget {
  public:
    InCallBody(CallSample& screen, media::VideoRenderer* renderer) : QWidget(&screen), _screen(screen) {
        for (auto*& view : _views) {
            view = new media::VideoView(this);
            view->setRenderer(renderer);
            view->setBackgroundColor(CallSample::inCallBackground());
            view->setMirror(false);
            view->setFilterQuality(media::VideoView::FilterQuality::Low);
        }
        // The lower view lies exactly under the upper one: the picture is painted once, by the
        // upper view, over both darkened backgrounds.
        _views[0]->setPaintsPicture(false);
        // Read from across the room: large, with a plate behind the text.
        _badges = new QWidget(this);
        auto* row = new QHBoxLayout(_badges);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        _frozenBadge = new QLabel(CallSample::kFrozenBadgeText, _badges);
        _frozenBadge->setObjectName(QStringLiteral("frozenBadge"));
        _frozenBadge->setStyleSheet(
            QStringLiteral("QLabel { background: rgba(200, 30, 30, 0.85); color: white;"
                           " font-size: 22px; font-weight: 700; padding: 6px 14px;"
                           " border-radius: 6px; }"));
        _frozenBadge->hide();
        row->addWidget(_frozenBadge);
        _delayBadge = new DelayBadge(_badges);
        row->addWidget(_delayBadge);
        _badges->hide();
        _statsOverlay = new StatsOverlay(this);

        _note = new QLabel(this);
        _note->setObjectName(QStringLiteral("pictureNote"));
        _note->setAlignment(Qt::AlignCenter);
        _note->hide();
    }
    std::vector<media::VideoView*> views() const { return {_views[0], _views[1]}; }
    QLabel* frozenBadge() const { return _frozenBadge; }
    DelayBadge* delayBadge() const { return _delayBadge; }
    StatsOverlay* statsOverlay() const { return _statsOverlay; }
    QLabel* note() const { return _note; }

    void showFrozen(bool frozen) {
        _frozenBadge->setVisible(frozen);
        updateBadges();
    }
    void showDelay(const media::PlaybackDelayState& state) {
        _delayBadge->showState(state);
        updateBadges();
    }
    void showStats(bool shown) {
        _statsOverlay->setVisible(shown);
        _placeOverlays();
    }
    void updateBadges() {
        // The row shows while any badge in it does.
        bool any = false;
        for (auto* badge : _badges->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            any = any || !badge->isHidden();
        _badges->setVisible(any);
        _placeOverlays();
    }
    void showNote(const QString& text, bool isError) {
        _note->setText(text);
        _note->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; font-size: 18px;"
                                            " padding: 8px 16px; border-radius: 6px; }")
                                 .arg(isError ? QStringLiteral("rgba(200, 30, 30, 0.9)")
                                              : QStringLiteral("rgba(0, 0, 0, 0.75)")));
        _note->show();
        _placeOverlays();
    }
    void hideNote() { _note->hide(); }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        _screen._muteMic();
        for (auto* view : _views)
            view->setGeometry(rect());
        _placeOverlays();
    }

  private:
    void _placeOverlays() {
        constexpr int kMargin = 16;
        _badges->adjustSize();
        _badges->move(kMargin, kMargin);
        _badges->raise();
        _note->setMaximumWidth(std::max(0, width() - 2 * kMargin));
        _note->adjustSize();
        _note->move((width() - _note->width()) / 2, height() - _note->height() - kMargin);
        _note->raise();
        _statsOverlay->adjustSize();
        _statsOverlay->move(width() - _statsOverlay->width() - kMargin, kMargin);
        _statsOverlay->raise();
    }

    CallSample& _screen;
    media::VideoView* _views[2] = {nullptr, nullptr};
    QWidget* _badges = nullptr;
    QLabel* _frozenBadge = nullptr;
    DelayBadge* _delayBadge = nullptr;
    StatsOverlay* _statsOverlay = nullptr;
    QLabel* _note = nullptr;
};

QColor CallSample::inCallBackground() {
    return QColor(0, 0, 0, int(std::lround(0.54 * 255)));
}

CallSample::CallSample(QString host, media::MediaEngine& mediaEngine, Dependencies dependencies,
                       QWidget* parent)
    : QWidget(parent), _host(std::move(host)), _mediaEngine(mediaEngine),
      _dependencies(std::move(dependencies)) {
    if (!_dependencies.timers)
        _dependencies.timers = std::make_shared<QtCallSampleTimers>();
    if (!_dependencies.preferences)
        _dependencies.preferences = prefs::PreferenceStore::openNow();
    _localStreamRenderer = _mediaEngine.createVideoRenderer();
    _remoteStreamRenderer = _mediaEngine.createVideoRenderer();

    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    _rebuild();
}

CallSample::~CallSample() {
    *_alive = false;
    ui::AppShutdown::instance().removeStep(this);
    window::WindowEvents::instance().removeListener(this);
    window::AppLifecycle::instance().removeObserver(this);

    // Nothing the screen started may reach it any more.
    _hangUpTimerStart.reset();
    _hangUpTimer.reset();
    _backgroundTimer.reset();
    _reconnectTimer.reset();
    _noteTimer.reset();
    _delayWatch.reset();
    _statsTimer.reset();
    _cameraSwitchTimers.clear();

    // The views go before the renderers they paint.
    delete _body;
    _body = nullptr;
    diagnostics::startWithoutWaiting(
        disposeRenderers(std::move(_localStreamRenderer), std::move(_remoteStreamRenderer)),
        QStringLiteral("CallSample.disposeRenderers"));
    if (_signalingEngine) {
        _signalingEngine->onConnectionState = nullptr;
        _signalingEngine->onCallState = nullptr;
        _signalingEngine->onPeerList = nullptr;
        _signalingEngine->onLocalStream = nullptr;
        _signalingEngine->onRemoteStreamAdded = nullptr;
        _signalingEngine->onRemoteStreamRemoved = nullptr;
        diagnostics::startWithoutWaiting(closeEngine(std::move(_signalingEngine)),
                                         QStringLiteral("Signaling.close"));
    }
}

void CallSample::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!_started) {
        _started = true;
        _start();
    }
}

void CallSample::_start() {
    window::WindowEvents::instance().addListener(this);
    window::AppLifecycle::instance().addObserver(this);
    // Closing the window while this screen is shown says goodbye to the peer first.
    ui::AppShutdown::instance().addStep(this, [this] { return _endProcess(); });
    _initializePrefs();
    _installKeys();
    diagnostics::startWithoutWaiting(initRenderers(), QStringLiteral("CallSample.initRenderers"));
    _connect();
    _hangUpTimerStart =
        _dependencies.timers->startOneShot(std::chrono::milliseconds(0), [this] { _startHangUpTimer(); });
}

void CallSample::_initializePrefs() {
    // Read as the settings screen reads them, so that both show the same; a value of another type
    // leaves both at their defaults there too.
    DisconnectTimes times;
    try {
        times = DisconnectTimes::read(*_dependencies.preferences);
    } catch (...) {
        diagnostics::reportUnhandledAsyncError(QStringLiteral("_initializePrefs"), std::current_exception());
    }
    _timerDurationInSeconds = times.videoCallInSeconds();
    _timerBackgroundInSeconds = times.backgroundInSeconds();
    diagnostics::logLine(kSeparator);
    diagnostics::logLine(QStringLiteral("_timerDurationInSeconds=%1").arg(_timerDurationInSeconds));
    diagnostics::logLine(QStringLiteral("_timerBackgroundInSeconds=%1").arg(_timerBackgroundInSeconds));
    diagnostics::logLine(kSeparator);

    const MirrorChoices choices = MirrorChoices::read(*_dependencies.preferences);
    _mirrored = choices.flip;
    _viewRotation = choices.rotation;
    _playbackDelay = PlaybackDelayChoice::asDelay(PlaybackDelayChoice::read(*_dependencies.preferences));
    _applyViewState();
}

// The window's key dispatch asks this screen while it is there; a screen that is not the page
// shown (or that has gone) lets the key pass.
void CallSample::_installKeys() {
    using mirror::MirrorAction;
    auto& keys = mirror::MirrorKeys::forWindow(*this);
    keys.addHandler(MirrorAction::Flip, this, [this] { return flipPicture(); });
    keys.addHandler(MirrorAction::Rotate, this, [this] { return rotatePicture(); });
    keys.addHandler(MirrorAction::Freeze, this, [this] { return toggleFreeze(); });
    keys.addHandler(MirrorAction::Snapshot, this, [this] { return saveSnapshot(); });
    keys.addHandler(MirrorAction::CycleDelay, this, [this] { return cycleDelay(); });
    keys.addHandler(MirrorAction::ToggleInfo, this, [this] { return toggleInfo(); });
}

bool CallSample::_showsPicture() const {
    return _bodyIsInCall && !_leaving && isVisible();
}

bool CallSample::flipPicture() {
    if (!_showsPicture())
        return false;
    _mirrored = !_mirrored;
    _applyViewState();
    diagnostics::startWithoutWaiting(MirrorChoices::storeFlip(*_dependencies.preferences, _mirrored),
                                     QStringLiteral("storeFlip"));
    return true;
}

bool CallSample::rotatePicture() {
    if (!_showsPicture())
        return false;
    _viewRotation = (_viewRotation + 90) % 360;
    _applyViewState();
    diagnostics::startWithoutWaiting(MirrorChoices::storeRotation(*_dependencies.preferences, _viewRotation),
                                     QStringLiteral("storeRotation"));
    return true;
}

// The call and its timers go on; only what is painted stops.
bool CallSample::toggleFreeze() {
    if (!_showsPicture())
        return false;
    if (frozen()) {
        _frozenFrame = QImage();
    } else {
        QImage frame = _remoteStreamRenderer->snapshotFrame();
        if (frame.isNull())
            return false;
        _frozenFrame = std::move(frame);
        _frozenRotation = _remoteStreamRenderer->rotation();
    }
    _applyViewState();
    return true;
}

// What is shown, turned and mirrored as shown, at the size it was received; written on a worker
// thread so the picture keeps moving meanwhile.
bool CallSample::saveSnapshot() {
    if (!_showsPicture())
        return false;
    const QImage frame = frozen() ? _frozenFrame : _remoteStreamRenderer->snapshotFrame();
    if (frame.isNull())
        return false;
    const int rotation = (frozen() ? _frozenRotation : _remoteStreamRenderer->rotation()) + _viewRotation;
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

bool CallSample::cycleDelay() {
    if (!_showsPicture())
        return false;
    const auto seconds = int(std::chrono::duration_cast<std::chrono::seconds>(_playbackDelay).count());
    const int next = PlaybackDelayChoice::nextKeyStep(seconds);
    _playbackDelay = PlaybackDelayChoice::asDelay(next);
    diagnostics::startWithoutWaiting(PlaybackDelayChoice::store(*_dependencies.preferences, next),
                                     QStringLiteral("storePlaybackDelay"));
    _applyPlaybackDelay();
    return true;
}

bool CallSample::toggleInfo() {
    if (!_showsPicture())
        return false;
    _infoShown = !_infoShown;
    if (auto* overlay = statsOverlay())
        overlay->clear();
    _applyViewState();
    _scheduleStats();
    return true;
}

// The connection whose picture is shown is held back by the delay; a later one gets it too.
void CallSample::_applyPlaybackDelay() {
    if (auto connection = _pictureConnection.lock();
        connection && (_playbackDelay != connection->playbackDelayState().delay))
        connection->setPlaybackDelay(_playbackDelay);
    _watchPlaybackDelay();
}

// The badge follows the delay as it fills, four times a second, until it has filled.
void CallSample::_watchPlaybackDelay() {
    _delayWatch.reset();
    const auto connection = _pictureConnection.lock();
    const media::PlaybackDelayState state =
        connection ? connection->playbackDelayState() : media::PlaybackDelayState{_playbackDelay, {}};
    if (_bodyIsInCall && _body)
        static_cast<InCallBody*>(_body)->showDelay(state);
    // The next look runs on a later turn: it replaces this timer, which must not go while its
    // own action runs.
    if (state.filling())
        _delayWatch = _dependencies.timers->startOneShot(kDelayBadgeInterval, [this] {
            QMetaObject::invokeMethod(
                this, [this] { _watchPlaybackDelay(); }, Qt::QueuedConnection);
        });
}

void CallSample::_scheduleStats() {
    _statsTimer.reset();
    if (_infoShown)
        _statsTimer = _dependencies.timers->startOneShot(kStatsInterval, [this] {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    diagnostics::startWithoutWaiting(_refreshStats(),
                                                     QStringLiteral("CallSample.refreshStats"));
                },
                Qt::QueuedConnection);
        });
}

QCoro::Task<> CallSample::_refreshStats() {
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

DelayBadge* CallSample::delayBadge() const {
    return _bodyIsInCall && _body ? static_cast<InCallBody*>(_body)->delayBadge() : nullptr;
}

StatsOverlay* CallSample::statsOverlay() const {
    return _bodyIsInCall && _body ? static_cast<InCallBody*>(_body)->statsOverlay() : nullptr;
}

void CallSample::_applyViewState() {
    if (!_bodyIsInCall || !_body)
        return;
    auto* body = static_cast<InCallBody*>(_body);
    for (auto* view : body->views()) {
        view->setMirror(_mirrored);
        view->setRotation(_viewRotation);
        view->setFrozenFrame(_frozenFrame);
    }
    body->showFrozen(frozen());
    body->showStats(_infoShown);
}

void CallSample::_showNote(const QString& text, bool isError) {
    if (!_bodyIsInCall || !_body)
        return;
    static_cast<InCallBody*>(_body)->showNote(text, isError);
    _noteTimer = _dependencies.timers->startOneShot(kNoteDuration, [this] {
        if (_bodyIsInCall && _body)
            static_cast<InCallBody*>(_body)->hideNote();
    });
}

QLabel* CallSample::frozenBadge() const {
    return _bodyIsInCall && _body ? static_cast<InCallBody*>(_body)->frozenBadge() : nullptr;
}

QLabel* CallSample::note() const {
    return _bodyIsInCall && _body ? static_cast<InCallBody*>(_body)->note() : nullptr;
}

QCoro::Task<> CallSample::initRenderers() {
    const std::weak_ptr<bool> alive = _alive;
    co_await _localStreamRenderer->initialize();
    if (alive.expired())
        co_return;
    _localRendererReady = true;
    if (_pendingLocalStream)
        _bindRenderer(*_localStreamRenderer, std::exchange(_pendingLocalStream, nullptr));
    co_await _remoteStreamRenderer->initialize();
    if (alive.expired())
        co_return;
    _remoteRendererReady = true;
    if (_pendingRemoteStream)
        _bindRenderer(*_remoteStreamRenderer, std::exchange(_pendingRemoteStream, nullptr));
}

void CallSample::_connect() {
    if (!_signalingEngine) {
        _signalingEngine = std::make_unique<Signaling>(_host, _mediaEngine);
        diagnostics::startWithoutWaiting(_signalingEngine->connect(), QStringLiteral("Signaling.connect"));
    }
    _installCallbacks();
}

// The engine belongs to the screen and loses its callbacks at disposal, so `this` is safe in them.
void CallSample::_installCallbacks() {
    auto& engine = *_signalingEngine;
    engine.onConnectionState = [this](SignalingState state) {
        _cameraSwitchTimers.push_back(
            _dependencies.timers->startOneShot(kSwitchCameraDelay, [this] { _switchCamera(); }));
        if (state == SignalingState::ConnectionClosed)
            _scheduleReconnect();
        else
            _reconnectDelay = kFirstReconnectDelay;
    };
    engine.onCallState = [this](const SessionPtr& session, CallState state) { _onCallState(session, state); };
    engine.onPeerList = [this](const Json& event) { _onPeerList(event); };
    engine.onLocalStream = [this](const Signaling::StreamPtr& stream) {
        _bindRenderer(*_localStreamRenderer, stream);
    };
    engine.onRemoteStreamAdded = [this](const SessionPtr& session, const Signaling::StreamPtr& stream) {
        _bindRenderer(*_remoteStreamRenderer, stream);
        _pictureConnection = session ? session->peerConnection : nullptr;
        _applyPlaybackDelay();
    };
    engine.onRemoteStreamRemoved = [this](const SessionPtr&, const Signaling::StreamPtr&) {
        _bindRenderer(*_remoteStreamRenderer, nullptr);
        _pictureConnection.reset();
        _watchPlaybackDelay();
    };
}

// The server went away (it is started again when it ends): connect again until it answers, so the
// next phone can pair without anyone at the PC. A call whose media still flows stays meanwhile.
void CallSample::_scheduleReconnect() {
    if (_reconnectDue)
        return;
    _reconnectDue = true;
    const std::chrono::milliseconds delay = _reconnectDelay;
    _reconnectDelay = std::min(_reconnectDelay * 2, kLastReconnectDelay);
    diagnostics::logLine(
        QStringLiteral("Signaling closed; connecting again in %1 s").arg(double(delay.count()) / 1000.0));
    _reconnectTimer = _dependencies.timers->startOneShot(delay, [this] {
        _reconnectDue = false;
        // On the next turn: a failure that is reported at once schedules the next attempt, and
        // that replaces this timer, which must not happen while its own action runs.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (_signalingEngine)
                    diagnostics::startWithoutWaiting(_signalingEngine->connect(),
                                                     QStringLiteral("Signaling.connect"));
            },
            Qt::QueuedConnection);
    });
}

void CallSample::_onPeerList(const Json& event) {
    const Json self = event.is_object() && event.contains("self") ? event.at("self") : Json();
    _ownId = self.is_string() ? std::optional(QString::fromStdString(self.get<std::string>())) : std::nullopt;
    const Json peers = event.is_object() && event.contains("peers") ? event.at("peers") : Json();
    _peerList = peers.is_array() ? peers : Json::array();
    _rebuild();
}

void CallSample::_onCallState(const SessionPtr& session, CallState state) {
    switch (state) {
    case CallState::CallStateNew:
        _currentSession = session;
        _rebuild();
        break;
    case CallState::CallStateRinging:
        _accept();
        _callActive = true;
        _rebuild();
        break;
    case CallState::CallStateInvite:
        _answerPending = true;
        break;
    case CallState::CallStateConnected:
        _answerPending = false;
        _callActive = true;
        _rebuild();
        break;
    case CallState::CallStateBye:
        _endCall();
        break;
    }
}

// Reset, then leave. Reached once: by the engine's CallStateBye, or by the screen's own hang-up,
// which the peer need not answer.
void CallSample::_endCall() {
    if (_leaving)
        return;
    if (_answerPending) {
        diagnostics::logLine(QStringLiteral("peer reject"));
        _answerPending = false;
    }
    _bindRenderer(*_localStreamRenderer, nullptr);
    _bindRenderer(*_remoteStreamRenderer, nullptr);
    _frozenFrame = QImage();
    _pictureConnection.reset();
    _delayWatch.reset();
    _statsTimer.reset();
    _infoShown = false;
    _callActive = false;
    _currentSession = nullptr;
    _rebuild();
    _leave();
    diagnostics::logLine(QStringLiteral("Android以外"));
}

// A source set before the renderer has finished initialising waits for it.
void CallSample::_bindRenderer(media::VideoRenderer& renderer, std::shared_ptr<media::MediaStream> stream) {
    const bool local = &renderer == _localStreamRenderer.get();
    if (!(local ? _localRendererReady : _remoteRendererReady)) {
        (local ? _pendingLocalStream : _pendingRemoteStream) = std::move(stream);
        return;
    }
    try {
        renderer.setSrcObject(std::move(stream));
    } catch (...) {
        diagnostics::reportUnhandledAsyncError(QStringLiteral("CallSample.setSrcObject"),
                                               std::current_exception());
    }
}

void CallSample::_leave() {
    if (_leaving)
        return;
    _leaving = true;
    emit leaveRequested();
    if (auto* navigator = ui::Navigator::of(this))
        navigator->pop(this);
}

QWidget* CallSample::_buildRow(const Json& peer) {
    const Json id = peer.is_object() && peer.contains("id") ? peer.at("id") : Json();
    const std::optional<QString> peerId =
        id.is_string() ? std::optional(QString::fromStdString(id.get<std::string>())) : std::nullopt;
    const bool invite = peerId && peerId != _ownId && !_autoInviteDone;
    // Set before inviting: an engine that completes at once reports the new session, and the
    // rebuild that follows builds rows again.
    _autoInviteDone = true;
    if (invite)
        _invitePeer(*peerId);
    else
        diagnostics::logLine(QStringLiteral("pass")); // an id that is not text is nobody to call

    auto* row = new QWidget;
    row->setFixedHeight(kRowHeight); // an invisible divider: empty space only
    return row;
}

void CallSample::_invitePeer(const QString& peerId) {
    if (_signalingEngine && peerId != _ownId)
        diagnostics::startWithoutWaiting(_signalingEngine->invite(peerId),
                                         QStringLiteral("Signaling.invite"));
}

void CallSample::_accept() {
    if (_currentSession && _signalingEngine)
        _signalingEngine->accept(_currentSession->sessionId);
}

// The peer is told, but the screen does not wait for an answer that may never come.
void CallSample::_hangUp() {
    if (!_currentSession || !_signalingEngine)
        return;
    _signalingEngine->bye(_currentSession->sessionId);
    _endCall();
}

void CallSample::_switchCamera() {
    if (_signalingEngine)
        _signalingEngine->switchCamera();
}

void CallSample::_muteMic() {
    ++_muteRequests;
    if (_signalingEngine)
        _signalingEngine->muteMic();
}

void CallSample::_startHangUpTimer() {
    _cancelHangUpTimer();
    const int delay = _timerDurationInSeconds + kHangUpMarginInSeconds;
    diagnostics::logLine(QStringLiteral("Timer will fire after %1 seconds").arg(delay));
    _hangUpTimer = _dependencies.timers->startOneShot(std::chrono::seconds(delay), [this] {
        if (!_callActive)
            return;
        diagnostics::logLine(QStringLiteral("Timer fired, hanging up the call"));
        _hangUp();
    });
}

void CallSample::_cancelHangUpTimer() {
    _hangUpTimer.reset();
}

void CallSample::_startBackgroundTimer() {
    _cancelBackgroundTimer();
    _backgroundTimer =
        _dependencies.timers->startOneShot(std::chrono::seconds(_timerBackgroundInSeconds), [this] {
            if (_callActive)
                _hangUp();
        });
}

void CallSample::_cancelBackgroundTimer() {
    _backgroundTimer.reset();
}

void CallSample::didChangeAppLifecycleState(window::AppLifecycleState state) {
    if (state == window::AppLifecycleState::Paused)
        _startBackgroundTimer();
    else if (state == window::AppLifecycleState::Resumed)
        _cancelBackgroundTimer();
}

void CallSample::onWindowMinimize() {
    diagnostics::logLine(QStringLiteral("Window minimized"));
    _cancelBackgroundTimer();
    _startBackgroundTimer();
}

// Runs when the window is closed while this screen is shown, before the process ends: the peer
// hears "bye", and the frame gets a short moment to leave.
QCoro::Task<> CallSample::_endProcess() {
    if (!_currentSession || !_signalingEngine)
        co_return;
    _signalingEngine->bye(_currentSession->sessionId);
    co_await QCoro::sleepFor(_dependencies.byeGraceOnClose);
}

std::vector<QWidget*> CallSample::peerRows() const {
    std::vector<QWidget*> rows;
    if (_bodyIsInCall || !_peerListWidget)
        return rows;
    for (auto* child : _peerListWidget->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        rows.push_back(child);
    return rows;
}

std::vector<media::VideoView*> CallSample::remoteViews() const {
    if (!_bodyIsInCall || !_body)
        return {};
    return static_cast<InCallBody*>(_body)->views();
}

// A rebuild asked for while one is under way (an engine callback made while a row is built)
// runs right after it, so rows are never built twice into the same list.
void CallSample::_rebuild() {
    if (_rebuilding) {
        _rebuildAgain = true;
        return;
    }
    _rebuilding = true;
    do {
        _rebuildAgain = false;
        _rebuildOnce();
    } while (_rebuildAgain);
    _rebuilding = false;
}

void CallSample::_rebuildOnce() {
    if (_callActive) {
        _muteMic();
        if (_bodyIsInCall)
            return;
    } else if (_body && !_bodyIsInCall) {
        // Same idle body, same pairing panel: only the peer rows are built again.
        auto* rows = static_cast<QVBoxLayout*>(_peerListWidget->layout());
        while (auto* item = rows->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const auto& peer : _peerList)
            rows->addWidget(_buildRow(peer));
        return;
    }

    if (_body) {
        _body->hide();
        _body->deleteLater();
    }
    _peerListWidget = nullptr;
    _body = _callActive ? _buildInCallBody() : _buildIdleBody();
    _bodyIsInCall = _callActive;
    _layout->addWidget(_body);
    _applyViewState();
    if (_bodyIsInCall)
        _watchPlaybackDelay();
    emit inCallBodyChanged(_bodyIsInCall);
}

QWidget* CallSample::_buildIdleBody() {
    auto* body = new QWidget(this);
    auto* column = new QVBoxLayout(body);
    column->addStretch(1);
    _pairingPanel = new ParentWidget(_dependencies.networkInfo, body);
    column->addWidget(_pairingPanel, 0, Qt::AlignHCenter);

    _peerListWidget = new QWidget(body);
    auto* rows = new QVBoxLayout(_peerListWidget);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (const auto& peer : _peerList)
        rows->addWidget(_buildRow(peer));
    column->addWidget(_peerListWidget);
    column->addStretch(1);
    return body;
}

QWidget* CallSample::_buildInCallBody() {
    return new InCallBody(*this, _remoteStreamRenderer.get());
}
