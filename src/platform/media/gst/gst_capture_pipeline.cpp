/*
 * Builds and runs a live pipeline of source, converter bin and appsink, and hands the samples
 * pulled from the sink to the relay. start() only sets it playing; waitUntilProducing() then
 * awaits an outcome that a sample, a bus error or a timer settles. Samples and bus messages arrive
 * on GStreamer threads, so the outcome has its own lock and log lines go through the poster.
 * tearDown() leaves the object restartable, as switchToNextDevice() needs, while stop() is final.
 * The relay outlives each pipeline, so listeners stay registered across a camera switch.
 */
#include "platform/media/gst/gst_capture_pipeline.h"

#include "platform/diagnostics/log.h"
#include "platform/media/gst/capture_devices.h"
#include "platform/media/gst/gst_runtime.h"
#include "platform/media/media_engine.h"

#include <gst/app/gstappsink.h>

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QTimer>
#include <QtGlobal>

#include <mutex>

namespace media::gst {

// Settled once, by the first sample, the first error or the timeout, whichever comes first; the
// text is empty for a sample.
struct GstCapturePipeline::StartOutcome {
    std::mutex mutex;
    bool settled = false;
    QPromise<QString> promise;

    StartOutcome() { promise.start(); }
    void settle(const QString& failure) {
        // The callers run on different threads, and the promise may be finished only once. If a
        // sample settles it after 300 ms, a timer firing at 2000 ms finds settled set and leaves
        // the empty text in place.
        std::lock_guard lock(mutex);
        if (settled)
            return;
        settled = true;
        promise.addResult(failure);
        promise.finish();
    }
};

namespace {
// What the bus handler of one started pipeline reaches.
struct BusContext {
    std::shared_ptr<MainThreadPoster> poster;
    std::shared_ptr<GstCapturePipeline::StartOutcome> startOutcome;
};
} // namespace

GstCapturePipeline::Source GstCapturePipeline::sourceFromEnvironment() {
    const QString value = qEnvironmentVariable("KAVELO_CAPTURE").trimmed().toLower();
    if (value == u"test")
        return Source::Test;
    if (value == u"none")
        return Source::None;
    if (value == u"failing")
        return Source::Failing;
    // An unset variable and an unknown value both end here. Matching ignores case and outer
    // spaces, so " Test " selects the test source.
    return Source::Devices;
}

GstCapturePipeline::GstCapturePipeline(QString kind, Source source, VideoCaptureFormat format)
    : _kind(std::move(kind)), _source(source), _format(format) {
    ensureGstreamerInitialized();
}

GstCapturePipeline::~GstCapturePipeline() {
    stop();
}

QString GstCapturePipeline::rawCaps() const {
    // The default format gives width=640,height=480. The fixed size is what makes videoscale
    // resize; the frame rate is left out because videorate limits it in build().
    if (_kind == u"video")
        return QStringLiteral("video/x-raw,format=I420,width=%1,height=%2,pixel-aspect-ratio=1/1")
            .arg(_format.width)
            .arg(_format.height);
    return QStringLiteral("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1");
}

GstElement* GstCapturePipeline::makeSourceElement() {
    const bool video = _kind == u"video";
    if (_source == Source::None)
        throw MediaError("capture is switched off (KAVELO_CAPTURE=none)");
    if (_source == Source::Failing && video) {
        // Buffers without caps: the pipeline starts, then the converter fails on the first one.
        GstElement* element = makeElement("fakesrc");
        g_object_set(element, "is-live", TRUE, nullptr);
        return element;
    }
    // Failing gets this far only for audio, so in that mode the microphone works and just the
    // camera breaks.
    if (_source == Source::Test || _source == Source::Failing) {
        GstElement* element = makeElement(video ? "videotestsrc" : "audiotestsrc");
        g_object_set(element, "is-live", TRUE, nullptr);
        if (video)
            gst_util_set_object_arg(G_OBJECT(element), "pattern", "ball");
        else
            g_object_set(element, "freq", 440.0, "volume", 0.05, nullptr);
        return element;
    }

    std::vector<GstDevice*> devices =
        CaptureDevices::instance().list(video ? "Video/Source" : "Audio/Source");
    GstElement* element = nullptr;
    if (!devices.empty()) {
        // switchToNextDevice() only counts up, and the index is wrapped here against the current
        // list: with two cameras, 2 becomes 0. The check for an empty list also prevents a modulo
        // by zero.
        _deviceIndex %= int(devices.size());
        element = gst_device_create_element(devices[size_t(_deviceIndex)], nullptr);
    }
    for (GstDevice* device : devices)
        gst_object_unref(device);
    // Covers both an empty list and a listed device that could not create its element.
    if (!element)
        throw MediaError(video ? "no camera found" : "no microphone found");
    return element;
}

void GstCapturePipeline::build() {
    const bool video = _kind == u"video";
    GstElement* source = makeSourceElement();
    GstElement* converter;
    try {
        const QString filter = QStringLiteral(" ! capsfilter caps=\"%1\"").arg(rawCaps());
        converter =
            // A camera slower than asked keeps its own rate (only faster ones are thinned out).
            makeBin(video ? QStringLiteral("videoconvert ! videoscale ! videorate drop-only=true max-rate=%1")
                                    .arg(_format.framesPerSecond) +
                                filter
                          : QStringLiteral("audioconvert ! audioresample") + filter);
    } catch (...) {
        // The source is in no bin yet, so nothing else would release it when makeBin() throws.
        gst_object_unref(source);
        throw;
    }
    GstElement* sink = makeElement("appsink");
    // Samples are handed over as they arrive instead of being timed to the clock. With at most two
    // queued, a slow listener costs old samples and does not block the source. Without
    // emit-signals, "new-sample" would not fire.
    g_object_set(sink, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, "emit-signals", TRUE, nullptr);
    // The relay is kept alive by the connection as long as the appsink can call it.
    g_signal_connect_data(
        sink, "new-sample", G_CALLBACK(onNewSample), new std::shared_ptr<FrameRelay>(_relay),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<FrameRelay>*>(data); },
        GConnectFlags(0));

