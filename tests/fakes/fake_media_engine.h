#pragma once
// A media engine for tests: it records every call, in order, as one line of text, completes every
// operation on a later turn of the event loop (as a real engine does), can be told to fail capture
// or peer connection creation, can hold an operation until the test releases it, and lets the test
// fire the peer connection hooks (candidate, stream added/removed, data channel) at will.
//
// Recorded lines (ids are numbered in creation order):
//   "getUserMedia"                 "createPeerConnection pc1"      "switchCamera stream1.video"
//   "pc1.addStream stream1"        "pc1.createOffer"               "pc1.createAnswer"
//   "pc1.setLocalDescription offer" "pc1.setRemoteDescription answer"
//   "pc1.addIceCandidate <line>"   "pc1.close"                     "dc1.close"
//   "pc1.getStats"                 "pc1.setPlaybackDelay 5000" (ms)
//   "stream1.audio.stop"           "stream1.video.stop"            "stream1.dispose"
//   "stream1.audio.enabled=false"  "renderer1.initialize"          "renderer1.setSrcObject remote1"
//   "renderer1.dispose"

#include "platform/media/media_engine.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

namespace fakes {

class FakeMediaEngine;

class FakeMediaStreamTrack : public media::MediaStreamTrack {
  public:
    FakeMediaStreamTrack(FakeMediaEngine& engine, QString id, QString kind);
    QString id() const override { return _id; }
    QString kind() const override { return _kind; }
    bool enabled() const override { return _enabled; }
    void setEnabled(bool enabled) override;
    QCoro::Task<> stop() override;
    bool stopped() const { return _stopped; }

  private:
    FakeMediaEngine& _engine;
    QString _id;
    QString _kind;
    bool _enabled = true;
    bool _stopped = false;
};

class FakeMediaStream : public media::MediaStream {
  public:
    // One audio and one video track ("<id>.audio", "<id>.video") unless told otherwise.
    FakeMediaStream(FakeMediaEngine& engine, QString id, bool withAudio = true, bool withVideo = true);
    QString id() const override { return _id; }
    std::vector<std::shared_ptr<media::MediaStreamTrack>> getAudioTracks() const override { return _audio; }
    std::vector<std::shared_ptr<media::MediaStreamTrack>> getVideoTracks() const override { return _video; }
    QCoro::Task<> dispose() override;
    bool disposed() const { return _disposed; }

  private:
    FakeMediaEngine& _engine;
    QString _id;
    std::vector<std::shared_ptr<media::MediaStreamTrack>> _audio;
    std::vector<std::shared_ptr<media::MediaStreamTrack>> _video;
    bool _disposed = false;
};

class FakeDataChannel : public media::RTCDataChannel {
  public:
    FakeDataChannel(FakeMediaEngine& engine, QString label);
    QString label() const override { return _label; }
    QCoro::Task<> close() override;
    bool closed() const { return _closed; }

  private:
    FakeMediaEngine& _engine;
    QString _label;
    bool _closed = false;
};

class FakePeerConnection : public media::RTCPeerConnection {
  public:
    FakePeerConnection(FakeMediaEngine& engine, QString name, media::Json configuration,
                       media::Json constraints);

    QCoro::Task<> addStream(std::shared_ptr<media::MediaStream> stream) override;
    QCoro::Task<media::RTCSessionDescription> createOffer(const media::Json& constraints) override;
    QCoro::Task<media::RTCSessionDescription> createAnswer(const media::Json& constraints) override;
    QCoro::Task<> setLocalDescription(media::RTCSessionDescription description) override;
    QCoro::Task<> setRemoteDescription(media::RTCSessionDescription description) override;
    QCoro::Task<> addIceCandidate(media::RTCIceCandidate candidate) override;
    QCoro::Task<> close() override;
    bool receivedMedia() const override { return mediaReceived; }
    // Gives `stats`; fails with MediaError while failGetStats is set.
    QCoro::Task<media::RTCReceivedVideoStats> getStats() override;
    void setPlaybackDelay(std::chrono::milliseconds delay) override;
    // The set delay, buffered in full unless the test sets `playbackBuffered`.
    media::PlaybackDelayState playbackDelayState() const override;

    // Fire a hook as the engine would; an unset hook is skipped.
    void emitIceCandidate(const media::RTCIceCandidate& candidate);
    void emitAddStream(std::shared_ptr<media::MediaStream> stream);
    void emitRemoveStream(std::shared_ptr<media::MediaStream> stream);
    void emitDataChannel(std::shared_ptr<media::RTCDataChannel> channel);
    void emitIceConnectionState(media::RTCIceConnectionState state);

