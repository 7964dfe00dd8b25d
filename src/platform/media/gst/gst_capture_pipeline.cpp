#include "platform/media/gst/gst_capture_pipeline.h"

#include "platform/diagnostics/log.h"
#include "platform/media/gst/gst_runtime.h"
#include "platform/media/media_engine.h"

#include <gst/app/gstappsink.h>

#include <QtGlobal>

namespace media::gst {

GstCapturePipeline::Source GstCapturePipeline::sourceFromEnvironment() {
    const QString value = qEnvironmentVariable("KAVELO_CAPTURE").trimmed().toLower();
    if (value == u"test")
        return Source::Test;
    if (value == u"none")
        return Source::None;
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
    if (_source == Source::Test) {
        GstElement* element = makeElement(video ? "videotestsrc" : "audiotestsrc");
        g_object_set(element, "is-live", TRUE, nullptr);
        if (video)
            gst_util_set_object_arg(G_OBJECT(element), "pattern", "ball");
        else
            g_object_set(element, "freq", 440.0, "volume", 0.05, nullptr);
        return element;
    }

    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, video ? "Video/Source" : "Audio/Source", nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor);
    const int count = int(g_list_length(devices));
    GstElement* element = nullptr;
    if (count > 0) {
        _deviceIndex %= count;
        auto* device = GST_DEVICE(g_list_nth_data(devices, guint(_deviceIndex)));
        element = gst_device_create_element(device, nullptr);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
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
        gst_object_unref(source);
        throw;
    }
    GstElement* sink = makeElement("appsink");
    g_object_set(sink, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, "emit-signals", TRUE, nullptr);
    // The relay is kept alive by the connection as long as the appsink can call it.
    g_signal_connect_data(
        sink, "new-sample", G_CALLBACK(onNewSample), new std::shared_ptr<FrameRelay>(_relay),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<FrameRelay>*>(data); },
        GConnectFlags(0));

    _pipeline = gst_pipeline_new(video ? "video-capture" : "audio-capture");
    gst_bin_add_many(GST_BIN(_pipeline), source, converter, sink, nullptr);
    if (!gst_element_link_many(source, converter, sink, nullptr)) {
        tearDown();
        throw MediaError("cannot link the capture pipeline");
    }

    // Errors after the start (a camera unplugged) are reported on the Qt thread.
    GstBus* bus = gst_element_get_bus(_pipeline);
    auto* poster = new std::shared_ptr<MainThreadPoster>(_poster);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                QString text = takeErrorMessage(error, QStringLiteral("unknown error"));
                (*static_cast<std::shared_ptr<MainThreadPoster>*>(data))->post([text] {
                    diagnostics::logLine(QStringLiteral("capture error: ") + text);
                });
            }
            gst_message_unref(message); // dropped messages are ours; each holds its source element
            return GST_BUS_DROP;
        },
        poster, [](gpointer data) { delete static_cast<std::shared_ptr<MainThreadPoster>*>(data); });
    gst_object_unref(bus);
}

void GstCapturePipeline::start() {
    if (_stopped)
        throw MediaError("the capture has been stopped");
    if (_pipeline)
        return;
    build();
    if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        tearDown();
        throw MediaError(QStringLiteral("cannot start the %1 capture").arg(_kind).toStdString());
    }
}

void GstCapturePipeline::tearDown() {
    if (!_pipeline)
        return;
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
    ++_deviceIndex;
    tearDown();
    start();
}

GstFlowReturn GstCapturePipeline::onNewSample(GstElement* appsink, gpointer relay) {
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(appsink));
    if (!sample)
        return GST_FLOW_EOS;
    (*static_cast<std::shared_ptr<FrameRelay>*>(relay))->deliver(sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

} // namespace media::gst
