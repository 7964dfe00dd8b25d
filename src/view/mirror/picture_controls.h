#pragma once
// How the call screen shows the phone's picture, as the window's keys (WindowKeys) change it: turned
// and mirrored (stored choices), frozen while the call goes on, saved as a PNG, held back by the
// delayed mirror (stored) and read out by the info overlay. Until one is used the picture looks as
// received. This is the picture's state and its storage; PictureOverlays draws it.
//
// The call screen attaches it to each in-call body it builds: its overlays then drive that body's
// views and lie over them. The delay and the statistics belong to the connection whose picture is
// shown, which the call screen passes on as streams come and go.

#include "platform/media/media_engine.h"
#include "platform/prefs/preference_store.h"
#include "view/mirror/picture_overlays.h"
#include "view/window/screen_timers.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QWidget;

namespace media {
class VideoView;
}

class PictureControls : public QObject {
    Q_OBJECT
  public:
    struct Dependencies {
        std::shared_ptr<ScreenTimers> timers;
        // Where the stored choices are kept.
        std::shared_ptr<prefs::PreferenceStore> preferences;
        // Where snapshots go (the user's Pictures folder when empty).
        QString snapshotFolder;
        // Whether the delay key stores its step for later calls; unattended, it changes only the
        // call on screen, and the next person gets the delay chosen on the settings screen.
        bool keepsDelayChoice = true;
    };

    // `renderer` paints the phone's picture and outlives this object; `showsPicture` says whether
    // the keys may act now (the in-call body is the page shown).
    PictureControls(media::VideoRenderer& renderer, Dependencies dependencies,
                    std::function<bool()> showsPicture);
    ~PictureControls() override;

    // Reads the stored choices.
    void readChoices();
    // Plugs the picture keys into the window that holds `screen`, for as long as this object lives.
    void installKeys(QWidget& screen);

    // Shows the picture in `views` and lays the overlays over `body`, until the next attach or
    // detach.
    void attach(QWidget& body, std::vector<media::VideoView*> views);
    void detach();

    // The connection of the picture shown now, or none: the delay and the statistics are its.
    void setPictureConnection(std::shared_ptr<media::RTCPeerConnection> connection);
    // The call ended: nothing frozen, no overlay, no connection, no link badge.
    void endCall();
    // The call's link dropped out (the last picture stays, marked as not live) or came back.
    void setLinkInterrupted(bool interrupted);
    bool linkInterrupted() const { return _linkInterrupted; }

    // How the picture is shown. Mirror and rotation are the stored choices.
    bool mirrored() const { return _mirrored; }
    int viewRotation() const { return _viewRotation; }
    bool frozen() const { return !_frozenFrame.isNull(); }
    // The delayed mirror (stored choice; 0 = off); the info overlay.
    std::chrono::milliseconds playbackDelay() const { return _playbackDelay; }
    bool infoShown() const { return _infoShown; }
    // What lies over the attached body: badges, note, info overlay.
    PictureOverlays& overlays() { return _overlays; }
    const PictureOverlays& overlays() const { return _overlays; }

    // The picture controls, as the keys run them. Each answers whether it acted: only while the
    // in-call body is the page shown (freeze and snapshot also need a received frame).
    bool flipPicture();
    bool rotatePicture();
    bool toggleFreeze();
    bool saveSnapshot();
    // D: off, 3, 5, 10, 20 s, stored unless told otherwise. I: the info overlay, refreshed every second.
    bool cycleDelay();
    bool toggleInfo();

  signals:
    // A snapshot was written to `path`, or not, for `error`.
    void snapshotFinished(const QString& path, const QString& error);

  private:
    void _applyViewState();
    void _applyPlaybackDelay();

    media::VideoRenderer& _renderer;
    Dependencies _dependencies;
    std::function<bool()> _showsPicture;

    bool _mirrored = false;
    int _viewRotation = 0;
    // The picture shown while frozen (full received size) and the renderer's rotation then.
    QImage _frozenFrame;
    int _frozenRotation = 0;
    std::chrono::milliseconds _playbackDelay{0};
    std::weak_ptr<media::RTCPeerConnection> _pictureConnection;
    bool _infoShown = false;
    bool _linkInterrupted = false;

    PictureOverlays _overlays;
    // Tells a snapshot that outlives this object to stop.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
