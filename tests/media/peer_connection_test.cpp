// Real GStreamer peer connections on loopback: negotiation both ways, receive-only peers, mute,
// close, renderer life cycle and capture failures.
#include "peer_pair.h"
#include "sync_wait.h"

#include "platform/diagnostics/log.h"
#include "platform/media/gst/gst_media_stream.h"
#include "platform/media/gst/gst_peer_connection.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using media::Json;
using media::MediaError;
using media::testing::PeerPair;
using media::testing::syncWait;
using media::testing::TestPeer;

namespace {

const QSize sizeA{640, 480};
const QSize sizeB{320, 240};

QStringList linesOf(const media::RTCSessionDescription& description) {
    return description.sdp.value_or(QString()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
}

// The direction attribute of the first section of the given kind.
QString directionOf(const media::RTCSessionDescription& description, const QString& kind) {
    bool inSection = false;
    for (const QString& line : linesOf(description)) {
        if (line.startsWith(u"m="))
            inSection = line.startsWith(QStringLiteral("m=") + kind);
        else if (inSection && (line == u"a=sendrecv" || line == u"a=sendonly" || line == u"a=recvonly" ||
                               line == u"a=inactive"))
            return line.mid(2);
    }
    return {};
}

int threadsNamed(const char* prefix) {
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith(prefix))
            ++count;
    }
    return count;
}

} // namespace

TEST(PeerConnectionTest, VideoFlowsBothWaysWhicheverSideOffers) {
    for (const bool aOffers : {true, false}) {
        SCOPED_TRACE(aOffers ? "a offers" : "b offers");
        PeerPair pair;
        const Json constraintsA = PeerPair::captureConstraints(sizeA.width(), sizeA.height());
        const Json constraintsB = PeerPair::captureConstraints(sizeB.width(), sizeB.height());
        syncWait(pair.setUp(&constraintsA, &constraintsB));
        TestPeer& offerer = aOffers ? pair.a : pair.b;
        TestPeer& answerer = aOffers ? pair.b : pair.a;
        syncWait(pair.negotiate(offerer, answerer));

        EXPECT_TRUE(pair.waitForPicture(pair.a, sizeB)) << "a saw " << pair.a.renderer->videoWidth();
        EXPECT_TRUE(pair.waitForPicture(pair.b, sizeA)) << "b saw " << pair.b.renderer->videoWidth();

        for (TestPeer* peer : {&pair.a, &pair.b}) {
            // One remote stream, audio and video together, under the sender's stream id.
            ASSERT_EQ(peer->addedStreams.size(), 1u);
            const auto& stream = peer->addedStreams.front();
            EXPECT_EQ(stream->getAudioTracks().size(), 1u);
            EXPECT_EQ(stream->getVideoTracks().size(), 1u);
            TestPeer& sender = peer == &pair.a ? pair.b : pair.a;
            EXPECT_EQ(stream->id(), sender.localStream->id());
        }

        // What each side sent: both directions in both sections, congestion control and
        // bitrate hints on the video.
        for (const auto& description :
             {offerer.sentDescriptions.front(), answerer.sentDescriptions.front()}) {
            EXPECT_EQ(directionOf(description, "audio"), "sendrecv");
            EXPECT_EQ(directionOf(description, "video"), "sendrecv");
            const QString sdp = *description.sdp;
            EXPECT_TRUE(sdp.contains(QStringLiteral("transport-wide-cc-extensions-01"))) << sdp.toStdString();
            using media::gst::GstPeerConnection;
            EXPECT_TRUE(sdp.contains(
                QStringLiteral("x-google-start-bitrate=%1").arg(GstPeerConnection::videoStartBitrateKbps)));
            EXPECT_TRUE(sdp.contains(QStringLiteral("b=AS:%1").arg(GstPeerConnection::videoBandwidthKbps)));
            // The picture's section first: a Chromium answerer whose first section is our audio
            // starts its video encoder at 300 kbps and shrinks its first frames.
            EXPECT_LT(sdp.indexOf(QStringLiteral("m=video")), sdp.indexOf(QStringLiteral("m=audio")));
        }
    }
}

