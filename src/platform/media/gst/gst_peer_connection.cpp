#ifndef GST_USE_UNSTABLE_API // webrtcbin's library is marked unstable; 1.22 is what we build on
#define GST_USE_UNSTABLE_API
#endif
#include "platform/media/gst/gst_peer_connection.h"

#include "platform/diagnostics/log.h"
#include "platform/media/gst/codec_preferences.h"
#include "platform/media/gst/decoder_catch_up.h"
#include "platform/media/gst/gst_data_channel.h"
#include "platform/media/gst/gst_promise_task.h"
#include "platform/media/gst/gst_runtime.h"
#include "platform/media/gst/ice_candidate_text.h"
#include "platform/media/gst/ice_server_config.h"
#include "platform/media/gst/key_frame_request_limiter.h"
#include "platform/media/gst/packet_arrivals.h"
#include "platform/media/gst/playback_delay_queue.h"
#include "platform/media/gst/screen_frame_scaler.h"
#include "platform/process/freed_memory.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <QHostInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <mutex>

namespace media::gst {

// What webrtcbin's threads may reach: the poster to the Qt thread, the owner (only ever locked
// on the Qt thread), and the decoded outputs by mid, which a source pad may need before the
// Qt thread has seen the description that names it.
struct GstPeerConnection::SharedState {
    std::shared_ptr<MainThreadPoster> poster = MainThreadPoster::create();
    std::weak_ptr<GstPeerConnection> owner;
    // When the last received RTP packet left webrtcbin (steady clock, ms); 0 before the first.
    std::atomic<qint64> lastMediaMs{0};
    // Decoded video, counted at the appsink of the first video branch: for the statistics.
    std::atomic<quint64> videoFramesDecoded{0};
    std::atomic<int> videoWidth{0};
    std::atomic<int> videoHeight{0};
    std::atomic<bool> videoCounterClaimed{false};
    // The jitter buffers' wait for a missing packet (ms), as it follows the link.
    std::atomic<int> jitterBufferWaitMs{jitterBufferLatencyMs};

    // The delay for received video; branches made later start with it.
    std::chrono::milliseconds playbackDelay() {
        std::lock_guard lock(mutex);
        return delay;
    }
    std::vector<std::shared_ptr<PlaybackDelayQueue>> setPlaybackDelay(std::chrono::milliseconds value) {
        std::lock_guard lock(mutex);
        delay = value;
        return delayQueues;
    }
    void addDelayQueue(std::shared_ptr<PlaybackDelayQueue> queue) {
        std::lock_guard lock(mutex);
        delayQueues.push_back(std::move(queue));
    }
    std::vector<std::shared_ptr<PlaybackDelayQueue>> playbackDelayQueues() {
        std::lock_guard lock(mutex);
        return delayQueues;
    }

    void addKeyFrameRequestLimiter(std::shared_ptr<KeyFrameRequestLimiter> limiter) {
        std::lock_guard lock(mutex);
        keyFrameRequestLimiters.push_back(std::move(limiter));
    }
    std::vector<std::shared_ptr<KeyFrameRequestLimiter>> keyFrameLimiters() {
        std::lock_guard lock(mutex);
        return keyFrameRequestLimiters;
    }

    std::shared_ptr<FrameRelay> relayForMid(const QString& mid) {
        std::lock_guard lock(mutex);
        auto& relay = relays[mid];
        if (!relay)
            relay = std::make_shared<FrameRelay>();
        return relay;
    }
    // The decoded pictures kept for stills go back to the decoders' pools as the pipeline stops.
    void dropDecodedPictures() {
        std::lock_guard lock(mutex);
        for (auto& [mid, relay] : relays)
            relay->dropSource();
    }

