/*
 * Media engine without devices or network, whose outcomes the tests steer. An asynchronous
 * operation records its call and then awaits the engine's settle(), which suspends it for an
 * event-loop turn and, if its name is held, until release(). The fake failure flags are read after
 * that wait, so a test can still set them while the operation is under way. Tracks, streams,
 * connections and renderers call back into the engine, which therefore has to outlive their use.
 */
#include "fakes/fake_media_engine.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <utility>

namespace fakes {

// ---- Tracks, streams, channels ----------------------------------------------------------------

FakeMediaStreamTrack::FakeMediaStreamTrack(FakeMediaEngine& engine, QString id, QString kind)
    : _engine(engine), _id(std::move(id)), _kind(std::move(kind)) {}

// Records the call even if the value stays the same, so disabling a track twice leaves two
// "enabled=false" entries.
void FakeMediaStreamTrack::setEnabled(bool enabled) {
    _engine.record(QStringLiteral("%1.enabled=%2").arg(_id, enabled ? "true" : "false"));
    _enabled = enabled;
}

QCoro::Task<> FakeMediaStreamTrack::stop() {
    _engine.record(_id + QStringLiteral(".stop"));
    // Set before the wait: the track counts as stopped once stop() has been called, even while the
    // operation is held.
    _stopped = true;
    co_await _engine.settle(QStringLiteral("stop"));
}

FakeMediaStream::FakeMediaStream(FakeMediaEngine& engine, QString id, bool withAudio, bool withVideo)
    : _engine(engine), _id(std::move(id)) {
    // Track ids derive from the stream's id, so the tracks of "stream1" appear in the call log as
    // "stream1.audio" and "stream1.video".
    if (withAudio)
        _audio.push_back(
            std::make_shared<FakeMediaStreamTrack>(engine, _id + QStringLiteral(".audio"), "audio"));
    if (withVideo)
        _video.push_back(
            std::make_shared<FakeMediaStreamTrack>(engine, _id + QStringLiteral(".video"), "video"));
}

// Marks only the stream. Its tracks stay as they are, so a test can tell whether the engine under
// test stopped them itself.
QCoro::Task<> FakeMediaStream::dispose() {
    _engine.record(_id + QStringLiteral(".dispose"));
    _disposed = true;
    co_await _engine.settle(QStringLiteral("dispose"));
}

FakeDataChannel::FakeDataChannel(FakeMediaEngine& engine, QString label)
    : _engine(engine), _label(std::move(label)) {}

QCoro::Task<> FakeDataChannel::close() {
    _engine.record(_label + QStringLiteral(".close"));
    _closed = true;
    co_await _engine.settle(QStringLiteral("closeDataChannel"));
}

// ---- Peer connection --------------------------------------------------------------------------

FakePeerConnection::FakePeerConnection(FakeMediaEngine& engine, QString name, media::Json configuration,
                                       media::Json constraints)
    : name(std::move(name)), configuration(std::move(configuration)), constraints(std::move(constraints)),
      _engine(engine) {}

QCoro::Task<> FakePeerConnection::addStream(std::shared_ptr<media::MediaStream> stream) {
    _engine.record(QStringLiteral("%1.addStream %2").arg(name, stream->id()));
    // Remembers whether the hook was already in place at the moment of the call, because a look at
    // the hook later could not show the order of the two steps.
    onaddstreamSetAtAddStream = static_cast<bool>(onaddstream);
    addedStreams.push_back(stream);
    co_await _engine.settle(QStringLiteral("addStream"));
}

// The constraints are kept even if the offer then fails. The text carries the connection's name,
// for example "v=0 fake offer of pc1", so a test can tell whose offer was sent.
QCoro::Task<media::RTCSessionDescription> FakePeerConnection::createOffer(const media::Json& constraints) {
    _engine.record(name + QStringLiteral(".createOffer"));
    offerConstraints.push_back(constraints);
    co_await _engine.settle(QStringLiteral("createOffer"));
    if (failCreateOffer)
        throw media::MediaError("fake createOffer failure");
    co_return media::RTCSessionDescription{QStringLiteral("v=0 fake offer of ") + name,
                                           QStringLiteral("offer")};
}

// Same order as createOffer, with a flag and a constraints list of its own, so that either step
// can fail alone.
QCoro::Task<media::RTCSessionDescription> FakePeerConnection::createAnswer(const media::Json& constraints) {
    _engine.record(name + QStringLiteral(".createAnswer"));
    answerConstraints.push_back(constraints);
    co_await _engine.settle(QStringLiteral("createAnswer"));
    if (failCreateAnswer)
        throw media::MediaError("fake createAnswer failure");
    co_return media::RTCSessionDescription{QStringLiteral("v=0 fake answer of ") + name,
                                           QStringLiteral("answer")};
}

QCoro::Task<> FakePeerConnection::setLocalDescription(media::RTCSessionDescription description) {
    _engine.record(QStringLiteral("%1.setLocalDescription %2").arg(name, description.type.value_or("null")));
    co_await _engine.settle(QStringLiteral("setLocalDescription"));
    // Assigned only after the wait: while the operation is held the log already shows the call,
    // but localDescription is still the old one. The parameter is taken by value and so survives
    // the suspension.
    localDescription = std::move(description);
}

QCoro::Task<> FakePeerConnection::setRemoteDescription(media::RTCSessionDescription description) {
    _engine.record(QStringLiteral("%1.setRemoteDescription %2").arg(name, description.type.value_or("null")));
    co_await _engine.settle(QStringLiteral("setRemoteDescription"));
    remoteDescription = std::move(description);
}

QCoro::Task<> FakePeerConnection::addIceCandidate(media::RTCIceCandidate candidate) {
    _engine.record(QStringLiteral("%1.addIceCandidate %2").arg(name, candidate.candidate.value_or("null")));
    // Kept in the order of the calls and before the wait, so a held operation does not change the
    // order.
    addedCandidates.push_back(candidate);
    co_await _engine.settle(QStringLiteral("addIceCandidate"));
}

QCoro::Task<> FakePeerConnection::close() {
    _engine.record(name + QStringLiteral(".close"));
    // Takes effect at once, but leaves the hooks set: the emit functions can still deliver late
    // events from a closed connection.
    closed = true;
    co_await _engine.settle(QStringLiteral("closePeerConnection"));
}

QCoro::Task<media::RTCReceivedVideoStats> FakePeerConnection::getStats() {
    _engine.record(name + QStringLiteral(".getStats"));
    co_await _engine.settle(QStringLiteral("getStats"));
    // Checked after the wait, so a connection that is closed while the request is under way fails
    // it too.
    if (failGetStats || closed)
        throw media::MediaError("no statistics");
    co_return stats;
}

void FakePeerConnection::setPlaybackDelay(std::chrono::milliseconds delay) {
    _engine.record(QStringLiteral("%1.setPlaybackDelay %2").arg(name).arg(delay.count()));
    playbackDelay = delay;
}

media::PlaybackDelayState FakePeerConnection::playbackDelayState() const {
    // Without a buffered value set by the test, the buffer counts as having reached the target: a
    // delay of 200 ms gives 200 and 200, and with 50 ms buffered it gives 200 and 50.
    return {playbackDelay, playbackBuffered.value_or(playbackDelay)};
}

// Like the other emit functions, this runs the hook inside the call and does nothing if none is
// set.
void FakePeerConnection::emitIceCandidate(const media::RTCIceCandidate& candidate) {
    if (onicecandidate)
        onicecandidate(candidate);
}

void FakePeerConnection::emitAddStream(std::shared_ptr<media::MediaStream> stream) {
    if (onaddstream)
        onaddstream(std::move(stream));
}

void FakePeerConnection::emitRemoveStream(std::shared_ptr<media::MediaStream> stream) {
    if (onremovestream)
        onremovestream(std::move(stream));
}

void FakePeerConnection::emitIceConnectionState(media::RTCIceConnectionState state) {
    if (oniceconnectionstatechange)
        oniceconnectionstatechange(state);
}

void FakePeerConnection::emitDataChannel(std::shared_ptr<media::RTCDataChannel> channel) {
    if (ondatachannel)
        ondatachannel(std::move(channel));
}

// ---- Renderer ---------------------------------------------------------------------------------

FakeVideoRenderer::FakeVideoRenderer(FakeMediaEngine& engine, QString name)
    : name(std::move(name)), _engine(engine) {}

QCoro::Task<> FakeVideoRenderer::initialize() {
    _engine.record(name + QStringLiteral(".initialize"));
    if (_initialized || _disposed)
        throw media::MediaError("renderer initialized twice or after dispose");
    // The renderer may be destroyed while this is suspended. The QPointer is then null, and the
    // write to the dead object is skipped.
    QPointer<FakeVideoRenderer> self = this;
    co_await _engine.settle(QStringLiteral("initialize"));
    if (self)
        _initialized = true;
}

void FakeVideoRenderer::setSrcObject(std::shared_ptr<media::MediaStream> stream) {
    _engine.record(
        QStringLiteral("%1.setSrcObject %2").arg(name, stream ? stream->id() : QStringLiteral("null")));
    // Throws on a wrong order of calls, so misuse by the view shows up in the tests. The call is
    // recorded first and thus stays in the log.
    if (!_initialized || _disposed)
        throw media::MediaError("renderer source set before initialize or after dispose");
    _source = std::move(stream);
    // Only clearing the source drops the picture, and sizeChanged is emitted only if there was
    // one. A switch to another stream keeps the last frame until the next is delivered.
    if (!_source && !_frame.isNull()) {
        _frame = QImage();
        emit sizeChanged();
    }
}

QCoro::Task<> FakeVideoRenderer::dispose() {
    _engine.record(name + QStringLiteral(".dispose"));
    if (_disposed)
        throw media::MediaError("renderer disposed twice");
    // All state is changed before the wait and no member is touched after it, so the renderer may
    // be destroyed while the operation is pending.
    _disposed = true;
    _source = nullptr;
    _frame = QImage();
    co_await _engine.settle(QStringLiteral("disposeRenderer"));
}

void FakeVideoRenderer::deliverFrame(const QImage& frame, int rotation) {
    // Compared with the previous frame before that is overwritten. A 640x480 frame at rotation 0
    // followed by one at rotation 90 counts as a change of size although the image size is equal.
    const bool resized = frame.size() != _frame.size() || rotation != _rotation;
    _frame = frame;
    _rotation = rotation;
    // Frame and rotation are already stored here, so slots of both signals read the new values,
    // and the size is announced before the frame.
    if (resized)
        emit sizeChanged();
    emit frameAvailable();
}

// ---- Engine -----------------------------------------------------------------------------------

FakeMediaEngine::FakeMediaEngine() = default;

// Operations still waiting when the engine goes are never resumed: their gate is gone.
FakeMediaEngine::~FakeMediaEngine() = default;

QCoro::Task<std::shared_ptr<media::MediaStream>>
FakeMediaEngine::getUserMedia(const media::Json& constraints) {
    record(QStringLiteral("getUserMedia"));
    userMediaConstraints.push_back(constraints);
    co_await settle(QStringLiteral("getUserMedia"));
    if (failCapture)
        throw media::MediaError("fake capture failure: no camera");
    // Only a successful capture takes a number: after a failed one, the next stream is still
    // "stream1".
    auto stream = std::make_shared<FakeMediaStream>(*this, QStringLiteral("stream%1").arg(++_streamCount));
    capturedStreams.push_back(stream);
    co_return stream;
}

QCoro::Task<std::shared_ptr<media::RTCPeerConnection>>
FakeMediaEngine::createPeerConnection(const media::Json& configuration, const media::Json& constraints) {
    // The number is taken before the wait, so unlike streams a failed attempt uses it up: if pc1
    // fails, the next connection is "pc2" but stands at index 0 of peerConnections.
    const QString name = QStringLiteral("pc%1").arg(++_peerConnectionCount);
    record(QStringLiteral("createPeerConnection ") + name);
    co_await settle(QStringLiteral("createPeerConnection"));
    if (failPeerConnection)
        throw media::MediaError("fake peer connection failure");
    // Both arguments are references read after the suspension, so the caller has to keep them
    // alive until the task is done.
    auto peerConnection = std::make_shared<FakePeerConnection>(*this, name, configuration, constraints);
    peerConnections.push_back(peerConnection);
    co_return peerConnection;
}

QCoro::Task<> FakeMediaEngine::switchCamera(std::shared_ptr<media::MediaStreamTrack> track) {
    record(QStringLiteral("switchCamera ") + track->id());
    // A wrong track is refused before the wait, whatever failSwitchCamera says.
    if (track->kind() != QLatin1String("video"))
        throw media::MediaError("switchCamera needs a video track");
    co_await settle(QStringLiteral("switchCamera"));
    if (failSwitchCamera)
        throw media::MediaError("fake switchCamera failure: one camera only");
}

std::unique_ptr<media::VideoRenderer> FakeMediaEngine::createVideoRenderer() {
    auto renderer =
        std::make_unique<FakeVideoRenderer>(*this, QStringLiteral("renderer%1").arg(++_rendererCount));
    // The caller owns the renderer; this list only lets the tests reach it.
    renderers << renderer.get();
    return renderer;
}

std::shared_ptr<FakeMediaStream> FakeMediaEngine::makeRemoteStream() {
    // Counted apart from captured streams, so "remote1" in a log cannot be mistaken for a local
    // stream.
    auto stream =
        std::make_shared<FakeMediaStream>(*this, QStringLiteral("remote%1").arg(++_remoteStreamCount));
    remoteStreams.push_back(stream);
    return stream;
}

std::shared_ptr<FakeDataChannel> FakeMediaEngine::makeDataChannel() {
    auto channel = std::make_shared<FakeDataChannel>(*this, QStringLiteral("dc%1").arg(++_dataChannelCount));
    dataChannels.push_back(channel);
    return channel;
}

// Also catches operations that have started but not yet finished their first turn, because
// settle() looks at the held names only after that turn.
void FakeMediaEngine::hold(const QString& operation) {
    _held.insert(operation);
}

void FakeMediaEngine::release(const QString& operation) {
    // The name is freed first, so operations that arrive from now on pass. The exchange empties
    // the list of parked handles, so that none can be resumed twice.
    _held.remove(operation);
    for (auto handle : std::exchange(_heldOperations[operation], {}))
        _resumeOnNextTurn(handle);
}

void FakeMediaEngine::_resumeOnNextTurn(std::coroutine_handle<> operation) {
    // The queued call resumes the operation from the event loop and not inside release() or
    // settle(). Qt discards calls still queued for an object that is destroyed.
    QMetaObject::invokeMethod(
        _loop.get(), [operation] { operation.resume(); }, Qt::QueuedConnection);
}

// Suspends an operation until a later event-loop turn, or, while its operation is held, until release().
struct FakeMediaEngine::NextTurn {
    FakeMediaEngine& engine;
    QString operation;
    // Decides where the suspended handle goes: into the list that release() empties, or straight
    // to the next turn.
    bool held;
    // Suspends in every case, so code that wrongly relies on an operation being complete at once
    // fails here as well.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        if (held)
            engine._heldOperations[operation].push_back(handle);
        else
            engine._resumeOnNextTurn(handle);
    }
    void await_resume() const noexcept {}
};

