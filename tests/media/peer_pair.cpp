/*
 * Drives two peer connections against each other so that tests get real offers, candidates and
 * frames. setUp builds a and then b, negotiate passes one offer and one answer between them, and
 * waitForPicture runs the Qt event loop until enough frames are counted. The callbacks installed
 * during setup write into the TestPeer structs, which the waits then poll, so setUp has to finish
 * before either of the others is called.
 */
#include "peer_pair.h"
#include "sync_wait.h"

#include "platform/diagnostics/async_report.h"

#include <QtTest/QTest>

namespace media::testing {

PeerPair::PeerPair() = default;

// Peers that setUp never reached hold null pointers and are skipped. The members outlive this
// body, so the engine and both peers still exist while the closes are waited for.
PeerPair::~PeerPair() {
    for (TestPeer* peer : {&a, &b}) {
        if (peer->connection)
            syncWait(peer->connection->close());
        if (peer->localStream)
            syncWait(peer->localStream->dispose());
    }
}

Json PeerPair::captureConstraints(int width, int height) {
    Json constraints = Json::object();
    constraints["audio"] = true;
    constraints["video"] = {{"mandatory",
                             {{"minWidth", std::to_string(width)},
                              {"minHeight", std::to_string(height)},
                              {"minFrameRate", "30"}}},
                            {"facingMode", "user"},
                            {"optional", Json::array()}};
    return constraints;
}

QCoro::Task<> PeerPair::setUpPeer(TestPeer& peer, TestPeer& other, const Json* constraints) {
    if (constraints)
        peer.localStream = co_await engine.getUserMedia(*constraints);
    Json configuration = {{"iceServers", Json::array()}, {"sdpSemantics", "plan-b"}};
    Json connectionConstraints = {{"mandatory", Json::object()},
                                  {"optional", Json::array({{{"DtlsSrtpKeyAgreement", true}}})}};
    peer.connection = co_await engine.createPeerConnection(configuration, connectionConstraints);
    // The timer starts only for the first stream; a later one joins the list without resetting it.
    peer.connection->onaddstream = [&peer](std::shared_ptr<MediaStream> stream) {
        if (peer.addedStreams.empty())
            peer.sinceFirstStreamAdded.start();
        peer.addedStreams.push_back(stream);
    };
    peer.connection->onremovestream = [&peer](std::shared_ptr<MediaStream> stream) {
        peer.removedStreams.push_back(stream);
    };
    if (peer.localStream)
        co_await peer.connection->addStream(peer.localStream);
    // The other connection is looked up when a candidate arrives, not here: while a is being set
    // up, b has none yet, so candidates must not come before setUp is done.
    peer.connection->onicecandidate = [&other](const RTCIceCandidate& candidate) {
        diagnostics::startWithoutWaiting(other.connection->addIceCandidate(candidate),
                                         QStringLiteral("test candidate"));
    };
    peer.renderer = engine.createVideoRenderer();
    QObject::connect(peer.renderer.get(), &VideoRenderer::frameAvailable, [&peer] { ++peer.framesRendered; });
    co_await peer.renderer->initialize();
}

QCoro::Task<> PeerPair::setUp(const Json* aConstraints, const Json* bConstraints) {
    co_await setUpPeer(a, b, aConstraints);
    co_await setUpPeer(b, a, bConstraints);
}

QCoro::Task<> PeerPair::negotiate(TestPeer& offerer, TestPeer& answerer) {
    RTCSessionDescription offer = co_await offerer.connection->createOffer(Json::object());
    offerer.sentDescriptions.push_back(offer);
    co_await offerer.connection->setLocalDescription(offer);
    co_await answerer.connection->setRemoteDescription(offer);
    RTCSessionDescription answer = co_await answerer.connection->createAnswer(Json::object());
    answerer.sentDescriptions.push_back(answer);
    co_await answerer.connection->setLocalDescription(answer);
    co_await offerer.connection->setRemoteDescription(answer);
}

// Both waits get the full timeout, so with 30000 ms a call can take about 60 s. framesRendered
// counts from setup on and is not reset, so frames shown earlier count towards the three.
bool PeerPair::waitForPicture(TestPeer& peer, QSize size, int timeoutMs) {
    if (!QTest::qWaitFor([&] { return !peer.addedStreams.empty(); }, timeoutMs))
        return false;
    if (peer.renderer->srcObject() != peer.addedStreams.front())
        peer.renderer->setSrcObject(peer.addedStreams.front());
    return QTest::qWaitFor(
        [&] {
            return peer.framesRendered >= 3 && peer.renderer->videoWidth() == size.width() &&
                   peer.renderer->videoHeight() == size.height();
        },
        timeoutMs);
}

} // namespace media::testing