  private:
    std::mutex mutex;
    std::map<QString, std::shared_ptr<FrameRelay>> relays;
    std::chrono::milliseconds delay{0};
    std::vector<std::shared_ptr<PlaybackDelayQueue>> delayQueues;
    std::vector<std::shared_ptr<KeyFrameRequestLimiter>> keyFrameRequestLimiters;
};

namespace {

using SharedState = GstPeerConnection::SharedState;

qint64 steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Our header-extension id when we offer.
constexpr int offerTransportCcId = 3;

QString videoFeedback(std::optional<int> transportCcId) {
    QString caps = QStringLiteral(",rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
                                  "rtcp-fb-ccm-fir=(boolean)true");
    // Transport-wide congestion control lets the sender find the link's real bandwidth quickly.
    if (transportCcId)
        caps += QStringLiteral(",rtcp-fb-transport-cc=(boolean)true,extmap-%1=(string)\"%2\"")
                    .arg(*transportCcId)
                    .arg(SdpText::transportCcUri);
    return caps;
}

// "a=1;b=2" as caps fields; the bitrate hints are ours to write, not to negotiate.
QString formatParameterFields(const QString& parameters) {
    QString fields;
    for (const QString& pair : parameters.split(u';', Qt::SkipEmptyParts)) {
        const QString key = pair.section(u'=', 0, 0).trimmed();
        const QString value = pair.section(u'=', 1).trimmed();
        if (key.isEmpty() || key.startsWith(u"x-google"))
            continue;
        fields += QStringLiteral(",%1=(string)\"%2\"").arg(key, value);
    }
    return fields;
}

QString rtpCaps(const QString& media, const SdpCodec& codec, std::optional<int> transportCcId) {
    QString caps = QStringLiteral("application/x-rtp,media=%1,encoding-name=%2,payload=%3,clock-rate=%4")
                       .arg(media, codec.name)
                       .arg(codec.payloadType)
                       .arg(codec.clockRate);
    if (codec.name == u"OPUS")
        caps += QStringLiteral(",encoding-params=(string)2");
    caps += formatParameterFields(codec.parameters);
    if (media == u"video")
        caps += videoFeedback(transportCcId);
    return caps;
}

// One caps structure per codec, in order: webrtcbin describes them in that order.
QString rtpCapsList(const QString& media, const std::vector<SdpCodec>& codecs,
                    std::optional<int> transportCcId) {
    QStringList structures;
    for (const SdpCodec& codec : codecs)
        structures << rtpCaps(media, codec, transportCcId);
    return structures.join(u';');
}

GstCaps* capsFrom(const QString& text) {
    GstCaps* caps = gst_caps_from_string(text.toUtf8().constData());
    if (!caps)
        throw MediaError(QStringLiteral("bad caps: %1").arg(text).toStdString());
    return caps;
}

// The encoder and payloader for one sending track; the appsrc is named "source".
QString sendBranchDescription(const QString& encodingName, int payloadType, quint32 ssrc) {
    const QString source = QStringLiteral("appsrc name=source is-live=true format=time do-timestamp=true ! "
                                          "queue leaky=downstream max-size-buffers=2 max-size-bytes=0 "
                                          "max-size-time=0 ! ");
    if (encodingName == u"VP8")
        return source +
               QStringLiteral("videoconvert ! vp8enc deadline=1 cpu-used=8 end-usage=cbr "
                              "target-bitrate=1500000 keyframe-max-dist=60 lag-in-frames=0 threads=2 ! "
                              "rtpvp8pay picture-id-mode=15-bit mtu=1200 pt=%1 ssrc=%2")
                   .arg(payloadType)
                   .arg(ssrc);
    if (encodingName == u"H264")
        return source +
               QStringLiteral(
                   "videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast "
                   "key-int-max=60 bitrate=1500 ! video/x-h264,profile=constrained-baseline ! "
                   "rtph264pay config-interval=-1 aggregate-mode=zero-latency mtu=1200 pt=%1 ssrc=%2")
                   .arg(payloadType)
                   .arg(ssrc);
    return source + QStringLiteral("audioconvert ! audioresample ! opusenc bitrate=32000 ! "
                                   "rtpopuspay mtu=1200 pt=%1 ssrc=%2")
                        .arg(payloadType)
                        .arg(ssrc);
}

// The decoder for one received pad, ending in an appsink named "sink". Sound is decoded (cheap)
// so that the track has samples to observe, but never played.
QString receiveBranchDescription(const QString& media, const QString& encodingName) {
    if (media == u"audio" && encodingName == u"OPUS")
        return QStringLiteral("rtpopusdepay ! opusdec ! audioconvert ! audio/x-raw,format=S16LE ! "
                              "appsink name=sink sync=false max-buffers=4 drop=true");
    if (media != u"video")
        return QStringLiteral("fakesink sync=false async=false");
    QString decoder;
    // The delay queue holds the compressed frames (PlaybackDelayQueue). After a lost packet the
    // depayloader asks the phone for a key frame and passes nothing until it comes: a phone sends
    // key frames rarely on its own, and a broken picture would otherwise stay on the screen.
    if (encodingName == u"VP8")
        decoder = QStringLiteral("rtpvp8depay request-keyframe=true wait-for-keyframe=true ! "
                                 "queue name=delay ! vp8dec name=decoder");
    else if (encodingName == u"H264")
        // Slice threads decode without holding frames back, unlike frame threads.
        decoder = QStringLiteral("rtph264depay request-keyframe=true wait-for-keyframe=true ! h264parse ! "
                                 "queue name=delay ! avdec_h264 name=decoder thread-type=slice");
    else
        decoder = QStringLiteral("decodebin name=decoder");
    // The decoded picture leaves as I420 (what vp8dec and avdec_h264 give; converted only for
    // other decoders), and the appsink's handler converts and scales it for the screen
    // (ScreenFrameScaler). No clock sync and only the latest picture: the screen shows the
    // present, and a late picture is dropped rather than queued.
    return decoder + QStringLiteral(" ! videoconvert ! video/x-raw,format=I420 ! "
                                    "appsink name=sink sync=false max-buffers=1 drop=true");
}

GstWebRTCSDPType sdpTypeFrom(const QString& type) {
    if (type == u"offer")
        return GST_WEBRTC_SDP_TYPE_OFFER;
    if (type == u"answer")
        return GST_WEBRTC_SDP_TYPE_ANSWER;
    if (type == u"pranswer")
        return GST_WEBRTC_SDP_TYPE_PRANSWER;
    if (type == u"rollback")
        return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    throw MediaError(QStringLiteral("unknown description type \"%1\"").arg(type).toStdString());
}

QString iceStateName(RTCIceConnectionState state) {
    switch (state) {
    case RTCIceConnectionState::New:
        return QStringLiteral("new");
    case RTCIceConnectionState::Checking:
        return QStringLiteral("checking");
    case RTCIceConnectionState::Connected:
        return QStringLiteral("connected");
    case RTCIceConnectionState::Completed:
        return QStringLiteral("completed");
    case RTCIceConnectionState::Failed:
        return QStringLiteral("failed");
    case RTCIceConnectionState::Disconnected:
        return QStringLiteral("disconnected");
    case RTCIceConnectionState::Closed:
        return QStringLiteral("closed");
    }
    return QStringLiteral("unknown");
}

RTCIceConnectionState iceStateFrom(int state) {
    switch (GstWebRTCICEConnectionState(state)) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
        return RTCIceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
        return RTCIceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
        return RTCIceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
        return RTCIceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
        return RTCIceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
        return RTCIceConnectionState::Closed;
    default:
        return RTCIceConnectionState::New;
    }
}

// A lost video packet is asked for again (NACK) and comes back as a retransmission (RTX), both
// ways: on a shop's Wi-Fi 1-5 % of packets go missing, and without this each loss breaks the
// picture until the next key frame. Sound is left as it is (never played here).
void askForRetransmissions(GstWebRTCRTPTransceiver* transceiver) {
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
}

// Each received stream's jitter buffer asks for a lost packet again only for a gap, once a later
// packet has come. Its default also guesses when the next packet is due and gives it up soon after
// (rtx-next-seqnum): on a busy machine or a jittery link that took every frame the phone sent a
// little late for lost, and the picture then stood still until a key frame came (measured: 200
// such losses in 30 s on a lossless link, each packet arriving just after it had been given up).
void configureJitterBuffer(GstElement* /*rtpbin*/, GstElement* jitterBuffer, guint /*session*/,
                           guint /*ssrc*/, gpointer /*data*/) {
    // webrtcbin turns retransmission requests on only for streams it can tie to a do-nack
    // transceiver by their source id, which failed for every call we offered (0 requests for 18
    // lost packets). Sound's requests go unanswered (no nack negotiated) and cost nothing.
    g_object_set(jitterBuffer, "do-retransmission", TRUE, "rtx-next-seqnum", FALSE, nullptr);
    // Each packet's arrival, before it waits anywhere: the decoder catch-up measures from it.
    GstPad* sink = gst_element_get_static_pad(jitterBuffer, "sink");
    PacketArrivals::stampPackets(sink);
    gst_object_unref(sink);
}

void deleteShared(gpointer data, GClosure*) {
    delete static_cast<std::shared_ptr<SharedState>*>(data);
}
SharedState& sharedFrom(gpointer data) {
    return **static_cast<std::shared_ptr<SharedState>*>(data);
}

// What a receive branch's appsink hands its samples to. Pictures are kept as decoded for stills
// and delivered converted and scaled for the screen; sound is delivered as it is.
struct DecodedSampleSink {
    std::shared_ptr<FrameRelay> relay;
    bool picture = false;
    ScreenFrameScaler scaler;
};

// Runs on the branch's streaming thread.
GstFlowReturn onDecodedSample(GstElement* appsink, gpointer data) {
    auto& sink = *static_cast<DecodedSampleSink*>(data);
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(appsink));
    if (!sample)
        return GST_FLOW_EOS;
    if (!sink.picture) {
        sink.relay->deliver(sample);
    } else {
        sink.relay->keepSource(sample);
        if (GstSample* shown = sink.scaler.toScreen(sample, sink.relay->requestedSize())) {
            sink.relay->deliver(shown);
            gst_sample_unref(shown);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// Counts the decoded pictures of the first video branch and keeps their size, for getStats():
// at the appsink's input, where they still have the received size.
void countDecodedFrames(GstElement* sink, gpointer data) {
    SharedState& shared = sharedFrom(data);
    if (shared.videoCounterClaimed.exchange(true))
        return; // the first video branch of a connection counts; later ones do not
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        [](GstPad*, GstPadProbeInfo* info, gpointer state) {
            SharedState& shared = sharedFrom(state);
            if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
                shared.videoFramesDecoded.fetch_add(1, std::memory_order_relaxed);
            } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                       event && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
                GstCaps* caps = nullptr;
                gst_event_parse_caps(event, &caps);
                int width = 0;
                int height = 0;
                const GstStructure* structure = caps ? gst_caps_get_structure(caps, 0) : nullptr;
                if (structure && gst_structure_get_int(structure, "width", &width) &&
                    gst_structure_get_int(structure, "height", &height)) {
                    shared.videoWidth.store(width);
                    shared.videoHeight.store(height);
                }
            }
            return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<SharedState>(*static_cast<std::shared_ptr<SharedState>*>(data)),
        [](gpointer state) { deleteShared(state, nullptr); });
    gst_object_unref(pad);
}

// Runs on a webrtcbin thread: data follows right after, so the decoder is linked here.
void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    SharedState& shared = sharedFrom(data);
    // Every received packet passes here: the media watch tells a live peer from a silent one.
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer state) {
            sharedFrom(state).lastMediaMs.store(steadyNowMs(), std::memory_order_relaxed);
            return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<SharedState>(*static_cast<std::shared_ptr<SharedState>*>(data)),
        [](gpointer state) { deleteShared(state, nullptr); });
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const QString media = QString::fromUtf8(gst_structure_get_string(structure, "media"));
    const QString encodingName =
        QString::fromUtf8(gst_structure_get_string(structure, "encoding-name")).toUpper();
    gst_caps_unref(caps);

    // Every key-frame request for this stream passes this pad on its way to the sender.
    std::shared_ptr<PacketArrivals> arrivals;
    if (media == u"video") {
        shared.addKeyFrameRequestLimiter(KeyFrameRequestLimiter::attach(pad));
        arrivals = PacketArrivals::watch(pad);
    }

    QString mid;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        gchar* text = nullptr;
        g_object_get(transceiver, "mid", &text, nullptr);
        mid = QString::fromUtf8(text);
        g_free(text);
        gst_object_unref(transceiver);
    }

    GstElement* branch = nullptr;
    try {
        branch = makeBin(receiveBranchDescription(media, encodingName));
    } catch (const MediaError& error) {
        QString message = QString::fromUtf8(error.what());
        shared.poster->post(
            [message] { diagnostics::logLine(QStringLiteral("webrtc receive error: ") + message); });
        return;
    }
    if (GstElement* queue = gst_bin_get_by_name(GST_BIN(branch), "delay")) {
        shared.addDelayQueue(PlaybackDelayQueue::control(queue, shared.playbackDelay()));
        gst_object_unref(queue);
    }
    // A decoder that falls behind (a busy machine) catches up at the next key frame instead of
    // showing an ever older picture.
    if (GstElement* decoder = media == u"video" ? gst_bin_get_by_name(GST_BIN(branch), "decoder") : nullptr) {
        const std::weak_ptr<SharedState> state = *static_cast<std::shared_ptr<SharedState>*>(data);
        DecoderCatchUp::attach(
            decoder, arrivals,
            [state] {
                auto shared = state.lock();
                return shared ? shared->playbackDelay() : std::chrono::milliseconds(0);
            },
            [state] {
                auto shared = state.lock();
                return std::chrono::milliseconds(shared ? shared->jitterBufferWaitMs.load() : 0);
            },
            [state](std::chrono::milliseconds lateness) {
                if (auto shared = state.lock())
                    shared->poster->post([lateness] {
                        diagnostics::logLine(
                            QStringLiteral("webrtc: the decoder is %1 ms behind, skipping to the "
                                           "next key frame")
                                .arg(lateness.count()));
                    });
            });
        gst_object_unref(decoder);
    }
    if (GstElement* sink = gst_bin_get_by_name(GST_BIN(branch), "sink")) {
        if (media == u"video")
            countDecodedFrames(sink, data);
        g_object_set(sink, "emit-signals", TRUE, nullptr);
        auto* handler = new DecodedSampleSink{shared.relayForMid(mid), media == u"video", {}};
        g_signal_connect_data(
            sink, "new-sample", G_CALLBACK(onDecodedSample), handler,
            [](gpointer handler, GClosure*) { delete static_cast<DecodedSampleSink*>(handler); },
            GConnectFlags(0));
        gst_object_unref(sink);
    }
    GstObject* pipeline = gst_element_get_parent(webrtc);
    if (!pipeline) { // the connection is being torn down
        gst_object_ref_sink(branch);
        gst_object_unref(branch);
        return;
    }
    gst_bin_add(GST_BIN(pipeline), branch);
    gst_object_unref(pipeline);
    gst_element_sync_state_with_parent(branch);
    GstPad* sinkPad = gst_element_get_static_pad(branch, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

} // namespace

