// The time code as the sender page really draws it (headless Chromium renders one still frame of
// bench/pages/sender.html) must read back through the probe's reader after the damage a video
// path does to it, and a damaged code must read as nothing rather than as a wrong time.

#include "time_code.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Every byte differs and both halves of each byte are used.
constexpr std::int64_t drawnMs = 0x9A5C3E71B2D4;

// Starts Chromium once and blocks until it exits; ms travels in the page's still parameter, so the
// test knows exactly which time was drawn. Profile and screenshot both live in the temporary
// folder, which is deleted on return, so the image has to be loaded before that.
QImage renderSenderFrame(std::int64_t ms) {
    QTemporaryDir dir;
    const QString shot = dir.filePath("frame.png");
    QProcess chromium;
    chromium.setProcessChannelMode(QProcess::MergedChannels);
    chromium.start(
        QStandardPaths::findExecutable("chromium"),
        {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--hide-scrollbars", "--window-size=1280,720",
         "--user-data-dir=" + dir.filePath("profile"), "--screenshot=" + shot,
         QStringLiteral("file://%1/bench/pages/sender.html?still=%2").arg(KAVELO_SOURCE_DIR).arg(ms)});
    // waitForFinished is also false when the program never started. In each of these cases the
    // screenshot is missing, the image stays null and the failure is recorded with Chromium's own
    // output.
    if (!chromium.waitForFinished(90000))
        chromium.kill();
    QImage image(shot);
    if (image.isNull())
        ADD_FAILURE() << "no screenshot from chromium: " << chromium.readAll().toStdString();
    // A null image stays null through the conversion, which is what the tests' first assertion
    // checks.
    return image.convertToFormat(QImage::Format_RGB32);
}

// Stretches to exactly the given size; the smooth filter blends neighbouring cells at their
// borders.
QImage scaled(const QImage& image, int width, int height) {
    return image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage jpegRoundTrip(const QImage& image, int quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return QImage::fromData(bytes, "JPEG");
}

// Paints over one cell of the code (cell index in reading order).
QImage withCell(const QImage& image, int cell, const QColor& color) {
    // The painter needs an image of its own: the frame passed in is shared by all cases.
    QImage copy = image.copy();
    // The code fills the whole width but only the top half of the picture, hence the division by 2
    // before the rows are counted.
    const double w = double(copy.width()) / TimeCode::columns;
    const double h = double(copy.height()) / 2.0 / TimeCode::rows;
    QPainter(&copy).fillRect(QRectF((cell % TimeCode::columns) * w, (cell / TimeCode::columns) * h, w, h),
                             color);
    return copy;
}

// Flips one bit whatever its value was, so the cases need not know what drawnMs puts in that cell.
QImage withCellInverted(const QImage& image, int cell) {
    const double w = double(image.width()) / TimeCode::columns;
    const double h = double(image.height()) / 2.0 / TimeCode::rows;
    // The half added to column and row picks the middle of the cell, away from blended borders:
    // cell 0 is sampled at (0.5 w, 0.5 h).
    const QRgb centre =
        image.pixel(int(((cell % TimeCode::columns) + 0.5) * w), int(((cell / TimeCode::columns) + 0.5) * h));
    return withCell(image, cell, qGray(centre) > 128 ? Qt::black : Qt::white);
}

class TimeCodeTest : public ::testing::Test {
  protected:
    // One browser run serves the whole suite. The tests share this frame and must leave it
    // unchanged; the helpers return new images.
    static void SetUpTestSuite() { frame = new QImage(renderSenderFrame(drawnMs)); }
    static void TearDownTestSuite() { delete frame; }
    static QImage* frame;
};
QImage* TimeCodeTest::frame = nullptr;

TEST_F(TimeCodeTest, ReadsTheSendersCodeThroughWhatTheVideoPathDoesToIt) {
    ASSERT_FALSE(frame->isNull());
    struct Case {
        const char* what;
        std::function<QImage(const QImage&)> transform;
    };
    const Case cases[] = {
        {"as drawn", [](const QImage& image) { return image; }},
        {"sender scaled down to 320x180", [](const QImage& image) { return scaled(image, 320, 180); }},
        {"640x360, heavy JPEG coding",
         [](const QImage& image) { return jpegRoundTrip(scaled(image, 640, 360), 15); }},
        {"1280x720, JPEG coding", [](const QImage& image) { return jpegRoundTrip(image, 40); }},
        {"scaled up for a 1920x1080 window", [](const QImage& image) { return scaled(image, 1920, 1080); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TimeCode::read(c.transform(*frame)), drawnMs);
    }
}

TEST_F(TimeCodeTest, ADamagedCodeReadsAsNothing) {
    ASSERT_FALSE(frame->isNull());
    struct Case {
        const char* what;
        QImage image;
    };
    // Cells 0 to 47 hold the time, 48 bits like the twelve hex digits of drawnMs; cell 60 lies
    // behind them.
    const Case cases[] = {
        {"first time bit flipped", withCellInverted(*frame, 0)},
        {"last time bit flipped", withCellInverted(*frame, 47)},
        {"a check bit flipped", withCellInverted(*frame, 60)},
        {"a cell caught mid-change (grey)", withCell(*frame, 21, QColor(128, 128, 128))},
        {"a blank frame",
         [] {
             // Black everywhere gives each cell a clear value, yet it must not pass for a time.
             QImage blank(1280, 720, QImage::Format_RGB32);
             blank.fill(Qt::black);
             return blank;
         }()},
        {"too small to hold the cells", scaled(*frame, 32, 18)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TimeCode::read(c.image), std::nullopt);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Has to be set before the application object is built, which picks its platform plugin then;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