    _pipeline = gst_pipeline_new(video ? "video-capture" : "audio-capture");
    // The pipeline takes over the three elements, so from here on tearDown() releases them all.
    gst_bin_add_many(GST_BIN(_pipeline), source, converter, sink, nullptr);
    if (!gst_element_link_many(source, converter, sink, nullptr)) {
        tearDown();
        throw MediaError("cannot link the capture pipeline");
    }

    // An error before the first sample fails the start; later ones (a camera unplugged) are
    // reported on the Qt thread.
    _startOutcome = std::make_shared<StartOutcome>();
    GstBus* bus = gst_element_get_bus(_pipeline);
    // A sync handler runs on the thread that posts the message, so errors are caught without a
    // main loop watching the bus. Its context holds shared pointers instead of this, so the
    // handler does not depend on the lifetime of the capture object.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                QString text = takeErrorMessage(error, QStringLiteral("unknown error"));
                auto* context = static_cast<BusContext*>(data);
                // Has no effect once a sample has settled the start; the log line is posted in
                // both cases.
                context->startOutcome->settle(text);
                context->poster->post(
                    [text] { diagnostics::logLine(QStringLiteral("capture error: ") + text); });
            }
            gst_message_unref(message); // dropped messages are ours; each holds its source element
            return GST_BUS_DROP;
        },
        new BusContext{_poster, _startOutcome}, [](gpointer data) { delete static_cast<BusContext*>(data); });
    gst_object_unref(bus);
}

void GstCapturePipeline::start() {
    if (_stopped)
        throw MediaError("the capture has been stopped");
    // A second start() keeps the running pipeline and the outcome that a waiter may be holding.
    if (_pipeline)
        return;
    build();
    // A live pipeline usually answers ASYNC or NO_PREROLL here, and both count as started. On
    // failure the pipeline is released first, so that a later start() builds a new one instead of
    // returning early.
    if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        tearDown();
        throw MediaError(QStringLiteral("cannot start the %1 capture").arg(_kind).toStdString());
    }
}

QCoro::Task<> GstCapturePipeline::waitUntilProducing(std::chrono::milliseconds timeout) {
    // A local copy, because a restart during the wait replaces _startOutcome and this wait must
    // stay with the outcome it began with.
    auto outcome = _startOutcome;
    if (!_pipeline || !outcome)
        throw MediaError(QStringLiteral("the %1 capture is not running").arg(_kind).toStdString());
    auto relay = _relay;
    // Samples that passed before this listener was added do no harm, since the next one settles
    // the outcome. An error from before this call has settled it already, and the await below then
    // finishes without waiting for a sample.
    const int listener = relay->addListener([outcome](GstSample*) { outcome->settle({}); });
    // The timer is not cancelled on success. It keeps the outcome alive until it fires, and
    // settle() then ignores it.
    QTimer::singleShot(timeout, [outcome, timeout] {
        outcome->settle(QStringLiteral("no sample within %1 ms").arg(timeout.count()));
    });
    const QString failure = co_await outcome->promise.future();
    // Removed before the failure check, so that a throw does not leave the listener in the relay.
    relay->removeListener(listener);
    if (!failure.isEmpty())
        throw MediaError(
            QStringLiteral("the %1 capture failed after it started: %2").arg(_kind, failure).toStdString());
}

void GstCapturePipeline::tearDown() {
    if (!_pipeline)
        return;
    // Elements must be in the NULL state before their last reference goes. The change also waits
    // for the streaming threads to finish, so this pipeline delivers nothing afterwards, and it
    // must not be called from inside a relay listener, which runs on such a thread.
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    gst_object_unref(_pipeline);
    _pipeline = nullptr;
}

void GstCapturePipeline::stop() {
    _stopped = true;
    _poster->shut();
    tearDown();
}

void GstCapturePipeline::switchToNextDevice() {
    if (_kind != u"video")
        throw MediaError("only a video capture can switch cameras");
    if (_stopped)
        return;
    // The old pipeline has to go before start(), which returns early while one exists. If start()
    // throws, for instance because no camera is left, the capture is idle but not stopped, and
    // another switch can try again.
    ++_deviceIndex;
    tearDown();
    start();
}

GstFlowReturn GstCapturePipeline::onNewSample(GstElement* appsink, gpointer relay) {
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(appsink));
    // Null means the sink has stopped or reached the end of the stream. Otherwise the pulled
    // sample belongs to this function, which releases it once the listeners have run.
    if (!sample)
        return GST_FLOW_EOS;
    (*static_cast<std::shared_ptr<FrameRelay>*>(relay))->deliver(sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

} // namespace media::gst
