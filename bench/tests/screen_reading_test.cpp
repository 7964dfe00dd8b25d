// How the screen bench reads the display, with the frame the sender page really draws (headless
// Chromium renders one still frame of bench/pages/sender.html): the time code reads back after the
// damage a video path does to it, and a damaged code reads as nothing rather than as a wrong time;
// the picture is found where a receiver window shows it; and a real X server (Xvfb) hands the
// pixels of a process's window back through XShm.

#include "picture_locator.h"
#include "time_code.h"
#include "x_screen.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// Xlib last: its macros (Bool, Status) break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace {

// Every byte differs and both halves of each byte are used.
constexpr std::int64_t drawnMs = 0x9A5C3E71B2D4;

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
    if (!chromium.waitForFinished(90000))
        chromium.kill();
    QImage image(shot);
    if (image.isNull())
        ADD_FAILURE() << "no screenshot from chromium: " << chromium.readAll().toStdString();
    return image.convertToFormat(QImage::Format_RGB32);
}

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
    QImage copy = image.copy();
    const double w = double(copy.width()) / TimeCode::columns;
    const double h = double(copy.height()) / 2.0 / TimeCode::rows;
    QPainter(&copy).fillRect(QRectF((cell % TimeCode::columns) * w, (cell / TimeCode::columns) * h, w, h),
                             color);
    return copy;
}

QImage withCellInverted(const QImage& image, int cell) {
    const double w = double(image.width()) / TimeCode::columns;
    const double h = double(image.height()) / 2.0 / TimeCode::rows;
    const QRgb centre =
        image.pixel(int(((cell % TimeCode::columns) + 0.5) * w), int(((cell / TimeCode::columns) + 0.5) * h));
    return withCell(image, cell, qGray(centre) > 128 ? Qt::black : Qt::white);
}