// A plain prefix match: "pc1" would also find the calls of pc10, while "pc1.addStream" would not.
QStringList FakeMediaEngine::callsStartingWith(const QString& prefix) const {
    QStringList matching;
    for (const QString& call : calls)
        if (call.startsWith(prefix))
            matching << call;
    return matching;
}

// The name is taken by value because it is read again after the suspensions. For one held
// operation _inFlight and _waiting are both 1 while it is parked, and both return to 0 when it has
// been released and resumed.
QCoro::Task<> FakeMediaEngine::settle(QString operation) {
    ++_inFlight;
    // Named awaiters: g++ 12 mishandles temporaries in co_await expressions.
    NextTurn nextTurn{*this, operation, false};
    co_await nextTurn;
    // Looked up after the first turn, so _waiting counts only operations that are really parked.
    if (_held.contains(operation)) {
        ++_waiting[operation];
        NextTurn release{*this, operation, true};
        co_await release;
        --_waiting[operation];
    }
    --_inFlight;
}

void FakeMediaEngine::finishPendingOperations() {
    // Iterates over a copy, since release() removes the name from _held.
    for (const QString& operation : QSet<QString>(_held))
        release(operation);
    // Limits the loop below to 5 seconds, so an operation that never completes cannot hang the
    // test run.
    QElapsedTimer clock;
    clock.start();
    // An operation that completes may start the next one (closing a peer connection, then its
    // data channel): run until none is left.
    while (_inFlight > 0 && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace fakes
