/*
 * Exercises media::VideoView against a scripted renderer, checking where the picture lands, how it
 * is turned and mirrored, when frames are counted and which frame sizes are requested. Test data
 * goes into the fields of FakeRenderer, and the view reads it back through the VideoRenderer
 * interface. Painting is forced with grab(), and the resulting image is probed at chosen pixels,
 * mostly against pictures whose coloured areas reveal their orientation. The fake emits no signals
 * by itself, so a test that depends on a change notice has to emit it.
 */
#include "platform/media/video_view.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

// A renderer whose frame, size and rotation the test sets directly.
class FakeRenderer : public media::VideoRenderer {
  public:
    QImage frame;
    int width = 0;
    int height = 0;
    int turn = 0;
    std::shared_ptr<media::MediaStream> stream;

    QCoro::Task<> initialize() override { co_return; }
    void setSrcObject(std::shared_ptr<media::MediaStream> s) override { stream = std::move(s); }
    std::shared_ptr<media::MediaStream> srcObject() const override { return stream; }
    QCoro::Task<> dispose() override { co_return; }
    int videoWidth() const override { return width; }
    int videoHeight() const override { return height; }
    int rotation() const override { return turn; }
    QImage latestFrame() const override { return frame; }
    // The deep copy detaches the snapshot from the shared pixel data of `frame`, so a frozen
    // picture does not depend on what the renderer holds later.
    QImage snapshotFrame() const override { return frame.copy(); }
    // Requests are kept in order and with duplicates, so comparing the whole list also catches a
    // size that is asked for twice.
    void requestFrameSize(QSize size) override { requests.push_back(size); }
    std::vector<QSize> requests;
};

class FakeStream : public media::MediaStream {
  public:
    QString id() const override { return QStringLiteral("s"); }
    std::vector<std::shared_ptr<media::MediaStreamTrack>> getAudioTracks() const override { return {}; }
    std::vector<std::shared_ptr<media::MediaStreamTrack>> getVideoTracks() const override { return {}; }
    QCoro::Task<> dispose() override { co_return; }
};

// Left half red, right half blue: tells mirroring and rotation apart.
QImage halves(int width, int height) {
    // A new QImage has uninitialised pixels, so the two rectangles together must cover it; the
    // right one takes the odd column when the width is odd.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height, Qt::red);
    painter.fillRect(width / 2, 0, width - width / 2, height, Qt::blue);
    return image;
}

// A position in view coordinates and the colour expected there after painting.
struct Probe {
    QPoint at;
    QColor color;
};

} // namespace