std::shared_ptr<GstPeerConnection> GstPeerConnection::create(const Json& configuration,
                                                             const Json& /*constraints*/) {
    // The constraints ("DtlsSrtpKeyAgreement") ask for what webrtcbin always does.
    auto connection = std::shared_ptr<GstPeerConnection>(new GstPeerConnection());
    connection->_shared->owner = connection;
    connection->start(configuration);
    return connection;
}

GstPeerConnection::GstPeerConnection() : _shared(std::make_shared<SharedState>()) {
    ensureGstreamerInitialized();
    _lastStatsReading.atMs = steadyNowMs();
}

GstPeerConnection::~GstPeerConnection() {
    shutDown();
}

void GstPeerConnection::start(const Json& configuration) {
    _pipeline = gst_pipeline_new("peer-connection");
    _webrtc = makeElement("webrtcbin");
    gst_bin_add(GST_BIN(_pipeline), _webrtc);
    gst_util_set_object_arg(G_OBJECT(_webrtc), "bundle-policy", "max-bundle");
    g_object_set(_webrtc, "latency", guint(jitterBufferLatencyMs), nullptr);

    // "sdpSemantics" and the rest of the configuration need nothing here: webrtcbin speaks
    // unified plan, which a single-stream plan-b peer understands.
    // Tests on one machine: libnice leaves the loopback address out unless asked, and no server
    // elsewhere may be asked (a public STUN server makes a test depend on the network).
    const bool loopbackOnly = qEnvironmentVariable("KAVELO_ICE_LOOPBACK") == u"1";
    IceServerConfig ice = IceServerConfig::fromConfiguration(configuration);
    if (loopbackOnly) {
        QStringList leftOut;
        ice = ice.onLoopbackOnly(&leftOut);
        if (!leftOut.isEmpty())
            diagnostics::logLine(QStringLiteral("webrtc: ICE servers off this machine left out: ") +
                                 leftOut.join(QStringLiteral(", ")));
    }
    if (!ice.stunServer.isEmpty())
        g_object_set(_webrtc, "stun-server", ice.stunServer.toUtf8().constData(), nullptr);
    for (const QString& turn : ice.turnServers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(_webrtc, "add-turn-server", turn.toUtf8().constData(), &added);
        if (!added)
            diagnostics::logLine(QStringLiteral("webrtc: a TURN server was refused"));
    }

    if (loopbackOnly) {
        GObject* agent = nullptr;
        g_object_get(_webrtc, "ice-agent", &agent, nullptr);
        if (agent) {
            gboolean added = FALSE;
            g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &added);
            g_object_unref(agent);
        }
    }

    connectSignals();
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(_webrtc), "rtpbin")) {
        g_signal_connect_after(rtpbin, "new-jitterbuffer", G_CALLBACK(configureJitterBuffer), nullptr);
        gst_object_unref(rtpbin);
    } else {
        diagnostics::logLine(
            QStringLiteral("webrtc: no rtpbin in webrtcbin; jitter buffers left as they are"));
    }

    _mediaWatch = std::make_unique<QTimer>();
    _mediaWatch->setInterval(mediaWatchIntervalMs);
    QObject::connect(_mediaWatch.get(), &QTimer::timeout, [owner = _shared->owner] {
        if (auto self = owner.lock()) {
            self->checkMediaFlow();
            if (++self->_mediaWatchTicks % latencyEveryTicks == 0)
                self->adaptJitterBufferLatency();
        }
    });
    _mediaWatch->start();

    GstBus* bus = gst_element_get_bus(_pipeline);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* error = nullptr;
                gchar* debug = nullptr;
                gst_message_parse_error(message, &error, &debug);
                QString text = takeErrorMessage(error, QStringLiteral("unknown error"));
                QString source = QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message)));
                g_free(debug);
                sharedFrom(data).poster->post([text, source] {
                    diagnostics::logLine(QStringLiteral("webrtc error (%1): %2").arg(source, text));
                });
            }
            // A handler that drops a message owns it. Each message holds its source element, so one
            // left unreferenced keeps webrtcbin, its threads and its sockets alive for good.
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        new std::shared_ptr<SharedState>(_shared), [](gpointer data) { deleteShared(data, nullptr); });
    gst_object_unref(bus);

    if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw MediaError("cannot start the peer connection");
}