TEST(PeerConnectionTest, PeerWithoutStreamStillReceives) {
    for (const bool receiverOffers : {true, false}) {
        SCOPED_TRACE(receiverOffers ? "receive-only side offers" : "receive-only side answers");
        PeerPair pair;
        const Json constraintsB = PeerPair::captureConstraints(sizeB.width(), sizeB.height());
        syncWait(pair.setUp(nullptr, &constraintsB));
        if (receiverOffers)
            syncWait(pair.negotiate(pair.a, pair.b));
        else
            syncWait(pair.negotiate(pair.b, pair.a));

        EXPECT_TRUE(pair.waitForPicture(pair.a, sizeB));
        const auto& sent = pair.a.sentDescriptions.front();
        EXPECT_EQ(directionOf(sent, "audio"), "recvonly");
        EXPECT_EQ(directionOf(sent, "video"), "recvonly");
        EXPECT_TRUE(pair.b.addedStreams.empty());
    }
}

TEST(PeerConnectionTest, AnswersAnH264OnlyOfferInH264) {
    // A receive-only offer that lists only H.264 for video: the answerer must send H.264 with the
    // offer's payload type, and the offerer must decode it.
    PeerPair pair;
    const Json constraintsB = PeerPair::captureConstraints(sizeB.width(), sizeB.height());
    syncWait(pair.setUp(nullptr, &constraintsB));
    media::RTCSessionDescription offer = syncWait(pair.a.connection->createOffer(Json::object()));
    QStringList lines = linesOf(offer);
    for (QString& line : lines)
        if (line.startsWith(u"m=video"))
            line.replace(QStringLiteral(" 96 102"), QStringLiteral(" 102")); // VP8 96, H.264 102
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString& line) {
                                   return line.startsWith(u"a=rtpmap:96 ") ||
                                          line.startsWith(u"a=rtcp-fb:96 ") || line.startsWith(u"a=fmtp:96 ");
                               }),
                lines.end());
    offer.sdp = lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
    ASSERT_FALSE(offer.sdp->contains(QStringLiteral("VP8"))) << offer.sdp->toStdString();

    syncWait(pair.a.connection->setLocalDescription(offer));
    syncWait(pair.b.connection->setRemoteDescription(offer));
    const auto answer = syncWait(pair.b.connection->createAnswer(Json::object()));
    EXPECT_TRUE(answer.sdp->contains(QStringLiteral("a=rtpmap:102 H264/90000"))) << answer.sdp->toStdString();
    syncWait(pair.b.connection->setLocalDescription(answer));
    syncWait(pair.a.connection->setRemoteDescription(answer));
    EXPECT_TRUE(pair.waitForPicture(pair.a, sizeB));
}

TEST(PeerConnectionTest, DisablingFirstAudioTrackSendsSilence) {
    PeerPair pair;
    const Json constraintsA = PeerPair::captureConstraints(sizeA.width(), sizeA.height());
    syncWait(pair.setUp(&constraintsA, nullptr));
    syncWait(pair.negotiate(pair.a, pair.b));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pair.b.addedStreams.empty(); }, 30000));

    // Listen to the decoded sound of b's remote audio track (never played, but decoded).
    auto track = std::dynamic_pointer_cast<media::gst::GstMediaStreamTrack>(
        pair.b.addedStreams.front()->getAudioTracks().front());
    ASSERT_TRUE(track && track->relay());
    std::atomic<int> loudBuffers = 0;
    std::atomic<int> quietBuffers = 0;
    const int listener = track->relay()->addListener([&](GstSample* sample) {
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return;
        const auto* samples = reinterpret_cast<const qint16*>(map.data);
        const size_t count = map.size / 2;
        double sum = 0;
        for (size_t i = 0; i < count; ++i)
            sum += double(samples[i]) * samples[i];
        gst_buffer_unmap(buffer, &map);
        const double rms = count ? std::sqrt(sum / double(count)) : 0;
        if (rms > 300)
            ++loudBuffers; // the test tone
        else if (rms < 30)
            ++quietBuffers;
    });

    EXPECT_TRUE(QTest::qWaitFor([&] { return loudBuffers >= 20; }, 30000)) << "the tone never arrived";
    pair.a.localStream->getAudioTracks().front()->setEnabled(false);
    EXPECT_FALSE(pair.a.localStream->getAudioTracks().front()->enabled());
    quietBuffers = 0;
    EXPECT_TRUE(QTest::qWaitFor([&] { return quietBuffers >= 20; }, 30000)) << "still loud after mute";
    loudBuffers = 0;
    QTest::qWait(500);
    EXPECT_EQ(loudBuffers, 0);
    track->relay()->removeListener(listener);
}