class TimeCodeTest : public ::testing::Test {
  protected:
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
    const Case cases[] = {
        {"first time bit flipped", withCellInverted(*frame, 0)},
        {"last time bit flipped", withCellInverted(*frame, 47)},
        {"a check bit flipped", withCellInverted(*frame, 60)},
        {"a cell caught mid-change (grey)", withCell(*frame, 21, QColor(128, 128, 128))},
        {"a blank frame",
         [] {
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

// A receiver window as the grabber sees it: a bar of `barHeight` at the top, a darkened view
// below it, and the frame contained in the view (centred).
struct Layout {
    const char* what;
    QSize window;
    int barHeight;
    QSize sentSize; // the size the sender's encoder sent, before the receiver scaled it
};

QImage windowShowing(const QImage& frame, const Layout& layout, QRect* picture) {
    QImage window(layout.window, QImage::Format_RGB32);
    window.fill(QColor(60, 60, 60));
    QPainter painter(&window);
    painter.fillRect(QRect(0, 0, window.width(), layout.barHeight), QColor(240, 240, 240));
    const QRect view(0, layout.barHeight, window.width(), window.height() - layout.barHeight);
    const QSize size = PictureLocator::containedSize(view.size());
    *picture = QRect(view.left() + (view.width() - size.width()) / 2,
                     view.top() + (view.height() - size.height()) / 2, size.width(), size.height());
    painter.drawImage(*picture, scaled(scaled(frame, layout.sentSize.width(), layout.sentSize.height()),
                                       picture->width(), picture->height()));
    return window;
}

constexpr std::int64_t tolerance = 60000;

const Layout* layouts() {
    static const Layout callScreen[] = {{"call screen", QSize(1024, 768), 40, QSize(1280, 720)}};
    return callScreen;
}

TEST_F(TimeCodeTest, FindsThePictureWhereTheWindowShowsIt) {
    ASSERT_FALSE(frame->isNull());
    const Layout layouts[] = {
        {"call screen: title bar, picture centred below", QSize(1024, 768), 40, QSize(1280, 720)},
        {"browser window without a bar", QSize(1024, 768), 0, QSize(1280, 720)},
        {"sender still at 320x180", QSize(1024, 768), 40, QSize(320, 180)},
        {"wide window: picture centred across", QSize(1600, 600), 0, QSize(1280, 720)},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        QRect expected;
        const QImage window = windowShowing(*frame, layout, &expected);
        const auto found = PictureLocator::locate(window, drawnMs + 200, tolerance);
        ASSERT_TRUE(found.has_value());
        // Within a pixel or two of where it was drawn, not merely somewhere the code happens to read.
        EXPECT_LE(std::abs(found->top() - expected.top()), 2) << found->top() << " vs " << expected.top();
        EXPECT_LE(std::abs(found->left() - expected.left()), 2) << found->left() << " vs " << expected.left();
        EXPECT_EQ(found->size(), expected.size());
    }
}

TEST_F(TimeCodeTest, FindsNoPictureWithoutTheSendersClock) {
    ASSERT_FALSE(frame->isNull());
    QRect drawn;
    const QImage window = windowShowing(*frame, layouts()[0], &drawn);
    QImage empty(1024, 768, QImage::Format_RGB32);
    empty.fill(QColor(60, 60, 60));
    // A code from long ago is a coincidence of pixels, not a frame of this run.
    EXPECT_EQ(PictureLocator::locate(window, drawnMs + 10 * tolerance, tolerance), std::nullopt);
    EXPECT_EQ(PictureLocator::locate(empty, drawnMs, tolerance), std::nullopt);
}

// An Xvfb of our own for one test; DISPLAY points at it while it lives.
class Xvfb {
  public:
    Xvfb() {
        _process.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1600x900x24", "-nolisten", "tcp"});
        if (!_process.waitForStarted(10000))
            return;
        QByteArray number;
        while (!number.contains('\n') && _process.waitForReadyRead(10000))
            number += _process.readAllStandardOutput();
        _name = ":" + number.trimmed();
        _previous = qgetenv("DISPLAY");
        qputenv("DISPLAY", _name);
    }
    ~Xvfb() {
        qputenv("DISPLAY", _previous);
        _process.terminate();
        _process.waitForFinished(5000);
    }
    bool running() const { return _name.size() > 1; }

  private:
    QProcess _process;
    QByteArray _name;
    QByteArray _previous;
};

// A top-level window on the display, its _NET_WM_PID set, showing an image.
Window showWindow(Display* display, long pid, const QRect& where, const QImage* content) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True; // no window manager here; keep the position as given
    attributes.background_pixel = 0;
    const Window window = XCreateWindow(display, DefaultRootWindow(display), where.x(), where.y(),
                                        where.width(), where.height(), 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    const unsigned long value = pid;
    XChangeProperty(display, window, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    if (!content)
        return window; // left unmapped
    XMapWindow(display, window);
    XSync(display, False);
    QImage pixels = content->convertToFormat(QImage::Format_RGB32);
    XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.bits()), pixels.width(), pixels.height(), 32,
                                 int(pixels.bytesPerLine()));
    XPutImage(display, window, DefaultGC(display, DefaultScreen(display)), image, 0, 0, 0, 0, pixels.width(),
              pixels.height());
    image->data = nullptr; // QImage's memory
    XDestroyImage(image);
    XSync(display, False);
    return window;
}

TEST_F(TimeCodeTest, GrabsTheProcessWindowsPictureOffARealXServer) {
    ASSERT_FALSE(frame->isNull());
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.running()) << "Xvfb did not start";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    QRect drawn;
    const QImage content = windowShowing(*frame, layouts()[0], &drawn);
    const QRect where(500, 100, content.width(), content.height());
    const long pid = long(::getpid());
    showWindow(display, pid + 1, QRect(0, 0, 1200, 850), &content); // another process's, larger
    showWindow(display, pid, QRect(0, 0, 1600, 900), nullptr);      // ours, but not shown
    showWindow(display, pid, where, &content);

    XScreen screen;
    EXPECT_EQ(screen.size(), QSize(1600, 900));
    const auto window = screen.windowOfProcess(pid);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(*window, where);
    const QImage pixels = screen.grab(*window);
    ASSERT_FALSE(pixels.isNull());
    const auto picture = PictureLocator::locate(pixels, drawnMs, tolerance);
    ASSERT_TRUE(picture.has_value());
    EXPECT_LE(std::abs(picture->top() - drawn.top()), 2);
    const QRect codeArea = picture->translated(where.topLeft());
    EXPECT_EQ(TimeCode::readCodeArea(
                  screen.grab(QRect(codeArea.topLeft(), QSize(codeArea.width(), codeArea.height() / 2)))),
              drawnMs);
    // Off the screen's edge is no grab (and no X error that ends the process).
    EXPECT_TRUE(screen.grab(QRect(1500, 800, 200, 200)).isNull());
    XCloseDisplay(display);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
