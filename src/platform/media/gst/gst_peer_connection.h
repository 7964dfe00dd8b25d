#pragma once
// An RTCPeerConnection on GStreamer's webrtcbin, one pipeline per connection.
//
// Sending: each local track's capture relay feeds an appsrc branch (encoder, payloader) linked to
// a webrtcbin sink pad. When we offer, the branches use our payload types; when we answer, they
// are built after the offer has been applied, with the offer's payload types and header-extension
// ids (webrtcbin cannot change a running payloader's type). Without a local stream the connection
// still receives: its offer has receive-only audio and video sections, and its answer accepts the
// peer's media as receive-only.
//
// Receiving: every webrtcbin source pad gets a decoder ending in an appsink: BGRx pictures for
// video, S16 samples for sound, which is never played (a mirror that played the room's sound
// would echo). Remote streams are the remote description's msid groups; their tracks carry the
// decoded samples.
//
// Threads: webrtcbin's callbacks run on its threads. They only post to the Qt thread (or, for a new
// source pad, link a decoder, which must happen before data flows); every hook runs on the Qt
// thread, and none after close().

#include "platform/media/gst/adaptive_jitter_buffer_latency.h"
#include "platform/media/gst/gst_media_stream.h"
#include "platform/media/gst/main_thread_poster.h"
#include "platform/media/gst/sdp_text.h"
#include "platform/media/media_engine.h"

#ifndef GST_USE_UNSTABLE_API // webrtcbin's library is marked unstable; 1.22 is what we build on
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <QTimer>

#include <map>
#include <memory>

namespace media::gst {

class GstDataChannel;

class GstPeerConnection : public RTCPeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
  public:
    // Bitrate hints written into the video section of every description we hand out (kbit/s).
    // The ceiling is Chromium's own default for any picture above 960x540: a phone sends us what
    // it would send a browser, and no more than that on a shared Wi-Fi. At 6000 it sent
    // 5.7 Mbit/s, which cost a fifth more CPU here (more packets to receive and decrypt, more
    // to decode).
    // Starting at the ceiling lets it send full size from the first frame.
    static constexpr int videoStartBitrateKbps = 2500;
    static constexpr int videoBandwidthKbps = 2500;
    // Receive jitter-buffer depth at the start: enough to reorder a burst, far below webrtcbin's
    // 200 ms default. From there it follows the link (AdaptiveJitterBufferLatency).
    static constexpr int jitterBufferLatencyMs = int(AdaptiveJitterBufferLatency::floor.count());
    // How often the jitter buffers' wait is adapted, in media-watch ticks (500 ms).
    static constexpr int latencyEveryTicks = 2;
    // Nothing received for this long while ICE says connected is reported as Disconnected: a
    // Wi-Fi drop-out, a frozen or a vanished peer. The picture on screen is then no longer live.
    // Reported connected again once packets flow and, if the peer had sent pictures, a new one has
    // been decoded. Whether the call ends is the session engine's decision.
    static constexpr int mediaGapMs = 1000;
    // Often enough to mark the picture live again within a fraction of a second of its return.
    static constexpr int mediaWatchIntervalMs = 250;

    static std::shared_ptr<GstPeerConnection> create(const Json& configuration, const Json& constraints);
    ~GstPeerConnection() override;

    QCoro::Task<> addStream(std::shared_ptr<MediaStream> stream) override;
    QCoro::Task<RTCSessionDescription> createOffer(const Json& constraints) override;
    QCoro::Task<RTCSessionDescription> createAnswer(const Json& constraints) override;
    QCoro::Task<> setLocalDescription(RTCSessionDescription description) override;
    QCoro::Task<> setRemoteDescription(RTCSessionDescription description) override;
    QCoro::Task<> addIceCandidate(RTCIceCandidate candidate) override;
    QCoro::Task<> close() override;
    bool receivedMedia() const override;
    QCoro::Task<RTCReceivedVideoStats> getStats() override;
    void setPlaybackDelay(std::chrono::milliseconds delay) override;
    PlaybackDelayState playbackDelayState() const override;

    bool isClosed() const { return _closed; }

    // State shared with webrtcbin's threads (defined in the .cpp).
    struct SharedState;

  private:
    GstPeerConnection();
    void start(const Json& configuration);
    void connectSignals();
    void shutDown();
    void throwIfClosed() const;

    void prepareToOffer();
    void prepareToAnswer(const std::vector<SdpMediaSection>& offer);
    void addSendBranch(const std::shared_ptr<GstMediaStreamTrack>& track, const QString& rtpCaps);
    void addReceiveOnlyTransceiver(const QString& rtpCaps);
    QCoro::Task<RTCSessionDescription> describe(const char* signal, const char* field, QString type);
    void updateRemoteStreams(const std::vector<SdpMediaSection>& remote);

    void handleIceCandidate(int mline, const QString& candidate);
    void addResolvedCandidate(int mline, const QString& candidate, const QString& name);
    void handleIceConnectionState(int state);
    void checkMediaFlow();
    void addRetransmissionCounts(RTCReceivedVideoStats& stats) const;
    void adaptJitterBufferLatency();
    void reportIceState(RTCIceConnectionState state);
    void handleDataChannel(GstWebRTCDataChannel* channel);

    GstElement* _pipeline = nullptr;
    GstElement* _webrtc = nullptr;
    std::shared_ptr<SharedState> _shared;
    std::vector<gulong> _handlers;
    std::shared_ptr<GstMediaStream> _localStream;
    bool _sendingPrepared = false;
    bool _closed = false;
    RTCIceConnectionState _iceState = RTCIceConnectionState::New; // as webrtcbin reports it
    bool _mediaStalled = false;
    quint64 _picturesBeforeGap = 0; // decoded pictures when the gap began
    std::unique_ptr<QTimer> _mediaWatch;
    int _mediaWatchTicks = 0;
    AdaptiveJitterBufferLatency _jitterBufferLatency;
    std::vector<SdpMediaSection> _localSections;
    std::vector<SdpMediaSection> _remoteSections;
    std::map<QString, std::shared_ptr<GstMediaStream>> _remoteStreams; // by stream id
    std::vector<std::pair<std::shared_ptr<FrameRelay>, int>> _captureListeners;
    std::vector<std::shared_ptr<GstDataChannel>> _dataChannels;
    // The previous getStats() totals, for rates (steady clock ms; the connection's start at first).
    struct StatsReading {
        qint64 atMs = 0;
        quint64 bytes = 0;
        quint64 frames = 0;
    };
    StatsReading _lastStatsReading;
};

} // namespace media::gst