TEST(PeerConnectionTest, CloseStopsMediaAndHooks) {
    // Closed right after the description exchange (candidates and state changes still being
    // posted to the Qt thread), or once the picture flows.
    for (const bool whilePictureFlows : {false, true}) {
        SCOPED_TRACE(whilePictureFlows ? "closed while the picture flows" : "closed right after negotiating");
        PeerPair pair;
        const Json constraintsA = PeerPair::captureConstraints(sizeA.width(), sizeA.height());
        syncWait(pair.setUp(&constraintsA, nullptr));
        auto& closing = *pair.b.connection;
        bool closed = false;
        int hooksBeforeClose = 0;
        int hooksAfterClose = 0;
        auto count = [&] { ++(closed ? hooksAfterClose : hooksBeforeClose); };
        auto forwardCandidate = closing.onicecandidate;
        closing.onicecandidate = [&, forwardCandidate](const media::RTCIceCandidate& candidate) {
            count();
            forwardCandidate(candidate);
        };
        closing.oniceconnectionstatechange = [&](media::RTCIceConnectionState) { count(); };
        closing.onaddstream = [&](std::shared_ptr<media::MediaStream> stream) {
            count();
            pair.b.addedStreams.push_back(stream);
        };
        closing.onremovestream = [&](std::shared_ptr<media::MediaStream>) { count(); };
        closing.ondatachannel = [&](std::shared_ptr<media::RTCDataChannel>) { count(); };

        if (whilePictureFlows) {
            syncWait(pair.negotiate(pair.a, pair.b));
            ASSERT_TRUE(pair.waitForPicture(pair.b, sizeA));
        } else {
            // b applies its own answer last and gathers its candidates while the Qt thread is
            // busy: they and the ICE state changes are still queued when b closes.
            const auto offer = syncWait(pair.a.connection->createOffer(Json::object()));
            syncWait(pair.a.connection->setLocalDescription(offer));
            syncWait(closing.setRemoteDescription(offer));
            const auto answer = syncWait(closing.createAnswer(Json::object()));
            syncWait(pair.a.connection->setRemoteDescription(answer));
            syncWait(closing.setLocalDescription(answer));
            QThread::msleep(1500);
        }
        closed = true;
        syncWait(closing.close());
        const int framesAtClose = pair.b.framesRendered;
        QTest::qWait(1500);

        EXPECT_GT(hooksBeforeClose, 0) << "the connection never reported anything";
        EXPECT_EQ(hooksAfterClose, 0);
        // At most a notice already queued before the close.
        EXPECT_LE(pair.b.framesRendered, framesAtClose + 1);
        EXPECT_THROW(syncWait(closing.createOffer(Json::object())), MediaError);
        EXPECT_NO_THROW(syncWait(closing.close()));
    }
}

