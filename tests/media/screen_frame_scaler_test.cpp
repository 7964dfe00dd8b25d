// The picture the screen paints: a four-colour I420 picture through ScreenFrameScaler, checked
// against the standard YUV-to-RGB equations of the matrix and range its caps declare.
#include "platform/media/gst/gst_runtime.h"
#include "platform/media/gst/screen_frame_scaler.h"

#include <gst/video/video.h>

#include <gtest/gtest.h>

#include <QSize>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

using media::gst::ScreenFrameScaler;

namespace {

struct Yuv {
    int y, u, v;
};
struct Rgb {
    int r, g, b;
};

// Top left, top right, bottom left, bottom right: a red, a green, a blue and a grey as BT.601
// would code them; other matrices make other colours of them, which is the point.
constexpr std::array<Yuv, 4> quadrants{{{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {180, 128, 128}}};

Rgb expectedRgb(Yuv in, GstVideoColorMatrix matrix, GstVideoColorRange range) {
    double kr = 0.299, kb = 0.114;
    if (matrix == GST_VIDEO_COLOR_MATRIX_BT709) {
        kr = 0.2126;
        kb = 0.0722;
    } else if (matrix == GST_VIDEO_COLOR_MATRIX_BT2020) {
        kr = 0.2627;
        kb = 0.0593;
    }
    const bool full = range == GST_VIDEO_COLOR_RANGE_0_255;
    const double y = full ? in.y / 255.0 : (in.y - 16) / 219.0;
    const double cb = (in.u - 128) / (full ? 255.0 : 224.0);
    const double cr = (in.v - 128) / (full ? 255.0 : 224.0);
    const double r = y + 2 * (1 - kr) * cr;
    const double b = y + 2 * (1 - kb) * cb;
    const double g = (y - kr * r - kb * b) / (1 - kr - kb);
    auto byte = [](double value) { return std::clamp(int(std::lround(value * 255)), 0, 255); };
    return {byte(r), byte(g), byte(b)};
}

GstSample* fourColourPicture(QSize size, GstVideoFormat format, GstVideoColorMatrix matrix,
                             GstVideoColorRange range) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, format, guint(size.width()), guint(size.height()));
    info.colorimetry.matrix = matrix;
    info.colorimetry.range = range;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame frame;
    EXPECT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE));
    const int planes = int(GST_VIDEO_FRAME_N_PLANES(&frame));
    for (int plane = 0; plane < planes; ++plane) {
        auto* data = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
        const int width = GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane);
        const int height = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
        // Padding at the ends of the rows gets a value no quadrant has, so reading it shows.
        std::fill(data, data + stride * height, guint8(255));
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) {
                const Yuv& colour = quadrants[(row * 2 >= height ? 2 : 0) + (column * 2 >= width ? 1 : 0)];
                data[row * stride + column] = guint8(plane == 0   ? colour.y
                                                     : plane == 1 ? colour.u
                                                                  : colour.v);
            }
    }
    gst_video_frame_unmap(&frame);
    GstCaps* caps = gst_video_info_to_caps(&info);
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    gst_caps_unref(caps);
    gst_buffer_unref(buffer);
    return sample;
}

struct ScalerCase {
    const char* name;
    QSize source;
    QSize target;
    GstVideoColorMatrix matrix;
    GstVideoColorRange range;
    QSize expectedSize;
};

class ScreenFrameScalerTest : public testing::TestWithParam<ScalerCase> {
  protected:
    void SetUp() override { media::gst::ensureGstreamerInitialized(); }
};