    const QString name;
    const media::Json configuration;
    const media::Json constraints;
    std::vector<std::shared_ptr<media::MediaStream>> addedStreams;
    std::vector<media::RTCIceCandidate> addedCandidates;
    std::optional<media::RTCSessionDescription> localDescription;
    std::optional<media::RTCSessionDescription> remoteDescription;
    std::vector<media::Json> offerConstraints;
    std::vector<media::Json> answerConstraints;
    bool closed = false;
    // Whether onaddstream was already set when addStream was called.
    bool onaddstreamSetAtAddStream = false;
    media::RTCReceivedVideoStats stats;
    bool failGetStats = false;
    std::chrono::milliseconds playbackDelay{0};
    std::optional<std::chrono::milliseconds> playbackBuffered;
    // As a peer that sends: set false for one whose media never arrives.
    bool mediaReceived = true;
    bool failCreateOffer = false;
    bool failCreateAnswer = false;

  private:
    FakeMediaEngine& _engine;
};

// Starts with no source and size zero; initialize and dispose once; the test feeds frames.
class FakeVideoRenderer : public media::VideoRenderer {
    Q_OBJECT
  public:
    FakeVideoRenderer(FakeMediaEngine& engine, QString name);
    QCoro::Task<> initialize() override;
    void setSrcObject(std::shared_ptr<media::MediaStream> stream) override;
    std::shared_ptr<media::MediaStream> srcObject() const override { return _source; }
    QCoro::Task<> dispose() override;
    int videoWidth() const override { return _frame.width(); }
    int videoHeight() const override { return _frame.height(); }
    int rotation() const override { return _rotation; }
    QImage latestFrame() const override { return _frame; }
    QImage snapshotFrame() const override { return _frame.copy(); }

    // A frame arrives (emits sizeChanged when the size or rotation changes, then frameAvailable).
    void deliverFrame(const QImage& frame, int rotation = 0);

    const QString name;
    bool initialized() const { return _initialized; }
    bool disposed() const { return _disposed; }

  private:
    FakeMediaEngine& _engine;
    std::shared_ptr<media::MediaStream> _source;
    QImage _frame;
    int _rotation = 0;
    bool _initialized = false;
    bool _disposed = false;
};

class FakeMediaEngine : public media::MediaEngine {
  public:
    FakeMediaEngine();
    ~FakeMediaEngine() override;

    QCoro::Task<std::shared_ptr<media::MediaStream>> getUserMedia(const media::Json& constraints) override;
    QCoro::Task<std::shared_ptr<media::RTCPeerConnection>>
    createPeerConnection(const media::Json& configuration, const media::Json& constraints) override;
    QCoro::Task<> switchCamera(std::shared_ptr<media::MediaStreamTrack> track) override;
    std::unique_ptr<media::VideoRenderer> createVideoRenderer() override;

    // A stream as a peer would send it ("remote1", ...), not recorded as a capture.
    std::shared_ptr<FakeMediaStream> makeRemoteStream();
    std::shared_ptr<FakeDataChannel> makeDataChannel();

    // While an operation is held ("getUserMedia", "createPeerConnection", "setRemoteDescription",
    // "createOffer", ... by its name without the object), its calls wait until release().
    void hold(const QString& operation);
    void release(const QString& operation);
    // How many calls of the operation are waiting right now.
    int waiting(const QString& operation) const { return _waiting.value(operation); }
    // Releases every hold and runs the event loop until no operation is in flight any more (up to
    // 5 s), so that no coroutine is left suspended, holding sessions and peer connections, once
    // the engine is gone. Call it after the code under test has been destroyed.
    void finishPendingOperations();

    // Recorded calls, oldest first; lines starting with `prefix` only when given.
    QStringList calls;
    QStringList callsStartingWith(const QString& prefix) const;

    bool failCapture = false;
    bool failPeerConnection = false;
    bool failSwitchCamera = false;
    std::vector<media::Json> userMediaConstraints;
    std::vector<std::shared_ptr<FakeMediaStream>> capturedStreams;
    std::vector<std::shared_ptr<FakePeerConnection>> peerConnections;
    std::vector<std::shared_ptr<FakeMediaStream>> remoteStreams;
    std::vector<std::shared_ptr<FakeDataChannel>> dataChannels;
    QList<QPointer<FakeVideoRenderer>> renderers; // owned by whoever asked for them

    // Every operation passes here: it completes on a later event-loop turn, after any hold. The
    // engine keeps every object it made alive, so an operation never resumes on a freed object.
    QCoro::Task<> settle(QString operation);
    void record(const QString& line) {
        calls << line;
        if (onRecord)
            onRecord(line);
    }
    // Sees every recorded line as it is recorded (to merge it with other events in one order).
    std::function<void(const QString& line)> onRecord;

  private:
    struct NextTurn;
    void _resumeOnNextTurn(std::coroutine_handle<> operation);

    int _inFlight = 0; // operations between their start and their completion
    QSet<QString> _held;
    QHash<QString, int> _waiting;
    QHash<QString, std::vector<std::coroutine_handle<>>> _heldOperations;
    // Resumes waiting operations on later event-loop turns; gone with the engine, so operations
    // still waiting then are never resumed.
    std::unique_ptr<QObject> _loop = std::make_unique<QObject>();
    int _streamCount = 0;
    int _remoteStreamCount = 0;
    int _peerConnectionCount = 0;
    int _dataChannelCount = 0;
    int _rendererCount = 0;
};

} // namespace fakes
