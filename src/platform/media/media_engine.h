#pragma once
// The WebRTC media engine as the rest of the application sees it: capture, peer connections,
// renderers. Names follow the W3C WebRTC API. Every result and every hook arrives on the Qt
// event loop (the thread that made the engine); implementations marshal their own threads' events.

#include <QCoro/QCoroTask>
#include <QImage>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace media {

// Configuration and constraint maps are passed through unchanged, as JSON.
using Json = nlohmann::ordered_json;

// Any failure of an engine operation.
class MediaError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct RTCSessionDescription {
    std::optional<QString> sdp;
    std::optional<QString> type; // "offer", "answer", ...
};

struct RTCIceCandidate {
    std::optional<QString> candidate; // the "candidate:..." line
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
};

// What a connection receives on its first video stream. Rates cover the time since the previous
// getStats() of the same connection (the first reading covers the time since the media started).
struct RTCReceivedVideoStats {
    int frameWidth = 0; // of the decoded picture; 0 before the first frame
    int frameHeight = 0;
    double framesPerSecond = 0;
    double bitsPerSecond = 0;
    qint64 packetsReceived = 0; // totals since the start
    qint64 packetsLost = 0;
    double jitterMs = 0;                 // interarrival jitter
    double jitterBufferDelayMs = 0;      // how long packets wait for reordering before decoding
    qint64 retransmissionsRequested = 0; // lost packets asked for again (NACK), totals
    qint64 packetsRepaired = 0;          // of those, the ones that came back in time
    qint64 keyFrameRequests = 0;         // key frames asked of the sender (PLI), totals
    qint64 keyFrameRequestsMerged = 0;   // requests within the limit's interval, sent as one
};

// Where a delayed picture stands: the set delay and how much of it is buffered. The picture
// stands still until buffered reaches delay (after the delay was set, raised or lowered).
struct PlaybackDelayState {
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds buffered{0};
    bool filling() const { return delay.count() > 0 && buffered < delay; }
};

enum class RTCIceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };

class MediaStreamTrack {
  public:
    virtual ~MediaStreamTrack() = default;
    virtual QString id() const = 0;
    virtual QString kind() const = 0; // "audio" or "video"
    virtual bool enabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    // Ends the track for good; its source stops producing.
    virtual QCoro::Task<> stop() = 0;
};

class MediaStream {
  public:
    virtual ~MediaStream() = default;
    virtual QString id() const = 0;
    virtual std::vector<std::shared_ptr<MediaStreamTrack>> getAudioTracks() const = 0;
    virtual std::vector<std::shared_ptr<MediaStreamTrack>> getVideoTracks() const = 0;
    // Audio tracks first, then video tracks.
    std::vector<std::shared_ptr<MediaStreamTrack>> getTracks() const {
        auto tracks = getAudioTracks();
        for (auto& track : getVideoTracks())
            tracks.push_back(track);
        return tracks;
    }
    // Releases whatever the stream holds (a capture device, decoders).
    virtual QCoro::Task<> dispose() = 0;
};

class RTCDataChannel {
  public:
    virtual ~RTCDataChannel() = default;
    virtual QString label() const = 0;
    virtual QCoro::Task<> close() = 0;

    std::function<void(const QString& message)> onmessage;
    std::function<void(const QString& state)> onstatechange;
};

class RTCPeerConnection {
  public:
    virtual ~RTCPeerConnection() = default;

    virtual QCoro::Task<> addStream(std::shared_ptr<MediaStream> stream) = 0;
    virtual QCoro::Task<RTCSessionDescription> createOffer(const Json& constraints) = 0;
    virtual QCoro::Task<RTCSessionDescription> createAnswer(const Json& constraints) = 0;
    virtual QCoro::Task<> setLocalDescription(RTCSessionDescription description) = 0;
    virtual QCoro::Task<> setRemoteDescription(RTCSessionDescription description) = 0;
    virtual QCoro::Task<> addIceCandidate(RTCIceCandidate candidate) = 0;
    // Stops this connection's media. No hook is called after close() has started.
    virtual QCoro::Task<> close() = 0;

