#pragma once
// The call screen: shown while the PC is ready to mirror a phone. It owns one signaling engine per
// opening, invites the first peer the server lists (unless that first row is itself), accepts every
// incoming call at once, shows the phone's picture during a call, and ends calls on its two timers
// (display time since the screen opened, grace time after minimise/pause). It leaves itself when a
// call ends.
//
// Idle body: the pairing panel above an invisible peer list whose rows drive the invitation.
// In-call body: two stacked views of the remote renderer over black at 54 % each; PictureControls
// shows the picture in them as the window's keys change it.

#include "models/choices/disconnect_times.h"
#include "models/logic/ended_calls.h"
#include "platform/media/media_engine.h"
#include "platform/net/network_info.h"
#include "platform/prefs/preference_store.h"
#include "platform/window/app_lifecycle.h"
#include "platform/window/window_events.h"
#include "view/server_launch/parent_widget.h"
#include "view/src/call_sample/session.h"
#include "view/src/call_sample/signaling_state.h"
#include "view/window/call_screen_page.h"
#include "view/window/screen_timers.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class PictureControls;
class Signaling;
class QVBoxLayout;

namespace media {
class VideoView;
}

// What the call screen uses besides the media engine; each has a working default.
struct CallSampleDependencies {
    // Time for the screen's timers (QTimer by default).
    std::shared_ptr<ScreenTimers> timers{};
    // Where the settings screen keeps the two durations (the user's preference store by default).
    std::shared_ptr<prefs::PreferenceStore> preferences{};
    // Network answers for the pairing panel (the platform's by default).
    std::shared_ptr<net::NetworkInfo> networkInfo{};
    // How long the window-close shutdown gives the "bye" frame to leave.
    std::chrono::milliseconds byeGraceOnClose{300};
    // Where snapshots go (the user's Pictures folder when empty).
    QString snapshotFolder{};
    // The clients whose call a call screen ended itself lately (the application's by default).
    std::shared_ptr<EndedCalls> endedCalls{};
    // Unattended mode: the display time counts from the start of each call, and the delay key
    // changes only the current call.
    bool unattended = false;
};

