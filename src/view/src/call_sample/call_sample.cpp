#include "view/src/call_sample/call_sample.h"

#include "models/logic/invitee_choice.h"
#include "view/src/call_sample/invitation_order.h"

#include "platform/diagnostics/async_report.h"
#include "platform/diagnostics/log.h"
#include "platform/diagnostics/printable.h"
#include "platform/media/video_view.h"
#include "view/mirror/picture_controls.h"
#include "view/server_launch/browser_pairing_panel.h"
#include "view/server_launch/parent_widget.h"
#include "view/src/call_sample/signaling.h"
#include "view/window/app_shutdown.h"
#include "view/window/navigator.h"

#include <QCoro/QCoroTimer>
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
// the body. Every layout of it (also a resize) mutes the microphone again.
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
    }
    std::vector<media::VideoView*> views() const { return {_views[0], _views[1]}; }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        _screen._muteMic();
        for (auto* view : _views)
            view->setGeometry(rect());
    }

  private:
    CallSample& _screen;
    media::VideoView* _views[2] = {nullptr, nullptr};
};

QColor CallSample::inCallBackground() {
    return QColor(0, 0, 0, int(std::lround(0.54 * 255)));
}

CallSample::CallSample(QString host, media::MediaEngine& mediaEngine, Dependencies dependencies,
                       QWidget* parent)
    : CallScreenPage(parent), _host(std::move(host)), _mediaEngine(mediaEngine),
      _dependencies(std::move(dependencies)) {
    if (!_dependencies.timers)
        _dependencies.timers = std::make_shared<QtScreenTimers>();
    if (!_dependencies.preferences)
        _dependencies.preferences = prefs::PreferenceStore::openNow();
    if (!_dependencies.endedCalls)
        _dependencies.endedCalls = EndedCalls::shared();
    _localStreamRenderer = _mediaEngine.createVideoRenderer();
    _remoteStreamRenderer = _mediaEngine.createVideoRenderer();
    _pictureControls = std::make_unique<PictureControls>(
        *_remoteStreamRenderer,
        PictureControls::Dependencies{_dependencies.timers, _dependencies.preferences,
                                      _dependencies.snapshotFolder,
                                      /*keepsDelayChoice=*/!_dependencies.unattended},
        [this] { return _showsPicture(); });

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
    _lateClientTimers.clear();
    _pictureControls.reset();
    _cameraSwitchTimer.reset();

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
        _signalingEngine->onLinkInterrupted = nullptr;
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
    _pictureControls->installKeys(*this);
    diagnostics::startWithoutWaiting(initRenderers(), QStringLiteral("CallSample.initRenderers"));
    _connect();
    // Unattended, the screen mostly waits longer than the display time: each call gets its own.
    if (!_dependencies.unattended)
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

    _pictureControls->readChoices();
}

bool CallSample::_showsPicture() const {
    return _bodyIsInCall && !_leaving && isVisible();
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
        if (_pairingPanel)
            _signalingEngine->setPairingSecret(_pairingPanel->browserPairing()->pairingSecret());
        diagnostics::startWithoutWaiting(_signalingEngine->connect(), QStringLiteral("Signaling.connect"));
    }
    _installCallbacks();
}