    // True once any media packet from the peer has arrived on this connection.
    virtual bool receivedMedia() const = 0;
    // Received video statistics. Throws MediaError once closed.
    virtual QCoro::Task<RTCReceivedVideoStats> getStats() = 0;
    // Shows the received picture this long after it arrived (0: as soon as it arrives). The
    // compressed stream is held, never decoded pictures, so memory grows with the bitrate only.
    // Lowering it drops what is held beyond the new delay and restarts at a key frame, so the
    // picture never shows a broken frame. At most maxPlaybackDelay; ignored once closed.
    static constexpr std::chrono::milliseconds maxPlaybackDelay{30000};
    virtual void setPlaybackDelay(std::chrono::milliseconds delay) = 0;
    virtual PlaybackDelayState playbackDelayState() const = 0;

    // Hooks; an unset hook is skipped. Called on the Qt event loop only.
    std::function<void(const RTCIceCandidate&)> onicecandidate;
    std::function<void(std::shared_ptr<MediaStream>)> onaddstream;
    std::function<void(std::shared_ptr<MediaStream>)> onremovestream;
    std::function<void(std::shared_ptr<RTCDataChannel>)> ondatachannel;
    std::function<void(RTCIceConnectionState)> oniceconnectionstatechange;
};

// Receives frames of one stream's first video track and keeps only the latest one.
// A view (VideoView) paints it; the renderer never paints itself.
class VideoRenderer : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    ~VideoRenderer() override = default;

    // Obtains the render target; once. Setting a source before this has completed is an error.
    virtual QCoro::Task<> initialize() = 0;
    // A stream, or nullptr for none (which clears the frame size). Throws MediaError before
    // initialize() has completed or after dispose().
    virtual void setSrcObject(std::shared_ptr<MediaStream> stream) = 0;
    virtual std::shared_ptr<MediaStream> srcObject() const = 0;
    // Once; afterwards the renderer shows nothing and accepts no source.
    virtual QCoro::Task<> dispose() = 0;

    virtual int videoWidth() const = 0;
    virtual int videoHeight() const = 0;
    virtual int rotation() const = 0; // 0, 90, 180 or 270
    // The latest frame, or a null image while there is none. Cheap (shares the pixels). It may
    // come scaled to the size asked with requestFrameSize().
    virtual QImage latestFrame() const = 0;
    // The latest decoded frame at the full received resolution, as an image of its own (it does not
    // share the renderer's pixels), or a null image while there is none. For keeping: a snapshot,
    // a frozen picture.
    virtual QImage snapshotFrame() const = 0;
    // The size the picture is shown at, before rotation. A renderer may deliver latestFrame()
    // scaled to it, sparing the painter a scaling pass; videoWidth() and videoHeight() stay the
    // received size. An empty size asks for the received size.
    virtual void requestFrameSize(QSize size) { Q_UNUSED(size); }

  signals:
    // A new frame replaced the latest one. Emitted on the Qt thread, at most once per pending paint.
    void frameAvailable();
    // The frame size or rotation changed (also to zero when the source is cleared).
    void sizeChanged();
};

class MediaEngine {
  public:
    virtual ~MediaEngine() = default;

    // A local stream with at least one audio and one video track. Fails with MediaError when the
    // capture cannot start (no camera, no microphone, refused).
    virtual QCoro::Task<std::shared_ptr<MediaStream>> getUserMedia(const Json& constraints) = 0;
    virtual QCoro::Task<std::shared_ptr<RTCPeerConnection>> createPeerConnection(const Json& configuration,
                                                                                 const Json& constraints) = 0;
    // Moves the capture of a local video track to another camera. A track of another kind is an error.
    virtual QCoro::Task<> switchCamera(std::shared_ptr<MediaStreamTrack> track) = 0;
    virtual std::unique_ptr<VideoRenderer> createVideoRenderer() = 0;
};

} // namespace media