class CallSample : public ui::CallScreenPage,
                   public window::WindowListener,
                   public window::LifecycleObserver {
    Q_OBJECT
  public:
    using Json = nlohmann::ordered_json;

    using Dependencies = CallSampleDependencies;

    // Added to the display time: the hang-up timer fires 300 + 7 seconds after the start.
    static constexpr int kHangUpMarginInSeconds = DisconnectTimes::kHangUpMarginSeconds;
    static constexpr std::chrono::milliseconds kSwitchCameraDelay{600};
    // Between attempts to connect again after the server went away: doubling up to the last.
    static constexpr std::chrono::milliseconds kFirstReconnectDelay{1000};
    static constexpr std::chrono::milliseconds kLastReconnectDelay{4000};
    // A client that registers after the screen calls it by itself; it is invited only if it has
    // not called within this time.
    static constexpr std::chrono::milliseconds kLateClientInviteDelay{3000};
    static constexpr int kRowHeight = 16;
    static inline const QString kTitle = QStringLiteral("デジタル姿見 カベロ");
    // Black at 54 % opacity behind each in-call view.
    static QColor inCallBackground();

    CallSample(QString host, media::MediaEngine& mediaEngine, Dependencies dependencies = {},
               QWidget* parent = nullptr);
    ~CallSample() override; // disposal

    // State, for the layout and for tests.
    bool callActive() const override { return _callActive; }
    bool answerPending() const { return _answerPending; }
    SessionPtr currentSession() const { return _currentSession; }
    const Json& peerList() const { return _peerList; }
    std::optional<QString> ownId() const { return _ownId; }
    int timerDurationInSeconds() const { return _timerDurationInSeconds; }
    int timerBackgroundInSeconds() const { return _timerBackgroundInSeconds; }
    bool hangUpTimerRunning() const { return bool(_hangUpTimer); }
    bool backgroundTimerRunning() const { return bool(_backgroundTimer); }
    bool reconnectDue() const { return _reconnectDue; }
    Signaling* signalingEngine() const { return _signalingEngine.get(); }
    media::VideoRenderer* localStreamRenderer() const { return _localStreamRenderer.get(); }
    media::VideoRenderer* remoteStreamRenderer() const { return _remoteStreamRenderer.get(); }
    // The pairing panel while the idle body is shown.
    ParentWidget* pairingPanel() const { return _pairingPanel; }
    // The peer rows of the idle body, in list order.
    std::vector<QWidget*> peerRows() const;
    // The two in-call views (lower, upper) while the in-call body is shown.
    std::vector<media::VideoView*> remoteViews() const;
    int muteRequests() const { return _muteRequests; }

    // How the picture is shown: mirror, rotation, freeze, snapshot, delay, info overlay.
    PictureControls* pictureControls() const { return _pictureControls.get(); }

    // window::WindowListener
    void onWindowMinimize() override;
    // window::LifecycleObserver
    void didChangeAppLifecycleState(window::AppLifecycleState state) override;

  signals:

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    class InCallBody;

    void _start();
    bool _showsPicture() const;
    void _initializePrefs();
    QCoro::Task<> initRenderers();
    void _connect();
    void _installCallbacks();
    void _scheduleReconnect();
    QWidget* _buildRow(const Json& peer, const std::optional<QString>& invitee);
    std::optional<QString> _chooseInvitee();
    void _watchLateClients();
    void _forgetInvitations();
    void _invitePeer(const QString& peerId);
    void _accept();
    void _hangUp();
    void _switchCamera();
    void _muteMic();
    void _startHangUpTimer();
    // A call has started: no more invitations; unattended, its own display time.
    void _startCallHangUpTimer();
    void _cancelHangUpTimer();
    void _startBackgroundTimer();
    void _cancelBackgroundTimer();
    QCoro::Task<> _endProcess();

    void _onCallState(const SessionPtr& session, CallState state);
    void _onPeerList(const Json& event);
    void _bindRenderer(media::VideoRenderer& renderer, std::shared_ptr<media::MediaStream> stream);
    void _endCall();
    void _leave();

    // Builds the body for the present state.
    void _rebuild();
    void _rebuildOnce();
    QWidget* _buildIdleBody();
    QWidget* _buildInCallBody();

    QString _host;
    media::MediaEngine& _mediaEngine;
    Dependencies _dependencies;

    std::unique_ptr<Signaling> _signalingEngine;
    Json _peerList = Json::array();
    std::optional<QString> _ownId;
    std::unique_ptr<media::VideoRenderer> _localStreamRenderer;
    std::unique_ptr<media::VideoRenderer> _remoteStreamRenderer;
    bool _callActive = false;
    SessionPtr _currentSession;
    bool _answerPending = false;
    int _timerDurationInSeconds = 0;
    int _timerBackgroundInSeconds = 0;
    std::unique_ptr<ScreenTimers::Timer> _backgroundTimer;
    std::unique_ptr<ScreenTimers::Timer> _hangUpTimer;
    // The zero-delay kick that starts the hang-up timer one event-loop turn after the start.
    std::unique_ptr<ScreenTimers::Timer> _hangUpTimerStart;
    // Invited by this screen since its last registration with the server: once per client.
    std::set<QString> _invitedPeers;
    // Clients that came after the screen and had their time to call it; the timers count it.
    std::set<QString> _lateClientsDue;
    std::map<QString, std::unique_ptr<ScreenTimers::Timer>> _lateClientTimers;

    bool _started = false;
    bool _leaving = false;
    // A stream that arrived before its renderer finished initialising; bound once it has.
    bool _localRendererReady = false;
    bool _remoteRendererReady = false;
    std::shared_ptr<media::MediaStream> _pendingLocalStream;
    std::shared_ptr<media::MediaStream> _pendingRemoteStream;
    // The camera restart due after a connection report (one at a time: a newer one replaces it).
    std::unique_ptr<ScreenTimers::Timer> _cameraSwitchTimer;
    bool _connectionReported = false;
    std::unique_ptr<ScreenTimers::Timer> _reconnectTimer;
    bool _reconnectDue = false;
    std::chrono::milliseconds _reconnectDelay = kFirstReconnectDelay;
    // Tells callbacks and coroutines that outlive the screen to stop.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    int _muteRequests = 0;

    std::unique_ptr<PictureControls> _pictureControls;

    QVBoxLayout* _layout = nullptr;
    QWidget* _body = nullptr;
    bool _bodyIsInCall = false;
    bool _rebuilding = false;
    bool _rebuildAgain = false;
    QPointer<ParentWidget> _pairingPanel;
    QWidget* _peerListWidget = nullptr;
};
