#include "platform/media/gst/screen_frame_scaler.h"

#include <libyuv.h>

#include <cstdlib>

namespace media::gst {

namespace {
// The YUV-to-RGB matrix the stream declares; decoders without one get GStreamer's default for
// their size (BT.601 up to 576 lines, BT.709 above).
const libyuv::YuvConstants* matrixOf(const GstVideoInfo& info) {
    const bool full = info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
    switch (info.colorimetry.matrix) {
    case GST_VIDEO_COLOR_MATRIX_BT709:
        return full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    case GST_VIDEO_COLOR_MATRIX_BT2020:
        return full ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    default:
        return full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    }
}
} // namespace

ScreenFrameScaler::~ScreenFrameScaler() {
    if (_pool) {
        gst_buffer_pool_set_active(_pool, FALSE);
        gst_object_unref(_pool);
    }
    if (_outputCaps)
        gst_caps_unref(_outputCaps);
}

// A new size gets a new pool; buffers of the old one still on their way to the screen return to
// it and it goes with the last of them.
bool ScreenFrameScaler::prepareOutput(QSize size) {
    if (_pool && size == _outputSize)
        return true;
    if (_pool) {
        gst_buffer_pool_set_active(_pool, FALSE);
        gst_object_unref(_pool);
        _pool = nullptr;
    }
    if (_outputCaps)
        gst_caps_unref(_outputCaps);
    _outputCaps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT,
                                      size.width(), "height", G_TYPE_INT, size.height(), "pixel-aspect-ratio",
                                      GST_TYPE_FRACTION, 1, 1, nullptr);
    gst_video_info_from_caps(&_outputInfo, _outputCaps);
    _pool = gst_video_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(_pool);
    // Unbounded: the renderer may hold a few frames while the screen is busy.
    gst_buffer_pool_config_set_params(config, _outputCaps, guint(GST_VIDEO_INFO_SIZE(&_outputInfo)), 2, 0);
    if (!gst_buffer_pool_set_config(_pool, config) || !gst_buffer_pool_set_active(_pool, TRUE)) {
        gst_object_unref(_pool);
        _pool = nullptr;
        return false;
    }
    _outputSize = size;
    return true;
}

// The screen asks for a size in the shape of the picture it has seen. When the phone turns, the
// first pictures of the new shape arrive before the screen has asked again: they keep their own
// shape, fitted inside the asked size, rather than being stretched to the old one.
QSize ScreenFrameScaler::fittedSize(QSize source, QSize target) {
    if (target.isEmpty() || source.isEmpty())
        return source;
    const QSize fitted = source.scaled(target, Qt::KeepAspectRatio);
    // The screen's own rounding of the same shape: the asked size, copied as it is.
    constexpr int roundingSlack = 2;
    if (std::abs(fitted.width() - target.width()) <= roundingSlack &&
        std::abs(fitted.height() - target.height()) <= roundingSlack)
        return target;
    return fitted.expandedTo(QSize(1, 1));
}

GstSample* ScreenFrameScaler::toScreen(GstSample* decoded, QSize target) {
    GstCaps* caps = gst_sample_get_caps(decoded);
    GstBuffer* buffer = gst_sample_get_buffer(decoded);
    GstVideoInfo input;
    if (!caps || !buffer || !gst_video_info_from_caps(&input, caps) ||
        GST_VIDEO_INFO_FORMAT(&input) != GST_VIDEO_FORMAT_I420)
        return nullptr;
    const QSize source(GST_VIDEO_INFO_WIDTH(&input), GST_VIDEO_INFO_HEIGHT(&input));
    const QSize size = fittedSize(source, target);
    if (source.isEmpty() || !prepareOutput(size))
        return nullptr;

    GstVideoFrame in;
    if (!gst_video_frame_map(&in, &input, buffer, GST_MAP_READ))
        return nullptr;
    GstBuffer* output = nullptr;
    GstVideoFrame out;
    if (gst_buffer_pool_acquire_buffer(_pool, &output, nullptr) != GST_FLOW_OK) {
        gst_video_frame_unmap(&in);
        return nullptr;
    }
    if (!gst_video_frame_map(&out, &_outputInfo, output, GST_MAP_WRITE)) {
        gst_buffer_unref(output);
        gst_video_frame_unmap(&in);
        return nullptr;
    }

    const auto* y = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&in, 0));
    const auto* u = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&in, 1));
    const auto* v = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&in, 2));
    const int yStride = GST_VIDEO_FRAME_PLANE_STRIDE(&in, 0);
    const int uStride = GST_VIDEO_FRAME_PLANE_STRIDE(&in, 1);
    const int vStride = GST_VIDEO_FRAME_PLANE_STRIDE(&in, 2);
    auto* pixels = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0);
    const libyuv::YuvConstants* matrix = matrixOf(input);
    // libyuv's "ARGB" is B, G, R, A in memory: BGRx, with the fourth byte set to 255.
    if (size == source) {
        libyuv::I420ToARGBMatrix(y, yStride, u, uStride, v, vStride, pixels, stride, matrix, size.width(),
                                 size.height());
    } else {
        // Converting first and then scaling the RGB picture costs less than scaling the three
        // planes and converting the result (0.44 against 0.65 ms for 1280x720 to 1024x576).
        // Nearest-neighbour: the look of the painter's fast scaling, at half bilinear's cost.
        const int fullStride = source.width() * 4;
        _converted.resize(size_t(fullStride) * size_t(source.height()));
        libyuv::I420ToARGBMatrix(y, yStride, u, uStride, v, vStride, _converted.data(), fullStride, matrix,
                                 source.width(), source.height());
        libyuv::ARGBScale(_converted.data(), fullStride, source.width(), source.height(), pixels, stride,
                          size.width(), size.height(), libyuv::kFilterNone);
    }
    gst_video_frame_unmap(&out);
    gst_video_frame_unmap(&in);
    GST_BUFFER_PTS(output) = GST_BUFFER_PTS(buffer);
    GST_BUFFER_DURATION(output) = GST_BUFFER_DURATION(buffer);
    GstSample* shown = gst_sample_new(output, _outputCaps, nullptr, nullptr);
    gst_buffer_unref(output);
    return shown;
}

} // namespace media::gst