// The picture takes the largest rectangle of the reported ratio that fits the view, centred. For
// 200x100 in 400x400 the scale is 2, giving 400x200 with (400 - 200) / 2 = 100 above it. At 90 or
// 270 the ratio is taken as 100x200, giving 200x400 with 100 at the left.
TEST(VideoViewTest, FitsContainCentredWithRotationAndMirror) {
    const QColor background = Qt::green;
    struct Case {
        const char* name;
        QSize view;
        QSize frame;
        QSize reported; // what the renderer says the size is
        int rotation;
        bool mirror;
        // The rectangle as x, y, width, height. With no reported size it is a square of the
        // shorter side: 200x200 in a 400x200 view, starting at x 100, with the 200x100 frame
        // stretched to fill it.
        QRectF expected;
        // Probes sit well inside a colour, except in the case of a frame at the shown size, where
        // they check the exact borders: row 99 is background, row 100 is picture, and red turns to
        // blue between columns 199 and 200.
        std::vector<Probe> probes;
    } cases[] = {
        {"landscape in a square",
         {400, 400},
         {200, 100},
         {200, 100},
         0,
         false,
         {0, 100, 400, 200},
         {{{100, 200}, Qt::red}, {{300, 200}, Qt::blue}, {{200, 50}, background}, {{200, 350}, background}}},
        {"mirrored",
         {400, 400},
         {200, 100},
         {200, 100},
         0,
         true,
         {0, 100, 400, 200},
         {{{100, 200}, Qt::blue}, {{300, 200}, Qt::red}}},
        {"rotated 90: left edge at the top, ratio inverted",
         {400, 400},
         {200, 100},
         {200, 100},
         90,
         false,
         {100, 0, 200, 400},
         {{{200, 100}, Qt::red}, {{200, 300}, Qt::blue}, {{50, 200}, background}}},
        {"rotated 270",
         {400, 400},
         {200, 100},
         {200, 100},
         270,
         false,
         {100, 0, 200, 400},
         {{{200, 100}, Qt::blue}, {{200, 300}, Qt::red}}},
        {"rotated 180 and mirrored",
         {400, 400},
         {200, 100},
         {200, 100},
         180,
         true,
         {0, 100, 400, 200},
         {{{100, 200}, Qt::red}, {{300, 200}, Qt::blue}}},
        {"square in a wide view: pillar boxes",
         {400, 100},
         {100, 100},
         {100, 100},
         0,
         false,
         {150, 0, 100, 100},
         {{{100, 50}, background}, {{180, 50}, Qt::red}, {{220, 50}, Qt::blue}, {{300, 50}, background}}},
        {"a frame at the shown size: copied as it is, the background only around it",
         {400, 400},
         {400, 200},
         {1280, 640},
         0,
         false,
         {0, 100, 400, 200},
         {{{0, 99}, background},
          {{0, 100}, Qt::red},
          {{199, 299}, Qt::red},
          {{200, 100}, Qt::blue},
          {{399, 299}, Qt::blue},
          {{399, 300}, background}}},
        {"no reported size: ratio 1",
         {400, 200},
         {200, 100},
         {0, 0},
         0,
         false,
         {100, 0, 200, 200},
         {{{50, 100}, background}, {{150, 100}, Qt::red}, {{250, 100}, Qt::blue}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        renderer.frame = halves(c.frame.width(), c.frame.height());
        renderer.width = c.reported.width();
        renderer.height = c.reported.height();
        renderer.turn = c.rotation;
        // The stream's content does not matter, but without a source the view would paint only its
        // background.
        renderer.stream = std::make_shared<FakeStream>();

        // Declared after the renderer, so the view is destroyed first and its renderer pointer is
        // valid for its whole life.
        media::VideoView view;
        view.setRenderer(&renderer);
        view.setBackgroundColor(background);
        view.setMirror(c.mirror);
        view.resize(c.view);
        // Read before the first grab, so the rectangle has to be right without a paint having
        // happened.
        EXPECT_EQ(view.pictureRect(), c.expected);

        // grab() paints the widget synchronously even though it was never shown. The image is in
        // device pixels, so probes match view coordinates only at a device pixel ratio of 1.
        const QImage shot = view.grab().toImage();
        for (const auto& probe : c.probes)
            EXPECT_EQ(shot.pixelColor(probe.at), probe.color) << "at " << probe.at.x() << "," << probe.at.y();
        // A new view is made for each case, so its single grab must count as exactly one painted
        // frame.
        EXPECT_EQ(view.framesPainted(), 1u);
    }
}

TEST(VideoViewTest, ShowsNothingWithoutSourceAndCountsPaintedFrames) {
    FakeRenderer renderer;
    renderer.frame = halves(200, 100);
    renderer.width = 200;
    renderer.height = 100;

    media::VideoView view;
    view.resize(200, 100);
    view.setBackgroundColor(Qt::black);
    view.setRenderer(&renderer);
    int signalled = 0;
    // The signal must carry the frame at its own size, and it must fire once for each painted
    // frame, which the comparison with framesPainted() further down confirms.
    QObject::connect(&view, &media::VideoView::framePainted, [&](const QImage& frame) {
        ++signalled;
        EXPECT_EQ(frame.size(), QSize(200, 100));
    });

    QImage shot = view.grab().toImage();
    EXPECT_EQ(shot.pixelColor(50, 50), QColor(Qt::black)); // a frame, but no source
    EXPECT_EQ(view.framesPainted(), 0u);

    // The source appears without any signal, so the next grab shows red only if the view looks at
    // srcObject() again by then.
    renderer.stream = std::make_shared<FakeStream>();
    shot = view.grab().toImage();
    EXPECT_EQ(shot.pixelColor(50, 50), QColor(Qt::red));
    view.grab();
    // Two grabs since the source was set; the earlier one without a source must not be counted.
    EXPECT_EQ(view.framesPainted(), 2u);
    EXPECT_EQ(signalled, 2);

    // A renderer that goes away leaves an empty view, not a dangling pointer.
    {
        FakeRenderer shortLived;
        shortLived.frame = halves(10, 10);
        // Given a source too, so the black view afterwards comes from the renderer being gone and
        // not from a missing stream.
        shortLived.stream = renderer.stream;
        view.setRenderer(&shortLived);
    }
    EXPECT_EQ(view.renderer(), nullptr);
    EXPECT_EQ(view.grab().toImage().pixelColor(50, 50), QColor(Qt::black));
}

// The view asks for frames at the size it shows them, before rotation; the view under a twin
// leaves that to the twin.
TEST(VideoViewTest, AsksTheRendererForFramesAtTheShownSize) {
    // The expected sizes are the fitted picture with its turn undone. 1280x720 at 90 counts as
    // 720x1280, which fits 800x600 as 337.5x600; turned back that is 600x337.5, rounded to
    // 600x338.
    const struct Case {
        const char* name;
        QSize reported;
        int rotation;
        bool paintsPicture;
        std::vector<QSize> expected; // at 400x400, then at 800x600
    } cases[] = {
        {"landscape", {1280, 720}, 0, true, {{400, 225}, {800, 450}}},
        {"rotated 90: the unrotated size", {1280, 720}, 90, true, {{400, 225}, {600, 338}}},
        {"no reported size yet", {0, 0}, 0, true, {}},
        {"under a twin", {1280, 720}, 0, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        renderer.width = c.reported.width();
        renderer.height = c.reported.height();
        renderer.turn = c.rotation;
        renderer.stream = std::make_shared<FakeStream>();

        media::VideoView view;
        view.setPaintsPicture(c.paintsPicture);
        view.resize(400, 400);
        // A hidden widget puts off its resize event until it is shown, and nothing is grabbed
        // here, so the view has to be visible for the later resize to take effect at once.
        view.show();
        // Set after the first resize, so attaching the renderer must by itself produce the request
        // for 400x400.
        view.setRenderer(&renderer);
        view.resize(800, 600);
        // The same size again must add no third entry to the requests.
        view.resize(800, 600);
        EXPECT_EQ(renderer.requests, c.expected);
    }

    // A size the renderer reports later is asked for then.
    FakeRenderer renderer;
    renderer.stream = std::make_shared<FakeStream>();
    media::VideoView view;
    view.resize(400, 400);
    view.setRenderer(&renderer);
    // The reported size is still 0x0, so there is no ratio to fit and nothing may be requested.
    EXPECT_TRUE(renderer.requests.empty());
    renderer.width = 100;
    renderer.height = 200;
    // Changing the fields alone tells the view nothing; this signal makes it fit 100x200 into
    // 400x400, which gives 200x400.
    emit renderer.sizeChanged();
    EXPECT_EQ(renderer.requests, std::vector<QSize>{QSize(200, 400)});
}

namespace {
// Four quadrants of four colours: every turn and flip of it looks different.
QImage quadrants(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, Qt::red);
    painter.fillRect(width / 2, 0, width - width / 2, height / 2, Qt::green);
    painter.fillRect(0, height / 2, width / 2, height - height / 2, Qt::blue);
    painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, Qt::white);
    return image;
}

// The colours at the middles of the top-left, top-right, bottom-left and bottom-right quarters of
// `area` in `image`.
std::vector<QColor> quarterColours(const QImage& image, const QRect& area) {
    // Sampling the middles of the quarters keeps clear of the colour borders, so rounding of the
    // area or smoothing during scaling does not change the result.
    std::vector<QColor> colours;
    for (const auto& [fx, fy] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}})
        colours.push_back(
            image.pixelColor(area.left() + int(fx * area.width()), area.top() + int(fy * area.height())));
    return colours;
}
} // namespace