void GstPeerConnection::connectSignals() {
    auto shared = [this] { return new std::shared_ptr<SharedState>(_shared); };

    _handlers.push_back(
        g_signal_connect_data(_webrtc, "on-ice-candidate",
                              G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
                                  SharedState& state = sharedFrom(data);
                                  QString text = QString::fromUtf8(candidate);
                                  state.poster->post([owner = state.owner, mline, text] {
                                      if (auto self = owner.lock())
                                          self->handleIceCandidate(int(mline), text);
                                  });
                              }),
                              shared(), deleteShared, GConnectFlags(0)));

    _handlers.push_back(g_signal_connect_data(_webrtc, "notify::ice-connection-state",
                                              G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                                                  SharedState& state = sharedFrom(data);
                                                  GstWebRTCICEConnectionState iceState;
                                                  g_object_get(webrtc, "ice-connection-state", &iceState,
                                                               nullptr);
                                                  state.poster->post([owner = state.owner, iceState] {
                                                      if (auto self = owner.lock())
                                                          self->handleIceConnectionState(int(iceState));
                                                  });
                                              }),
                                              shared(), deleteShared, GConnectFlags(0)));

    _handlers.push_back(
        g_signal_connect_data(_webrtc, "on-data-channel",
                              G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
                                  SharedState& state = sharedFrom(data);
                                  // Owned by the posted call, so that a post dropped by a shut
                                  // poster still lets the channel go.
                                  auto reference = std::shared_ptr<GstWebRTCDataChannel>(
                                      GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)),
                                      [](GstWebRTCDataChannel* channel) { gst_object_unref(channel); });
                                  state.poster->post([owner = state.owner, reference] {
                                      if (auto self = owner.lock())
                                          self->handleDataChannel(reference.get());
                                  });
                              }),
                              shared(), deleteShared, GConnectFlags(0)));

    _handlers.push_back(g_signal_connect_data(_webrtc, "pad-added", G_CALLBACK(onPadAdded), shared(),
                                              deleteShared, GConnectFlags(0)));
}

void GstPeerConnection::throwIfClosed() const {
    if (_closed)
        throw MediaError("the peer connection is closed");
}

QCoro::Task<> GstPeerConnection::addStream(std::shared_ptr<MediaStream> stream) {
    throwIfClosed();
    auto ours = std::dynamic_pointer_cast<GstMediaStream>(stream);
    if (!ours)
        throw MediaError("the stream does not belong to this media engine");
    if (_localStream)
        throw MediaError("a stream has already been added");
    // The sending branches are built once we know whose payload types they must use.
    _localStream = std::move(ours);
    co_return;
}