// Tests run on one machine: the public STUN server of the engine's fallback (and any server off
// loopback) is never handed to webrtcbin, so no test waits on a resolver or leaves the machine.
TEST(PeerConnectionTest, OnlyLoopbackIceServersAreUsedInTests) {
    QStringList log;
    diagnostics::setLogObserver([&log](const QString& line) { log << line; });
    media::gst::GstMediaEngine engine;
    const Json configuration = Json::parse(R"({"iceServers":[{"url":"stun:stun.l.google.com:19302"},
        {"urls":["turn:127.0.0.1:3478","turn:192.0.2.7:3478"],"username":"u","credential":"secret"}],
        "sdpSemantics":"plan-b"})");
    auto connection = syncWait(engine.createPeerConnection(configuration, Json::object()));
    diagnostics::setLogObserver(nullptr);
    EXPECT_TRUE(log.contains(QStringLiteral(
        "webrtc: ICE servers off this machine left out: stun.l.google.com:19302, 192.0.2.7:3478")))
        << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter(QStringLiteral("secret")).isEmpty());
    syncWait(connection->close());
}

TEST(PeerConnectionTest, RendererLifeCycleErrors) {
    media::gst::GstMediaEngine engine;
    auto renderer = engine.createVideoRenderer();
    EXPECT_EQ(renderer->videoWidth(), 0);
    EXPECT_EQ(renderer->srcObject(), nullptr);
    EXPECT_THROW(renderer->setSrcObject(nullptr), MediaError);

    syncWait(renderer->initialize());
    EXPECT_THROW(syncWait(renderer->initialize()), MediaError);
    EXPECT_NO_THROW(renderer->setSrcObject(nullptr));

    // A stream it cannot show (a local capture) is a diagnostic line, not an error.
    QStringList lines;
    diagnostics::setLogObserver([&](const QString& line) { lines << line; });
    auto local = syncWait(engine.getUserMedia(PeerPair::captureConstraints(320, 240)));
    EXPECT_NO_THROW(renderer->setSrcObject(local));
    diagnostics::setLogObserver({});
    EXPECT_EQ(lines.size(), 1);
    EXPECT_TRUE(renderer->latestFrame().isNull());

    syncWait(renderer->dispose());
    EXPECT_EQ(renderer->srcObject(), nullptr);
    EXPECT_THROW(renderer->setSrcObject(local), MediaError);
    EXPECT_THROW(renderer->setSrcObject(nullptr), MediaError);
    EXPECT_NO_THROW(syncWait(renderer->dispose()));
    syncWait(local->dispose());
}

TEST(PeerConnectionTest, CaptureFailuresAndCameraSwitch) {
    media::gst::GstMediaEngine engine;
    const QByteArray saved = qgetenv("KAVELO_CAPTURE");
    // No camera at all, and a camera whose pipeline starts but fails on its first frame: both are
    // a failed getUserMedia, and the microphone started beside the failing camera is let go.
    for (const char* source : {"none", "failing"}) {
        SCOPED_TRACE(source);
        qputenv("KAVELO_CAPTURE", source);
        EXPECT_THROW(syncWait(engine.getUserMedia(PeerPair::captureConstraints(640, 480))), MediaError);
        EXPECT_TRUE(QTest::qWaitFor([] { return threadsNamed("audiotestsrc") == 0; }, 5000));
    }
    qputenv("KAVELO_CAPTURE", saved);

    auto stream = syncWait(engine.getUserMedia(PeerPair::captureConstraints(640, 480)));
    ASSERT_EQ(stream->getTracks().size(), 2u);
    EXPECT_EQ(stream->getTracks()[0]->kind(), "audio");
    EXPECT_THROW(syncWait(engine.switchCamera(stream->getAudioTracks().front())), MediaError);
    EXPECT_NO_THROW(syncWait(engine.switchCamera(stream->getVideoTracks().front())));

    // The capture still produces after the switch, and stops for good with the stream.
    auto track = std::dynamic_pointer_cast<media::gst::GstMediaStreamTrack>(stream->getVideoTracks().front());
    std::atomic<int> samples = 0;
    const int listener = track->relay()->addListener([&](GstSample*) { ++samples; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return samples >= 3; }, 10000));
    syncWait(stream->dispose());
    samples = 0;
    QTest::qWait(300);
    EXPECT_EQ(samples, 0);
    track->relay()->removeListener(listener);
}