TEST_P(ScreenFrameScalerTest, ShowsEachQuadrantInItsColourAtTheAskedSize) {
    const ScalerCase& c = GetParam();
    ScreenFrameScaler scaler;
    // Twice, so that the second picture comes from the pool the first one set up.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        GstSample* decoded = fourColourPicture(c.source, GST_VIDEO_FORMAT_I420, c.matrix, c.range);
        GstSample* shown = scaler.toScreen(decoded, c.target);
        gst_sample_unref(decoded);
        ASSERT_NE(shown, nullptr);
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(shown)));
        EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_BGRx);
        ASSERT_EQ(QSize(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info)), c.expectedSize);
        GstVideoFrame frame;
        ASSERT_TRUE(gst_video_frame_map(&frame, &info, gst_sample_get_buffer(shown), GST_MAP_READ));
        const auto* pixels = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        const int width = c.expectedSize.width();
        const int height = c.expectedSize.height();
        // Every pixel, so a quadrant shifted or a padding byte read anywhere shows.
        int wrong = 0;
        std::string first;
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) {
                // Pixels from next to a quadrant's edge may take either side: the scale may be
                // uneven, and a chroma sample covers two pixels of an odd-width picture's edge.
                const double sourceX = (column + 0.5) * c.source.width() / width;
                const double sourceY = (row + 0.5) * c.source.height() / height;
                if (std::abs(sourceX - c.source.width() / 2.0) < 2 ||
                    std::abs(sourceY - c.source.height() / 2.0) < 2)
                    continue;
                const Yuv& in = quadrants[(row * 2 >= height ? 2 : 0) + (column * 2 >= width ? 1 : 0)];
                const Rgb want = expectedRgb(in, c.matrix, c.range);
                const guint8* px = pixels + row * stride + column * 4; // B, G, R, x
                if (std::abs(px[2] - want.r) > 4 || std::abs(px[1] - want.g) > 4 ||
                    std::abs(px[0] - want.b) > 4 || px[3] != 255) {
                    if (wrong++ == 0)
                        first = "at " + std::to_string(column) + "," + std::to_string(row) + ": rgb " +
                                std::to_string(px[2]) + "," + std::to_string(px[1]) + "," +
                                std::to_string(px[0]) + " instead of " + std::to_string(want.r) + "," +
                                std::to_string(want.g) + "," + std::to_string(want.b);
                }
            }
        EXPECT_EQ(wrong, 0) << "first " << first;
        gst_video_frame_unmap(&frame);
        gst_sample_unref(shown);
    }
}

constexpr auto bt601 = GST_VIDEO_COLOR_MATRIX_BT601;
constexpr auto bt709 = GST_VIDEO_COLOR_MATRIX_BT709;
constexpr auto bt2020 = GST_VIDEO_COLOR_MATRIX_BT2020;
constexpr auto limited = GST_VIDEO_COLOR_RANGE_16_235;
constexpr auto full = GST_VIDEO_COLOR_RANGE_0_255;

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenFrameScalerTest,
    testing::Values(ScalerCase{"as_received", {64, 36}, {}, bt601, limited, {64, 36}},
                    ScalerCase{"same_size_asked", {64, 36}, {64, 36}, bt709, limited, {64, 36}},
                    ScalerCase{"smaller", {64, 36}, {32, 18}, bt601, limited, {32, 18}},
                    ScalerCase{"smaller_odd", {64, 36}, {33, 19}, bt709, limited, {33, 19}},
                    // Rows of an odd-width picture are padded: the strides are not the widths.
                    ScalerCase{"padded_rows_larger", {34, 20}, {101, 59}, bt709, limited, {101, 59}},
                    ScalerCase{"full_range_601", {64, 36}, {48, 27}, bt601, full, {48, 27}},
                    ScalerCase{"full_range_709", {64, 36}, {}, bt709, full, {64, 36}},
                    ScalerCase{"bt2020", {64, 36}, {32, 18}, bt2020, limited, {32, 18}},
                    // The phone turned: the screen still asks for the old shape.
                    ScalerCase{"turned_upright", {36, 64}, {64, 36}, bt709, limited, {20, 36}},
                    ScalerCase{"turned_back", {64, 36}, {36, 64}, bt709, limited, {36, 20}}),
    [](const testing::TestParamInfo<ScalerCase>& info) { return std::string(info.param.name); });

TEST(ScreenFrameScaler, GivesNothingForAPictureThatIsNotI420) {
    media::gst::ensureGstreamerInitialized();
    ScreenFrameScaler scaler;
    GstSample* decoded = fourColourPicture({64, 36}, GST_VIDEO_FORMAT_NV12, bt601, limited);
    EXPECT_EQ(scaler.toScreen(decoded, {32, 18}), nullptr);
    gst_sample_unref(decoded);
}

} // namespace