void GstPeerConnection::addSendBranch(const std::shared_ptr<GstMediaStreamTrack>& track,
                                      const QString& caps) {
    if (!track->capture())
        throw MediaError("only a captured track can be sent");
    // The payloader and the caps webrtcbin describes agree on the source id from the start.
    const quint32 ssrc = QRandomGenerator::global()->bounded(1u, 0xffffffffu);
    GstCaps* filterCaps = capsFrom(caps + QStringLiteral(",ssrc=(uint)%1").arg(ssrc));
    GstStructure* structure = gst_caps_get_structure(filterCaps, 0);
    const QString encodingName = QString::fromUtf8(gst_structure_get_string(structure, "encoding-name"));
    // The encoder decides the H.264 profile it writes; pinning the offer's would fail the
    // payloader's negotiation. Browsers accept the encoder's constrained-baseline profile.
    gst_structure_remove_fields(structure, "profile-level-id", "level-asymmetry-allowed", nullptr);
    int payloadType = 0;
    gst_structure_get_int(structure, "payload", &payloadType);

    GstElement* branch = nullptr;
    GstElement* filter = nullptr;
    try { // an encoder that is not installed fails here
        branch = makeBin(sendBranchDescription(encodingName, payloadType, ssrc));
        filter = makeElement("capsfilter");
    } catch (...) {
        gst_caps_unref(filterCaps);
        if (branch)
            gst_object_unref(gst_object_ref_sink(branch));
        throw;
    }
    g_object_set(filter, "caps", filterCaps, nullptr);
    gst_caps_unref(filterCaps);

    GstElement* source = gst_bin_get_by_name(GST_BIN(branch), "source");

    gst_bin_add_many(GST_BIN(_pipeline), branch, filter, nullptr);
    gst_element_link(branch, filter);

    GstPadTemplate* padTemplate = gst_element_get_pad_template(_webrtc, "sink_%u");
    GstPad* webrtcPad = gst_element_request_pad(_webrtc, padTemplate, nullptr, nullptr);
    if (!webrtcPad) {
        gst_object_unref(source);
        throw MediaError(
            QStringLiteral("webrtcbin refused a %1 sending pad").arg(track->kind()).toStdString());
    }
    g_object_set(webrtcPad, "msid", _localStream->id().toUtf8().constData(), nullptr);
    if (track->kind() == u"video") {
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(webrtcPad, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            askForRetransmissions(transceiver);
            gst_object_unref(transceiver);
        }
    }
    GstPad* filterPad = gst_element_get_static_pad(filter, "src");
    const GstPadLinkReturn linked = gst_pad_link(filterPad, webrtcPad);
    gst_object_unref(filterPad);
    gst_object_unref(webrtcPad);
    if (linked != GST_PAD_LINK_OK) {
        gst_object_unref(source);
        throw MediaError("cannot link a sending branch");
    }
    gst_element_sync_state_with_parent(filter);
    gst_element_sync_state_with_parent(branch);

    // The capture relay feeds the appsrc; a disabled audio track sends silence, a disabled
    // video track sends nothing.
    auto appsrc = std::shared_ptr<GstElement>(source, [](GstElement* element) { gst_object_unref(element); });
    auto enabled = track->enabledFlag();
    const bool audio = track->kind() == u"audio";
    // The appsrc takes the capture's caps as they come (a camera decides its own frame rate).
    auto lastCaps = std::shared_ptr<GstCaps*>(new GstCaps*(nullptr), [](GstCaps** caps) {
        if (*caps)
            gst_caps_unref(*caps);
        delete caps;
    });
    const int listener = track->relay()->addListener([appsrc, enabled, audio, lastCaps](GstSample* sample) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstCaps* caps = gst_sample_get_caps(sample);
        if (!buffer || !caps)
            return;
        if (!*lastCaps || !gst_caps_is_equal(*lastCaps, caps)) {
            gst_caps_replace(lastCaps.get(), caps);
            gst_app_src_set_caps(GST_APP_SRC(appsrc.get()), caps);
        }
        GstBuffer* out;
        if (enabled->load()) {
            out = gst_buffer_copy(buffer); // shares the memory
        } else if (audio) {
            const gsize size = gst_buffer_get_size(buffer);
            out = gst_buffer_new_allocate(nullptr, size, nullptr);
            gst_buffer_memset(out, 0, 0, size);
        } else {
            return;
        }
        // The connection's own clock stamps the buffer as it enters.
        GST_BUFFER_PTS(out) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DTS(out) = GST_CLOCK_TIME_NONE;
        gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), out);
    });
    _captureListeners.emplace_back(track->relay(), listener);
}

void GstPeerConnection::addReceiveOnlyTransceiver(const QString& caps) {
    GstCaps* codecs = capsFrom(caps);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(_webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, codecs,
                          &transceiver);
    gst_caps_unref(codecs);
    if (!transceiver)
        throw MediaError("webrtcbin refused a receive-only transceiver");
    if (caps.contains(u"media=video"))
        askForRetransmissions(transceiver);
    gst_object_unref(transceiver);
}

void GstPeerConnection::prepareToOffer() {
    if (_sendingPrepared)
        return;
    _sendingPrepared = true;
    auto audio = _localStream ? _localStream->firstTrackOf(u"audio") : nullptr;
    auto video = _localStream ? _localStream->firstTrackOf(u"video") : nullptr;
    // The picture's section goes first. A Chromium answerer whose first section is our sending
    // audio creates its video encoder before it has taken our start bitrate: the encoder starts at
    // 300 kbps, drops its first 720p frames as too large for that, and then climbs back from
    // 960x540 or 640x360 for 4-8 s (measured with Chromium's own log). With the picture first it
    // starts at our start bitrate and sends 1280x720 from its first frame.
    const QString videoKind = QStringLiteral("video");
    const QString audioKind = QStringLiteral("audio");
    if (video && !video->ended())
        addSendBranch(
            video, rtpCaps(videoKind, CodecPreferences::toOfferWhileSending(videoKind), offerTransportCcId));
    else
        addReceiveOnlyTransceiver(
            rtpCapsList(videoKind, CodecPreferences::toOffer(videoKind), offerTransportCcId));
    if (audio && !audio->ended())
        addSendBranch(audio,
                      rtpCaps(audioKind, CodecPreferences::toOfferWhileSending(audioKind), std::nullopt));
    else
        addReceiveOnlyTransceiver(rtpCapsList(audioKind, CodecPreferences::toOffer(audioKind), std::nullopt));
}

void GstPeerConnection::prepareToAnswer(const std::vector<SdpMediaSection>& offer) {
    // webrtcbin gives each offered section the first unassociated transceiver whose caps fit the
    // offer's, when it makes the answer. So each section gets one here, with the offer's payload
    // type and extension id: a sending one for our first track of its kind, else receive-only.
    _sendingPrepared = true;
    bool sentAudio = false;
    bool sentVideo = false;
    for (const SdpMediaSection& section : offer) {
        const bool video = section.kind == u"video";
        if (!video && section.kind != u"audio")
            continue;
        const std::vector<SdpCodec> codecs = CodecPreferences::toAnswer(section);
        if (codecs.empty())
            continue; // nothing we can decode: webrtcbin rejects the section
        const std::optional<int> transportCcId = video ? section.transportCcExtensionId : std::nullopt;
        auto track = _localStream ? _localStream->firstTrackOf(section.kind) : nullptr;
        bool& sent = video ? sentVideo : sentAudio;
        const bool peerReceives = section.direction == u"sendrecv" || section.direction == u"recvonly";
        if (track && track->capture() && !track->ended() && !sent && peerReceives) {
            // Our encoder sends the phone's first choice, and the answer names that one only:
            // both sides then send what the phone prefers.
            sent = true;
            addSendBranch(track, rtpCaps(section.kind, codecs.front(), transportCcId));
        } else {
            addReceiveOnlyTransceiver(rtpCapsList(section.kind, codecs, transportCcId));
        }
    }
}

