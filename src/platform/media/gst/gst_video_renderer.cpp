#include "platform/media/gst/gst_video_renderer.h"

#include "platform/diagnostics/log.h"
#include "platform/media/gst/gst_media_stream.h"
#include "platform/media/gst/gst_runtime.h"

#include <gst/video/video.h>

namespace media::gst {

GstVideoRenderer::GstVideoRenderer(QObject* parent) : VideoRenderer(parent) {
    ensureGstreamerInitialized();
}

GstVideoRenderer::~GstVideoRenderer() {
    detach();
    _poster->shut();
}

QCoro::Task<> GstVideoRenderer::initialize() {
    if (_stage != Stage::Created)
        throw MediaError(_stage == Stage::Disposed ? "the renderer has been disposed"
                                                   : "the renderer is already initialized");
    // The render target is the latest-frame slot; a VideoView paints it.
    _stage = Stage::Initialized;
    co_return;
}

void GstVideoRenderer::setSrcObject(std::shared_ptr<MediaStream> stream) {
    if (_stage == Stage::Created)
        throw MediaError("the renderer is not initialized");
    if (_stage == Stage::Disposed)
        throw MediaError("the renderer has been disposed");
    detach();
    _stream = stream;
    if (!stream) {
        setSize(0, 0);
        return;
    }
    auto ours = std::dynamic_pointer_cast<GstMediaStream>(stream);
    auto track = ours ? ours->firstTrackOf(u"video") : nullptr;
    if (!track || !track->relay() || track->isLocal()) {
        // Not something this renderer can show; the caller carries on.
        diagnostics::logLine(
            QStringLiteral("VideoRenderer: stream %1 has no picture to show").arg(stream->id()));
        return;
    }
    _relay = track->relay();
    _relay->requestSize(_requestedSize);
    _listener = _relay->addListener([slot = _slot, poster = _poster, this](GstSample* sample) {
        std::lock_guard lock(slot->mutex);
        if (slot->sample)
            gst_sample_unref(slot->sample);
        slot->sample = gst_sample_ref(sample);
        if (!slot->noticePending) {
            slot->noticePending = true;
            // Runs only while the renderer lives: its poster is shut before it goes.
            poster->post([this] { takeFrameNotice(); });
        }
    });
}

void GstVideoRenderer::detach() {
    if (_relay) {
        _relay->removeListener(_listener); // waits for a delivery in progress
        _relay.reset();
    }
    std::lock_guard lock(_slot->mutex);
    if (_slot->sample)
        gst_sample_unref(_slot->sample);
    _slot->sample = nullptr;
    _slot->noticePending = false;
    _frame = QImage();
}

void GstVideoRenderer::requestFrameSize(QSize size) {
    _requestedSize = size;
    if (_relay)
        _relay->requestSize(size);
}

QCoro::Task<> GstVideoRenderer::dispose() {
    if (_stage == Stage::Disposed)
        co_return;
    _stage = Stage::Disposed;
    detach();
    _stream.reset();
    setSize(0, 0);
}

namespace {
// Keeps the sample and its mapping alive as long as the QImage that wraps the pixels.
struct MappedFrame {
    GstSample* sample;
    GstVideoFrame frame;
};

// Wraps a BGRx sample's pixels without copying them; null for anything else.
QImage wrap(GstSample* sample) {
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    auto* mapped = new MappedFrame{sample, {}};
    if (!caps || !gst_video_info_from_caps(&info, caps) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRx ||
        !gst_video_frame_map(&mapped->frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        gst_sample_unref(sample);
        delete mapped;
        return {};
    }
    // BGRx in memory is 0xffRRGGBB read as a little-endian word: QImage's RGB32.
    return QImage(
        static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->frame, 0)),
        GST_VIDEO_FRAME_WIDTH(&mapped->frame), GST_VIDEO_FRAME_HEIGHT(&mapped->frame),
        GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->frame, 0), QImage::Format_RGB32,
        [](void* data) {
            auto* mapped = static_cast<MappedFrame*>(data);
            gst_video_frame_unmap(&mapped->frame);
            gst_sample_unref(mapped->sample);
            delete mapped;
        },
        mapped);
}

QSize sizeOf(GstSample* sample) {
    int width = 0;
    int height = 0;
    GstCaps* caps = gst_sample_get_caps(sample);
    if (const GstStructure* structure = caps ? gst_caps_get_structure(caps, 0) : nullptr) {
        gst_structure_get_int(structure, "width", &width);
        gst_structure_get_int(structure, "height", &height);
    }
    return {width, height};
}
} // namespace

void GstVideoRenderer::takeFrameNotice() {
    GstSample* sample = nullptr;
    {
        std::lock_guard lock(_slot->mutex);
        _slot->noticePending = false;
        std::swap(sample, _slot->sample);
    }
    if (!sample)
        return;
    // The received size, not the size the picture was scaled to.
    QSize received = _relay ? _relay->sourceSize() : QSize();
    if (received.isEmpty())
        received = sizeOf(sample);
    _frame = wrap(sample);
    setSize(received.width(), received.height());
    emit frameAvailable();
}

QImage GstVideoRenderer::snapshotFrame() const {
    GstSample* source = _relay ? _relay->latestSource() : nullptr;
    if (!source)
        return _frame.copy();
    QImage still;
    GstVideoInfo in;
    if (gst_video_info_from_caps(&in, gst_sample_get_caps(source))) {
        GstVideoFrame inFrame;
        if (gst_video_frame_map(&inFrame, &in, gst_sample_get_buffer(source), GST_MAP_READ)) {
            still = QImage(GST_VIDEO_INFO_WIDTH(&in), GST_VIDEO_INFO_HEIGHT(&in), QImage::Format_RGB32);
            GstVideoInfo out;
            gst_video_info_set_format(&out, GST_VIDEO_FORMAT_BGRx, guint(still.width()),
                                      guint(still.height()));
            // The converter writes straight into the image's rows.
            GstBuffer* target =
                gst_buffer_new_wrapped_full(GstMemoryFlags(0), still.bits(), gsize(still.sizeInBytes()), 0,
                                            gsize(still.sizeInBytes()), nullptr, nullptr);
            GstVideoFrame outFrame;
            GstVideoConverter* converter = gst_video_converter_new(&in, &out, nullptr);
            const bool converted = GST_VIDEO_INFO_PLANE_STRIDE(&out, 0) == still.bytesPerLine() &&
                                   converter && gst_video_frame_map(&outFrame, &out, target, GST_MAP_WRITE);
            if (converted) {
                gst_video_converter_frame(converter, &inFrame, &outFrame);
                gst_video_frame_unmap(&outFrame);
            } else {
                still = QImage();
            }
            if (converter)
                gst_video_converter_free(converter);
            gst_buffer_unref(target);
            gst_video_frame_unmap(&inFrame);
        }
    }
    gst_sample_unref(source);
    return still;
}

void GstVideoRenderer::setSize(int width, int height) {
    if (width == _width && height == _height)
        return;
    _width = width;
    _height = height;
    emit sizeChanged();
}

} // namespace media::gst