// The engine belongs to the screen and loses its callbacks at disposal, so `this` is safe in them.
void CallSample::_installCallbacks() {
    auto& engine = *_signalingEngine;
    engine.onConnectionState = [this](SignalingState state) {
        // The camera restarts after the first report and after each real reconnection, not after
        // every failed attempt while the server is away (each restart stops the picture we send).
        const bool firstReport = !std::exchange(_connectionReported, true);
        if (firstReport || state == SignalingState::ConnectionOpen)
            _cameraSwitchTimer =
                _dependencies.timers->startOneShot(kSwitchCameraDelay, [this] { _switchCamera(); });
        if (state == SignalingState::ConnectionClosed) {
            // The next registration lists everybody anew; each may be invited once again.
            _forgetInvitations();
            _scheduleReconnect();
        }
    };
    engine.onCallState = [this](const SessionPtr& session, CallState state) { _onCallState(session, state); };
    engine.onPeerList = [this](const Json& event) { _onPeerList(event); };
    engine.onLocalStream = [this](const Signaling::StreamPtr& stream) {
        _bindRenderer(*_localStreamRenderer, stream);
    };
    engine.onRemoteStreamAdded = [this](const SessionPtr& session, const Signaling::StreamPtr& stream) {
        _bindRenderer(*_remoteStreamRenderer, stream);
        _pictureControls->setPictureConnection(session ? session->peerConnection : nullptr);
    };
    engine.onRemoteStreamRemoved = [this](const SessionPtr&, const Signaling::StreamPtr&) {
        _bindRenderer(*_remoteStreamRenderer, nullptr);
        _pictureControls->setPictureConnection(nullptr);
    };
    // The last picture stays through a drop-out, marked as not live.
    engine.onLinkInterrupted = [this](const SessionPtr& session, bool interrupted) {
        if (session == _currentSession)
            _pictureControls->setLinkInterrupted(interrupted);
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
    // Only a server that lists us has really taken us back: one that accepts and then drops the
    // client keeps the back-off growing.
    _reconnectDelay = kFirstReconnectDelay;
    const Json self = event.is_object() && event.contains("self") ? event.at("self") : Json();
    _ownId = self.is_string() ? std::optional(QString::fromStdString(self.get<std::string>())) : std::nullopt;
    const Json peers = event.is_object() && event.contains("peers") ? event.at("peers") : Json();
    _peerList = peers.is_array() ? pairedFirst(peers) : Json::array();
    _watchLateClients();
    _rebuild();
}

// Each client listed after the own entry gets its time to call the screen before it is invited.
void CallSample::_watchLateClients() {
    bool ownEntrySeen = false;
    for (const Json& peer : _peerList) {
        const Json id = peer.is_object() && peer.contains("id") ? peer.at("id") : Json();
        if (!id.is_string())
            continue;
        const QString clientId = QString::fromStdString(id.get<std::string>());
        if (clientId == _ownId) {
            ownEntrySeen = true;
            continue;
        }
        if (!ownEntrySeen || _lateClientTimers.contains(clientId))
            continue;
        _lateClientTimers[clientId] =
            _dependencies.timers->startOneShot(kLateClientInviteDelay, [this, clientId] {
                _lateClientsDue.insert(clientId);
                // On the next turn: the rebuild may invite, which must not run inside this timer.
                QMetaObject::invokeMethod(
                    this, [this] { _rebuild(); }, Qt::QueuedConnection);
            });
    }
}

void CallSample::_forgetInvitations() {
    _invitedPeers.clear();
    _lateClientsDue.clear();
    _lateClientTimers.clear();
}

// Nobody while a call is under way or being set up.
std::optional<QString> CallSample::_chooseInvitee() {
    if (!_signalingEngine || _callActive || _answerPending || _currentSession || _leaving)
        return std::nullopt;
    // A client whose own offer is still being set up is calling already: inviting it too would make
    // two calls with one phone, and the phone keeps only one of them.
    return InviteeChoice::choose(_peerList, _ownId, [this](const QString& clientId, bool cameLater) {
        return !_invitedPeers.contains(clientId) && !_dependencies.endedCalls->endedRecently(clientId) &&
               !_signalingEngine->hasCallWith(clientId) && (!cameLater || _lateClientsDue.contains(clientId));
    });
}

void CallSample::_onCallState(const SessionPtr& session, CallState state) {
    // While a call is shown and its media flows, another peer's session neither replaces its picture nor
    // ends it: on a shared network anyone could offer or say goodbye. A call whose peer is gone without a
    // word (its connection no longer flowing) still gives way to the next phone.
    const bool mediaFlows =
        _currentSession && (_currentSession->iceConnectionState == media::RTCIceConnectionState::Connected ||
                            _currentSession->iceConnectionState == media::RTCIceConnectionState::Completed);
    if (_callActive && mediaFlows && session && session != _currentSession) {
        diagnostics::logLine(QStringLiteral("ignored %1 from %2: a call with %3 is shown")
                                 .arg(state == CallState::CallStateBye
                                          ? QStringLiteral("the end of a session")
                                          : QStringLiteral("a call"),
                                      diagnostics::printable(session->peerId),
                                      diagnostics::printable(_currentSession->peerId)));
        // Once its offer has been taken in, the engine closes that session again and tells its peer.
        if (state == CallState::CallStateRinging && _signalingEngine)
            _signalingEngine->bye(session->sessionId);
        return;
    }
    switch (state) {
    case CallState::CallStateNew:
        _currentSession = session;
        _rebuild();
        break;
    case CallState::CallStateRinging:
        _accept();
        _callActive = true;
        _startCallHangUpTimer();
        _rebuild();
        break;
    case CallState::CallStateInvite:
        _answerPending = true;
        break;
    case CallState::CallStateConnected:
        _answerPending = false;
        _callActive = true;
        _startCallHangUpTimer();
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
        // Turned down (or left unanswered): no call was shown, so the screen stays and may invite
        // the next client.
        if (!_callActive) {
            _bindRenderer(*_localStreamRenderer, nullptr);
            _bindRenderer(*_remoteStreamRenderer, nullptr);
            _currentSession = nullptr;
            _rebuild();
            return;
        }
    }
    _bindRenderer(*_localStreamRenderer, nullptr);
    _bindRenderer(*_remoteStreamRenderer, nullptr);
    _pictureControls->endCall();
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

QWidget* CallSample::_buildRow(const Json& peer, const std::optional<QString>& invitee) {
    const Json id = peer.is_object() && peer.contains("id") ? peer.at("id") : Json();
    const std::optional<QString> peerId =
        id.is_string() ? std::optional(QString::fromStdString(id.get<std::string>())) : std::nullopt;
    const bool invite = peerId && peerId == invitee && !_invitedPeers.contains(*peerId);
    // Noted before inviting: an engine that completes at once reports the new session, and the
    // rebuild that follows builds rows again.
    if (invite)
        _invitedPeers.insert(*peerId);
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
    // That phone usually stays where it is, its page open: the next person comes first.
    _dependencies.endedCalls->remember(_currentSession->peerId);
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

// A call has started: nobody is invited while it lasts, and the screen leaves when it ends.
void CallSample::_startCallHangUpTimer() {
    _lateClientTimers.clear();
    if (_dependencies.unattended && !_hangUpTimer)
        _startHangUpTimer();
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
        const std::optional<QString> invitee = _chooseInvitee();
        for (const auto& peer : _peerList)
            rows->addWidget(_buildRow(peer, invitee));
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
    if (_bodyIsInCall)
        _pictureControls->attach(*_body, static_cast<InCallBody*>(_body)->views());
    else
        _pictureControls->detach();
    emit inCallBodyChanged(_bodyIsInCall);
}

QWidget* CallSample::_buildIdleBody() {
    auto* body = new QWidget(this);
    auto* column = new QVBoxLayout(body);
    column->addStretch(1);
    _pairingPanel = new ParentWidget(_dependencies.networkInfo, body);
    // The server takes a phone browser that presents this panel's secret as paired.
    if (_signalingEngine)
        _signalingEngine->setPairingSecret(_pairingPanel->browserPairing()->pairingSecret());
    column->addWidget(_pairingPanel, 0, Qt::AlignHCenter);

    _peerListWidget = new QWidget(body);
    auto* rows = new QVBoxLayout(_peerListWidget);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    const std::optional<QString> invitee = _chooseInvitee();
    for (const auto& peer : _peerList)
        rows->addWidget(_buildRow(peer, invitee));
    column->addWidget(_peerListWidget);
    column->addStretch(1);
    return body;
}

QWidget* CallSample::_buildInCallBody() {
    return new InCallBody(*this, _remoteStreamRenderer.get());
}
