#pragma once
// One captured source (a camera or a microphone, or their test stand-ins) in a pipeline of its
// own, ending in an appsink whose raw samples go to a FrameRelay. Peer connections listen to the
// relay and encode what they hear; stopping the pipeline silences them all.
//
// Where the media comes from is chosen by the environment variable KAVELO_CAPTURE:
//   unset or "devices"  the platform's first camera and microphone (CaptureDevices)
//   "test"              a moving test pattern and a quiet tone
//   "none"              capture fails, as on a machine without a camera
//   "failing"           tests only: the camera starts, then fails (its caps cannot be negotiated)
//
// A source can fail after its pipeline has started (a busy camera, caps that cannot be
// negotiated): waitUntilProducing() tells a capture that works from one that only started.

#include "platform/media/gst/frame_relay.h"
#include "platform/media/gst/main_thread_poster.h"

#include <gst/gst.h>

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>

#include <memory>

namespace media::gst {

struct VideoCaptureFormat {
    int width = 640;
    int height = 480;
    int framesPerSecond = 30;
};

class GstCapturePipeline {
  public:
    enum class Source { Devices, Test, None, Failing };
    static Source sourceFromEnvironment();

    // kind is "audio" or "video". Nothing runs before start().
    GstCapturePipeline(QString kind, Source source, VideoCaptureFormat format);
    ~GstCapturePipeline();
    GstCapturePipeline(const GstCapturePipeline&) = delete;
    GstCapturePipeline& operator=(const GstCapturePipeline&) = delete;

    // Opens the source and starts producing samples; throws MediaError when it cannot.
    void start();
    // After start(): completes at the first sample; throws MediaError when the pipeline reports an
    // error first, or when no sample arrives within the timeout.
    QCoro::Task<> waitUntilProducing(std::chrono::milliseconds timeout);
    // Releases the source for good. Safe to call more than once.
    void stop();
    // Video only: moves to the next camera CaptureDevices lists (wrapping around). With one
    // camera, or with the test source, the capture simply restarts.
    void switchToNextDevice();

    const QString& kind() const { return _kind; }
    std::shared_ptr<FrameRelay> relay() const { return _relay; }
    // The raw caps the relay's samples carry (video: at most the asked frame rate).
    QString rawCaps() const;

    // What decides the outcome of waitUntilProducing (defined in the .cpp).
    struct StartOutcome;

  private:
    GstElement* makeSourceElement();
    void build();
    void tearDown();
    static GstFlowReturn onNewSample(GstElement* appsink, gpointer relay);

    QString _kind;
    Source _source;
    VideoCaptureFormat _format;
    int _deviceIndex = 0;
    bool _stopped = false;
    GstElement* _pipeline = nullptr;
    std::shared_ptr<FrameRelay> _relay = std::make_shared<FrameRelay>();
    std::shared_ptr<MainThreadPoster> _poster = MainThreadPoster::create();
    std::shared_ptr<StartOutcome> _startOutcome; // of the running pipeline
};

} // namespace media::gst