QCoro::Task<RTCSessionDescription> GstPeerConnection::describe(const char* signal, const char* field,
                                                               QString type) {
    auto self = shared_from_this(); // the connection outlives the wait
    GstElement* webrtc = _webrtc;
    const StructurePtr reply = co_await awaitPromiseReply(
        [&](GstPromise* promise) { g_signal_emit_by_name(webrtc, signal, nullptr, promise); });
    throwIfClosed();
    GstWebRTCSessionDescription* description = nullptr;
    if (!reply ||
        !gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr) ||
        !description)
        throw MediaError(QStringLiteral("webrtcbin gave no %1").arg(type).toStdString());
    gchar* text = gst_sdp_message_as_text(description->sdp);
    QString sdp = QString::fromUtf8(text);
    g_free(text);
    gst_webrtc_session_description_free(description);
    // A sender that negotiated the orientation extension leaves its pixels unturned and expects
    // the receiver to turn them, which our decoder never does: the phone must turn them itself.
    sdp = SdpText::withoutHeaderExtension(sdp, SdpText::videoOrientationUri);
    if (type == u"answer")
        sdp = SdpText::withOfferedH264Profiles(sdp, _remoteSections);
    // Lets the phone start near its full resolution instead of climbing for seconds.
    sdp = SdpText::withVideoBitrateHints(sdp, videoStartBitrateKbps, videoBandwidthKbps);
    // webrtcbin names our stream only in ssrc lines, and only once a track's first buffer has
    // passed; the peer needs it to keep our sound and picture in one stream.
    if (_localStream) {
        auto audio = _localStream->firstTrackOf(u"audio");
        auto video = _localStream->firstTrackOf(u"video");
        sdp = SdpText::withStreamIds(sdp, _localStream->id(), audio ? audio->id() : QString(),
                                     video ? video->id() : QString());
    }
    co_return RTCSessionDescription{sdp, type};
}

QCoro::Task<RTCSessionDescription> GstPeerConnection::createOffer(const Json& /*constraints*/) {
    throwIfClosed();
    prepareToOffer();
    co_return co_await describe("create-offer", "offer", QStringLiteral("offer"));
}

QCoro::Task<RTCSessionDescription> GstPeerConnection::createAnswer(const Json& /*constraints*/) {
    throwIfClosed();
    co_return co_await describe("create-answer", "answer", QStringLiteral("answer"));
}

namespace {
// Freed on every path out of the wait, a failed one included.
using DescriptionPtr =
    std::unique_ptr<GstWebRTCSessionDescription, decltype(&gst_webrtc_session_description_free)>;

DescriptionPtr toGst(const RTCSessionDescription& description) {
    if (!description.sdp || !description.type)
        throw MediaError("a description needs both sdp and type");
    const GstWebRTCSDPType type = sdpTypeFrom(*description.type);
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(description.sdp->toUtf8().constData(), &message);
    if (!message)
        throw MediaError("the description's SDP cannot be parsed");
    return DescriptionPtr(gst_webrtc_session_description_new(type, message),
                          gst_webrtc_session_description_free);
}
} // namespace

QCoro::Task<> GstPeerConnection::setLocalDescription(RTCSessionDescription description) {
    throwIfClosed();
    auto self = shared_from_this();
    const DescriptionPtr gstDescription = toGst(description);
    GstElement* webrtc = _webrtc;
    co_await awaitPromiseReply([&](GstPromise* promise) {
        g_signal_emit_by_name(webrtc, "set-local-description", gstDescription.get(), promise);
    });
    throwIfClosed();
    _localSections = SdpText::mediaSections(*description.sdp);
}

QCoro::Task<> GstPeerConnection::setRemoteDescription(RTCSessionDescription description) {
    throwIfClosed();
    auto self = shared_from_this();
    const DescriptionPtr gstDescription = toGst(description);
    GstElement* webrtc = _webrtc;
    co_await awaitPromiseReply([&](GstPromise* promise) {
        g_signal_emit_by_name(webrtc, "set-remote-description", gstDescription.get(), promise);
    });
    throwIfClosed();
    _remoteSections = SdpText::mediaSections(*description.sdp);
    if (*description.type == u"offer" && !_sendingPrepared)
        prepareToAnswer(_remoteSections);
    updateRemoteStreams(_remoteSections);
}

QCoro::Task<> GstPeerConnection::addIceCandidate(RTCIceCandidate candidate) {
    throwIfClosed();
    const QString line = candidate.candidate.value_or(QString()).trimmed();
    if (line.isEmpty())
        co_return; // the end of the peer's candidates: nothing to do
    int mline = candidate.sdpMLineIndex.value_or(-1);
    if (mline < 0 && candidate.sdpMid) {
        for (const auto& section : _remoteSections)
            if (section.mid == *candidate.sdpMid)
                mline = section.index;
    }
    if (mline < 0)
        throw MediaError("the candidate names no media section");
    if (const auto name = IceCandidateText::mdnsName(line)) {
        addResolvedCandidate(mline, line, *name);
        co_return;
    }
    g_signal_emit_by_name(_webrtc, "add-ice-candidate", guint(mline), line.toUtf8().constData());
}

// webrtcbin would hand the name to the system resolver itself, which on many PCs knows nothing of
// mDNS, and say nothing when it fails. Resolved here, a name that resolves is added with its
// address, and one that does not is dropped with a line in the log. The call goes on either way:
// the phone's checks reach our own candidates, and its other candidates may work.
void GstPeerConnection::addResolvedCandidate(int mline, const QString& candidate, const QString& name) {
    QHostInfo::lookupHost(
        name, _mediaWatch.get(), [owner = _shared->owner, mline, candidate, name](const QHostInfo& host) {
            auto self = owner.lock();
            if (!self || self->_closed)
                return;
            const auto addresses = host.addresses();
            if (host.error() != QHostInfo::NoError || addresses.isEmpty()) {
                diagnostics::logLine(
                    QStringLiteral("webrtc: dropped the candidate %1, which does not resolve").arg(name));
                return;
            }
            const QString resolved = IceCandidateText::withAddress(candidate, addresses.front().toString());
            g_signal_emit_by_name(self->_webrtc, "add-ice-candidate", guint(mline),
                                  resolved.toUtf8().constData());
        });
}

