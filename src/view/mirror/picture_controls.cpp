/*
 * Holds the viewer's choices for the shown picture (mirroring, rotation, freeze, delay, info) and
 * pushes them to the overlays and the connection. An action that alters the picture changes a
 * field here, then hands over either the whole view state or the delay, so the overlays can be
 * refreshed from the fields at any time. Stored choices are loaded by readChoices, and attach
 * gives newly attached views the current state. Actions return false while no picture is shown or
 * a needed frame is missing, which tells the key dispatch that the key was not used.
 */
#include "view/mirror/picture_controls.h"

#include "models/choices/mirror_choices.h"
#include "models/choices/playback_delay_choice.h"
#include "platform/diagnostics/async_report.h"
#include "platform/diagnostics/log.h"
#include "view/mirror/snapshot_file.h"
#include "view/window/window_keys.h"

#include <QDateTime>
#include <QFileInfo>

// _overlays takes its timers from the member, because the `dependencies` parameter has already
// been moved from; _dependencies must therefore stay declared before _overlays.
PictureControls::PictureControls(media::VideoRenderer& renderer, Dependencies dependencies,
                                 std::function<bool()> showsPicture)
    : _renderer(renderer), _dependencies(std::move(dependencies)), _showsPicture(std::move(showsPicture)),
      _overlays(_dependencies.timers) {}

PictureControls::~PictureControls() {
    *_alive = false;
}

void PictureControls::readChoices() {
    const MirrorChoices choices = MirrorChoices::read(*_dependencies.preferences);
    _mirrored = choices.flip;
    _viewRotation = choices.rotation;
    // The delay is only remembered here; it takes effect in attach for the overlays and in
    // setPictureConnection for the connection.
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
    _overlays.attach(body, std::move(views));
    _applyViewState();
    _overlays.followDelay(_playbackDelay);
}

void PictureControls::detach() {
    _overlays.detach();
}

// The connection whose picture is shown is held back by the delay; a later one gets it too.
void PictureControls::setPictureConnection(std::shared_ptr<media::RTCPeerConnection> connection) {
    // Held weakly here, so this field does not keep the connection alive after its owner drops it.
    _pictureConnection = connection;
    _overlays.setConnection(connection);
    _applyPlaybackDelay();
}

// Drops what belongs to one call. Mirroring, rotation and delay stay, so the next connection gets
// the same delay.
void PictureControls::endCall() {
    _frozenFrame = QImage();
    _pictureConnection.reset();
    _overlays.stop();
    _infoShown = false;
    setLinkInterrupted(false);
}

void PictureControls::setLinkInterrupted(bool interrupted) {
    _linkInterrupted = interrupted;
    _overlays.showLinkInterrupted(interrupted);
}

bool PictureControls::flipPicture() {
    if (!_showsPicture())
        return false;
    _mirrored = !_mirrored;
    _applyViewState();
    // The preference is written without waiting, so the picture has already flipped whether or not
    // storing succeeds.
    diagnostics::startWithoutWaiting(MirrorChoices::storeFlip(*_dependencies.preferences, _mirrored),
                                     QStringLiteral("storeFlip"));
    return true;
}

bool PictureControls::rotatePicture() {
    if (!_showsPicture())
        return false;
    // A quarter turn that wraps: 270 + 90 = 360 gives 0.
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
        // Without a frame there is nothing to hold, so the picture stays live.
        if (frame.isNull())
            return false;
        _frozenFrame = std::move(frame);
        // The rotation is kept with the frame because the renderer's may change while the picture
        // is frozen.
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
    // Received rotation plus the viewer's own: 270 + 180 = 450, which `% 360` below turns into 90.
    const int rotation = (frozen() ? _frozenRotation : _renderer.rotation()) + _viewRotation;
    const QString folder =
        _dependencies.snapshotFolder.isEmpty() ? SnapshotFile::defaultFolder() : _dependencies.snapshotFolder;
    // A weak reference lets the callback notice that these controls are gone before it uses
    // `this`.
    const std::weak_ptr<bool> alive = _alive;
    SnapshotFile::saveInBackground(
        frame, rotation % 360, _mirrored, folder, QDateTime::currentDateTime(),
        [this, alive](const SnapshotFile::Result& result) {
            if (alive.expired())
                return;
            if (result.ok()) {
                diagnostics::logLine(QStringLiteral("Snapshot saved: %1").arg(result.path));
                _overlays.showNote(QStringLiteral("保存しました: %1").arg(QFileInfo(result.path).fileName()),
                                   false);
            } else {
                diagnostics::logLine(QStringLiteral("Snapshot not saved: %1").arg(result.error));
                _overlays.showNote(QStringLiteral("保存できませんでした: %1").arg(result.error), true);
            }
            emit snapshotFinished(result.path, result.error);
        });
    return true;
}

bool PictureControls::cycleDelay() {
    if (!_showsPicture())
        return false;
    // The step is chosen from the delay in use, in whole seconds, not from the stored preference,
    // which is not updated when keepsDelayChoice is off.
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
    // Polling is switched together with the display, so hiding the info also ends it.
    _overlays.pollStats(_infoShown);
    _applyViewState();
    return true;
}

void PictureControls::_applyPlaybackDelay() {
    // A connection that already has this delay is left alone; the overlays are told in either
    // case, even with no connection.
    if (auto connection = _pictureConnection.lock();
        connection && (_playbackDelay != connection->playbackDelayState().delay))
        connection->setPlaybackDelay(_playbackDelay);
    _overlays.followDelay(_playbackDelay);
}

void PictureControls::_applyViewState() {
    _overlays.show({.mirrored = _mirrored,
                    .rotation = _viewRotation,
                    .frozenFrame = _frozenFrame,
                    .linkInterrupted = _linkInterrupted,
                    .infoShown = _infoShown});
}
