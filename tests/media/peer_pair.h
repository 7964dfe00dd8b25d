#pragma once
// Two peer connections of the real engine in one process, wired to each other directly: each
// local candidate goes to the other side, descriptions are handed over by the test.

#include "platform/media/gst/gst_media_engine.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>

#include <memory>
#include <vector>

namespace media::testing {

struct TestPeer {
    std::shared_ptr<RTCPeerConnection> connection;
    std::shared_ptr<MediaStream> localStream; // null: receive-only
    std::vector<std::shared_ptr<MediaStream>> addedStreams;
    QElapsedTimer sinceFirstStreamAdded; // started when the first remote stream is announced
    std::vector<std::shared_ptr<MediaStream>> removedStreams;
    std::unique_ptr<VideoRenderer> renderer;
    int framesRendered = 0;
    std::vector<RTCSessionDescription> sentDescriptions;
};

class PeerPair {
  public:
    PeerPair();
    ~PeerPair();

    // Captures (when a constraints object is given), creates and wires both connections.
    QCoro::Task<> setUp(const Json* aConstraints, const Json* bConstraints);
    // One offer/answer round; the descriptions each side sent are kept in sentDescriptions.
    QCoro::Task<> negotiate(TestPeer& offerer, TestPeer& answerer);
    // Shows the peer's first remote stream on its renderer and waits until frames of the given
    // size arrive there. False on timeout.
    bool waitForPicture(TestPeer& peer, QSize size, int timeoutMs = 30000);

    static Json captureConstraints(int width, int height);

    gst::GstMediaEngine engine;
    TestPeer a;
    TestPeer b;

  private:
    QCoro::Task<> setUpPeer(TestPeer& peer, TestPeer& other, const Json* constraints);
};

} // namespace media::testing