void GstPeerConnection::updateRemoteStreams(const std::vector<SdpMediaSection>& remote) {
    // Group the sections the peer sends by their stream id; a peer that names none gets one
    // stream, as browsers do.
    std::map<QString, std::vector<std::shared_ptr<GstMediaStreamTrack>>> groups;
    std::vector<QString> order;
    for (const auto& section : remote) {
        if ((section.kind != u"audio" && section.kind != u"video") || !section.writerSends())
            continue;
        const QString streamId = section.streamId.isEmpty() ? QStringLiteral("default") : section.streamId;
        const QString trackId = section.trackId.isEmpty() ? section.kind + section.mid : section.trackId;
        auto relay = _shared->relayForMid(section.mid);
        if (!groups.count(streamId))
            order.push_back(streamId);
        groups[streamId].push_back(std::make_shared<GstMediaStreamTrack>(trackId, section.kind, relay));
    }

    std::vector<std::shared_ptr<GstMediaStream>> added;
    for (const QString& id : order) {
        if (_remoteStreams.count(id))
            continue;
        auto stream = std::make_shared<GstMediaStream>(id, groups[id]);
        _remoteStreams[id] = stream;
        added.push_back(stream);
    }
    std::vector<std::shared_ptr<GstMediaStream>> removed;
    for (auto it = _remoteStreams.begin(); it != _remoteStreams.end();) {
        if (groups.count(it->first)) {
            ++it;
        } else {
            removed.push_back(it->second);
            it = _remoteStreams.erase(it);
        }
    }
    // A hook may close the connection: stop calling hooks as soon as it does.
    for (const auto& stream : removed)
        if (!_closed && onremovestream)
            onremovestream(stream);
    for (const auto& stream : added)
        if (!_closed && onaddstream)
            onaddstream(stream);
}

void GstPeerConnection::handleIceCandidate(int mline, const QString& candidate) {
    if (_closed || !onicecandidate)
        return;
    RTCIceCandidate result;
    result.candidate = candidate;
    result.sdpMLineIndex = mline;
    if (mline >= 0 && mline < int(_localSections.size()))
        result.sdpMid = _localSections[size_t(mline)].mid;
    else
        result.sdpMid = QString::number(mline);
    onicecandidate(result);
}

void GstPeerConnection::handleIceConnectionState(int state) {
    if (_closed)
        return;
    _iceState = iceStateFrom(state);
    diagnostics::logLine(QStringLiteral("webrtc ice-connection-state: %1").arg(iceStateName(_iceState)));
    // A stalled connection stays reported as disconnected until media flows again.
    if (_mediaStalled &&
        (_iceState == RTCIceConnectionState::Connected || _iceState == RTCIceConnectionState::Completed))
        return;
    _mediaStalled = false;
    reportIceState(_iceState);
}

void GstPeerConnection::checkMediaFlow() {
    const qint64 last = _shared->lastMediaMs.load(std::memory_order_relaxed);
    if (_closed || last == 0)
        return; // nothing received yet: ICE itself reports a peer that never answers
    const bool connected =
        _iceState == RTCIceConnectionState::Connected || _iceState == RTCIceConnectionState::Completed;
    const qint64 silentMs = steadyNowMs() - last;
    const quint64 pictures = _shared->videoFramesDecoded.load(std::memory_order_relaxed);
    if (!_mediaStalled && connected && silentMs >= mediaGapMs) {
        // A frozen peer can keep ICE "connected" (no consent checks): without this, the last
        // picture would stay on screen as if it were live.
        _mediaStalled = true;
        _picturesBeforeGap = pictures;
        diagnostics::logLine(
            QStringLiteral("webrtc: no media for %1 ms, reported as disconnected").arg(silentMs));
        reportIceState(RTCIceConnectionState::Disconnected);
    } else if (_mediaStalled && silentMs < mediaGapMs &&
               (_picturesBeforeGap == 0 || pictures > _picturesBeforeGap)) {
        // Live again with the first new picture: until then the one on screen is the old one.
        _mediaStalled = false;
        diagnostics::logLine(QStringLiteral("webrtc: media flows again"));
        reportIceState(_iceState);
    }
}

void GstPeerConnection::reportIceState(RTCIceConnectionState state) {
    if (!_closed && oniceconnectionstatechange)
        oniceconnectionstatechange(state);
}

void GstPeerConnection::handleDataChannel(GstWebRTCDataChannel* channel) {
    if (_closed)
        return;
    auto wrapped = GstDataChannel::create(channel, _shared->poster);
    _dataChannels.push_back(wrapped);
    if (ondatachannel)
        ondatachannel(wrapped);
}

namespace {

// Totals of the received video stream in webrtcbin's statistics.
struct ReceivedVideoTotals {
    bool found = false;
    guint64 bytes = 0;
    guint64 packets = 0;
    gint64 packetsLost = 0;
    double jitterSeconds = 0;
};

int clockRateOf(const GstStructure* inbound) {
    GstStructure* source = nullptr;
    if (!gst_structure_get(inbound, "gst-rtpsource-stats", GST_TYPE_STRUCTURE, &source, nullptr) || !source)
        return 0;
    int clockRate = 0;
    gst_structure_get_int(source, "clock-rate", &clockRate);
    gst_structure_free(source);
    return clockRate;
}

// webrtcbin 1.22 labels every inbound-rtp entry of a bundle "video"; the RTP clock rate (90 kHz
// for video, 48 kHz for Opus) tells them apart. The busiest video entry is the picture.
ReceivedVideoTotals receivedVideoTotals(const GstStructure* report) {
    ReceivedVideoTotals totals;
    for (int i = 0; i < gst_structure_n_fields(report); ++i) {
        const GValue* value = gst_structure_get_value(report, gst_structure_nth_field_name(report, i));
        if (!value || !GST_VALUE_HOLDS_STRUCTURE(value))
            continue;
        const GstStructure* entry = gst_value_get_structure(value);
        GstWebRTCStatsType type;
        if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) ||
            type != GST_WEBRTC_STATS_INBOUND_RTP || clockRateOf(entry) != 90000)
            continue;
        guint64 bytes = 0;
        gst_structure_get_uint64(entry, "bytes-received", &bytes);
        if (totals.found && bytes < totals.bytes)
            continue;
        totals.found = true;
        totals.bytes = bytes;
        gst_structure_get_uint64(entry, "packets-received", &totals.packets);
        gst_structure_get_int64(entry, "packets-lost", &totals.packetsLost);
        gst_structure_get_double(entry, "jitter", &totals.jitterSeconds);
    }
    return totals;
}

} // namespace