// The view's own turn adds to the renderer's, clockwise; the mirror flips what is seen left to
// right after the turn. A snapshot (orientedFrame) must show the same as the view.
TEST(VideoViewTest, ViewRotationAndMirrorTurnThePictureAsShownAndAsSnapshot) {
    const QColor R = Qt::red, G = Qt::green, B = Qt::blue, W = Qt::white;
    // Turning R G / B W by 90 clockwise moves the bottom-left to the top-left, giving B R / W G;
    // mirroring that afterwards gives R B / G W. Mirroring first would give W G / B R, so the
    // cases also fix the order of the two steps.
    struct Case {
        const char* name;
        int rendererRotation;
        int viewRotation;
        bool mirror;
        std::vector<QColor> expected; // TL, TR, BL, BR as shown
    } cases[] = {
        {"as received", 0, 0, false, {R, G, B, W}},
        {"mirrored", 0, 0, true, {G, R, W, B}},
        {"turned 90 clockwise", 0, 90, false, {B, R, W, G}},
        {"turned 90 and mirrored", 0, 90, true, {R, B, G, W}},
        {"turned 180", 0, 180, false, {W, B, G, R}},
        {"turned 270", 0, 270, false, {G, W, R, B}},
        {"renderer 90 plus view 90", 90, 90, false, {W, B, G, R}},
        {"renderer 270 plus view 180, mirrored", 270, 180, true, {R, B, G, W}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        renderer.frame = quadrants(320, 180);
        renderer.width = 320;
        renderer.height = 180;
        renderer.turn = c.rendererRotation;
        renderer.stream = std::make_shared<FakeStream>();

        media::VideoView view;
        view.setRenderer(&renderer);
        view.setRotation(c.viewRotation);
        view.setMirror(c.mirror);
        view.resize(400, 400);
        const QImage shot = view.grab().toImage();
        EXPECT_EQ(quarterColours(shot, view.pictureRect().toAlignedRect()), c.expected);

        // orientedFrame() is given the sum already wrapped, for example 270 + 180 = 450, which
        // becomes 90. The view gets the two parts separately and has to add and wrap them itself.
        const int total = (c.rendererRotation + c.viewRotation) % 360;
        const QImage oriented = media::VideoView::orientedFrame(renderer.frame, total, c.mirror);
        // A remainder is left only for 90 and 270, where width and height change places.
        EXPECT_EQ(oriented.size(), total % 180 ? QSize(180, 320) : QSize(320, 180));
        EXPECT_EQ(quarterColours(oriented, oriented.rect()), c.expected);
    }
}

TEST(VideoViewTest, FrozenViewKeepsItsFrameAndSizeUntilThawed) {
    FakeRenderer renderer;
    renderer.frame = halves(200, 100);
    renderer.width = 200;
    renderer.height = 100;
    renderer.stream = std::make_shared<FakeStream>();
    media::VideoView view;
    view.setRenderer(&renderer);
    view.setBackgroundColor(Qt::black);
    view.resize(400, 400);

    // Taken while the renderer still reports 200x100 without a turn; the view must keep that shape
    // and turn along with the pixels.
    view.setFrozenFrame(renderer.snapshotFrame());
    EXPECT_TRUE(view.frozen());
    // The phone goes on: a new picture of another shape, which the renderer now holds.
    QImage next(100, 200, QImage::Format_RGB32);
    next.fill(Qt::yellow);
    renderer.frame = next;
    renderer.width = 100;
    renderer.height = 200;
    renderer.turn = 90;
    QImage shot = view.grab().toImage();
    // The live values, 100x200 turned by 90, would fit the same rectangle. The two pixels below
    // tell the difference: with the new turn the red half would lie above the blue one instead of
    // to its left.
    EXPECT_EQ(view.pictureRect(), QRectF(0, 100, 400, 200)); // the frozen frame's shape and turn
    EXPECT_EQ(shot.pixelColor(100, 200), QColor(Qt::red));
    EXPECT_EQ(shot.pixelColor(300, 200), QColor(Qt::blue));

    // A null image is the signal to thaw, after which the view follows the renderer again.
    view.setFrozenFrame(QImage());
    EXPECT_FALSE(view.frozen());
    shot = view.grab().toImage();
    EXPECT_EQ(view.pictureRect(), QRectF(0, 100, 400, 200)); // 100x200 turned by 90
    // Since the rectangle is the same before and after thawing, the yellow pixel is what proves
    // that the live frame is back.
    EXPECT_EQ(shot.pixelColor(200, 200), QColor(Qt::yellow));
}