bool GstPeerConnection::receivedMedia() const {
    return _shared->lastMediaMs.load(std::memory_order_relaxed) != 0;
}

QCoro::Task<RTCReceivedVideoStats> GstPeerConnection::getStats() {
    throwIfClosed();
    auto self = shared_from_this();
    GstElement* webrtc = _webrtc;
    const StructurePtr report = co_await awaitPromiseReply(
        [&](GstPromise* promise) { g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise); });
    throwIfClosed();
    const ReceivedVideoTotals totals = report ? receivedVideoTotals(report.get()) : ReceivedVideoTotals{};
    const StatsReading now{steadyNowMs(), totals.bytes,
                           _shared->videoFramesDecoded.load(std::memory_order_relaxed)};

    RTCReceivedVideoStats stats;
    stats.frameWidth = _shared->videoWidth.load();
    stats.frameHeight = _shared->videoHeight.load();
    stats.packetsReceived = qint64(totals.packets);
    stats.packetsLost = std::max<qint64>(0, totals.packetsLost);
    stats.jitterMs = totals.jitterSeconds * 1000.0;
    // webrtcbin reports no jitter-buffer delay: the jitter buffers' wait for a missing packet.
    stats.jitterBufferDelayMs = double(_jitterBufferLatency.current().count());
    addRetransmissionCounts(stats);
    for (const auto& limiter : _shared->keyFrameLimiters()) {
        stats.keyFrameRequests += qint64(limiter->requestsSent());
        stats.keyFrameRequestsMerged += qint64(limiter->requestsMerged());
    }
    // Rates over the time since the previous reading (the first: since this connection started).
    const qint64 elapsedMs = now.atMs - _lastStatsReading.atMs;
    if (elapsedMs > 0 && now.bytes >= _lastStatsReading.bytes && now.frames >= _lastStatsReading.frames) {
        stats.bitsPerSecond = double(now.bytes - _lastStatsReading.bytes) * 8000.0 / double(elapsedMs);
        stats.framesPerSecond = double(now.frames - _lastStatsReading.frames) * 1000.0 / double(elapsedMs);
    }
    _lastStatsReading = now;
    co_return stats;
}

void GstPeerConnection::setPlaybackDelay(std::chrono::milliseconds delay) {
    if (_closed)
        return;
    delay = std::clamp(delay, std::chrono::milliseconds(0), maxPlaybackDelay);
    for (const auto& queue : _shared->setPlaybackDelay(delay))
        queue->setDelay(delay);
}

PlaybackDelayState GstPeerConnection::playbackDelayState() const {
    const auto queues = _shared->playbackDelayQueues();
    if (queues.empty()) // no picture yet: nothing to wait for but the picture itself
        return {_shared->playbackDelay(), std::chrono::milliseconds(0)};
    return queues.front()->state();
}

QCoro::Task<> GstPeerConnection::close() {
    shutDown();
    co_return;
}

// The received streams' jitter buffers count the packets they asked for again and those that came.
void GstPeerConnection::addRetransmissionCounts(RTCReceivedVideoStats& stats) const {
    GstIterator* jitterBuffers =
        gst_bin_iterate_all_by_element_factory_name(GST_BIN(_webrtc), "rtpjitterbuffer");
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(jitterBuffers, &item) == GST_ITERATOR_OK) {
        GstStructure* counts = nullptr;
        g_object_get(g_value_get_object(&item), "stats", &counts, nullptr);
        if (counts) {
            guint64 requested = 0;
            guint64 repaired = 0;
            gst_structure_get_uint64(counts, "rtx-count", &requested);
            gst_structure_get_uint64(counts, "rtx-success-count", &repaired);
            gst_structure_free(counts);
            stats.retransmissionsRequested += qint64(requested);
            stats.packetsRepaired += qint64(repaired);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(jitterBuffers);
}

// The jitter buffers' wait follows their measured jitter and retransmissions' round trip.
void GstPeerConnection::adaptJitterBufferLatency() {
    if (_closed)
        return;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    AdaptiveJitterBufferLatency::Reading reading;
    std::vector<GstElement*> jitterBuffers;
    GstIterator* found = gst_bin_iterate_all_by_element_factory_name(GST_BIN(_webrtc), "rtpjitterbuffer");
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(found, &item) == GST_ITERATOR_OK) {
        auto* jitterBuffer = GST_ELEMENT(g_value_get_object(&item));
        GstStructure* counts = nullptr;
        g_object_get(jitterBuffer, "stats", &counts, nullptr);
        if (counts) {
            guint64 jitterNs = 0;
            guint64 roundTripNs = 0;
            guint64 requested = 0;
            gst_structure_get_uint64(counts, "avg-jitter", &jitterNs);
            gst_structure_get_uint64(counts, "rtx-rtt", &roundTripNs);
            gst_structure_get_uint64(counts, "rtx-count", &requested);
            gst_structure_free(counts);
            reading.jitter = std::max(reading.jitter, duration_cast<milliseconds>(nanoseconds(jitterNs)));
            reading.retransmissionRoundTrip = std::max(reading.retransmissionRoundTrip,
                                                       duration_cast<milliseconds>(nanoseconds(roundTripNs)));
            reading.retransmissionsRequested += requested;
        }
        jitterBuffers.push_back(GST_ELEMENT(gst_object_ref(jitterBuffer)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(found);

    const guint latencyMs =
        guint(_jitterBufferLatency.update(reading, std::chrono::steady_clock::now()).count());
    _shared->jitterBufferWaitMs = int(latencyMs);
    for (GstElement* jitterBuffer : jitterBuffers) {
        guint current = 0;
        g_object_get(jitterBuffer, "latency", &current, nullptr);
        if (current != latencyMs)
            g_object_set(jitterBuffer, "latency", latencyMs, nullptr);
        gst_object_unref(jitterBuffer);
    }
}

void GstPeerConnection::shutDown() {
    if (_closed)
        return;
    _closed = true;
    _shared->poster->shut();
    _mediaWatch.reset();
    for (auto& [relay, id] : _captureListeners)
        relay->removeListener(id);
    _captureListeners.clear();
    for (gulong handler : _handlers)
        g_signal_handler_disconnect(_webrtc, handler);
    _handlers.clear();
    // Channels go while their webrtcbin still exists.
    for (const auto& channel : _dataChannels)
        channel->detach();
    _dataChannels.clear();
    if (_pipeline) {
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        gst_object_unref(_pipeline);
        _pipeline = nullptr;
        _webrtc = nullptr;
    }
    _shared->dropDecodedPictures();
    process::returnFreedMemorySoon(); // what the call's threads freed
}

} // namespace media::gst
