// The mirror's controls in the real window, from keys to pixels: the application's root window
// with the real GStreamer engine and its call screen, our server over loopback TLS, headless
// Chromium as the phone sending a picture of known content, on an X display of its own with a
// window manager (openbox), so that fullscreen is what a desktop makes of it.

#include "platform/media/gst/gst_media_engine.h"
#include "platform/media/video_view.h"
#include "support/chromium_phone.h"
#include "support/test_exit_status.h"
#include "support/test_server.h"
#include "support/virtual_display.h"
#include "view/mirror/picture_controls.h"
#include "view/server_launch/connection_button.h"
#include "view/src/call_sample/call_sample.h"
#include "view/ui/my_app.h"
#include "view/window/keys_help_overlay.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

media::gst::GstMediaEngine* mediaEngine = nullptr;

const QColor R(255, 0, 0), G(0, 255, 0), B(0, 0, 255), W(255, 255, 255), Y(255, 255, 0);

// Top left, top right, bottom left, bottom right: the middles of the quarters of `area`.
std::vector<QColor> quarters(const QImage& image, const QRect& area) {
    std::vector<QColor> colours;
    for (const auto& [fx, fy] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}})
        colours.push_back(
            image.pixelColor(area.left() + int(fx * area.width()), area.top() + int(fy * area.height())));
    return colours;
}

// Video coding shifts colours a little.
bool near(const std::vector<QColor>& seen, const std::vector<QColor>& expected) {
    for (size_t i = 0; i < seen.size(); ++i)
        if (std::max({std::abs(seen[i].red() - expected[i].red()),
                      std::abs(seen[i].green() - expected[i].green()),
                      std::abs(seen[i].blue() - expected[i].blue())}) > 60)
            return false;
    return true;
}

std::string names(const std::vector<QColor>& colours) {
    std::string text;
    for (const auto& colour : colours)
        text += colour.name().toStdString() + " ";
    return text;
}

class MirrorControls : public ::testing::Test {
  protected:
    void SetUp() override {
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsFolder.path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
        server.applyToEnvironment();
        MyApp::Options options;
        options.serverCommandLine = QStringLiteral("sleep 600");
        options.exitApplication = [](int) {};
        options.callScreen = [this](const QString&) {
            CallSample::Dependencies dependencies;
            dependencies.snapshotFolder = pictures.filePath("Pictures");
            auto* screen = new CallSample(server.host(), *mediaEngine, dependencies);
            this->screen = screen;
            return screen;
        };
        root = std::make_unique<MyApp>(*mediaEngine, options);
        root->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        root->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    }
    void TearDown() override {
        phone.reset();
        root.reset();
        QTest::qWait(500); // the engine closes its peer connections
    }

    // A key as the user presses it: to what has focus, else the window.
    void press(Qt::Key key) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : root.get();
        QTest::keyClick(target, key);
    }
    // What the top view paints where the picture goes, and what the display shows there.
    std::vector<QColor> shownInView() {
        auto* view = screen->remoteViews()[1];
        return quarters(view->grab().toImage(), view->pictureRect().toAlignedRect());
    }
    std::vector<QColor> shownOnScreen() {
        auto* view = screen->remoteViews()[1];
        const QRect picture = view->pictureRect().toAlignedRect().translated(view->mapToGlobal(QPoint(0, 0)));
        const QImage display = root->screen()->grabWindow(0).toImage();
        return quarters(display, picture);
    }
    bool shows(const std::vector<QColor>& expected) {
        return QTest::qWaitFor(
            [&] { return near(shownInView(), expected) && near(shownOnScreen(), expected); }, 10000);
    }
    // Starts the phone and waits until its picture shows at its own size.
    void startCall() {
        root->connectionButton()->openCallScreen();
        ASSERT_TRUE(QTest::qWaitFor([this] { return screen && screen->ownId().has_value(); }, 30000));
        phone = std::make_unique<ChromiumPhone>(
            ChromiumPhone::Options{.serverUrl = ChromiumPhone::serverUrl(server.host(), server.port()),
                                   .id = "560001",
                                   .mode = "auto",
                                   .width = 640,
                                   .height = 480,
                                   .camera = "pattern"});
        ASSERT_TRUE(QTest::qWaitFor([this] { return screen->callActive(); }, 30000)) << "no call";
        auto* renderer = screen->remoteStreamRenderer();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return renderer->videoWidth() == 640 && renderer->videoHeight() == 480; }, 30000))
            << "frames arrive at " << renderer->videoWidth() << "x" << renderer->videoHeight();
    }
    // Changes the top-left quarter of the phone's pattern, and waits until it has been received.
    void paintPhoneTopLeft(const QColor& colour) {
        ASSERT_EQ(phone->evaluate(QStringLiteral("pattern[0] = [%1, %2, %3]; true")
                                      .arg(colour.red())
                                      .arg(colour.green())
                                      .arg(colour.blue())),
                  "true");
        auto* renderer = screen->remoteStreamRenderer();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const QImage frame = renderer->latestFrame();
                return !frame.isNull() && near({frame.pixelColor(160, 120)}, {colour});
            },
            10000))
            << "the phone's new picture did not arrive";
    }

    QTemporaryDir settingsFolder;
    QTemporaryDir pictures;
    TestServer server;
    std::unique_ptr<MyApp> root;
    QPointer<CallSample> screen;
    std::unique_ptr<ChromiumPhone> phone;
};

TEST_F(MirrorControls, FullscreenCoversTheDisplayAndTheKeysTurnFreezeAndSaveThePicture) {
    const QRect display = root->screen()->geometry();
    press(Qt::Key_F11);
    ASSERT_TRUE(QTest::qWaitFor([&] { return root->frameGeometry() == display; }, 10000))
        << "fullscreen window at " << root->frameGeometry().x() << "," << root->frameGeometry().y() << " "
        << root->frameGeometry().width() << "x" << root->frameGeometry().height();

    startCall();
    // The call's picture fills the screen: no title bar above it.
    QWidget* titleBar = root->navigator().titleBar(screen);
    ASSERT_NE(titleBar, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !titleBar->isVisible(); }, 5000));
    EXPECT_EQ(screen->remoteViews()[1]->mapToGlobal(QPoint(0, 0)), display.topLeft());
    ASSERT_TRUE(shows({R, G, B, W})) << names(shownInView()) << "/ " << names(shownOnScreen());

    press(Qt::Key_M);
    EXPECT_TRUE(shows({G, R, W, B})) << "mirrored: " << names(shownInView());
    press(Qt::Key_R);
    EXPECT_TRUE(shows({R, B, G, W})) << "turned and mirrored: " << names(shownInView());

    // Frozen, the phone's new picture arrives but is not shown.
    press(Qt::Key_Space);
    ASSERT_TRUE(screen->pictureControls()->frozen());
    paintPhoneTopLeft(Y);
    QTest::qWait(500);
    EXPECT_TRUE(near(shownInView(), {R, B, G, W})) << "frozen: " << names(shownInView());
    EXPECT_TRUE(near(shownOnScreen(), {R, B, G, W})) << "frozen: " << names(shownOnScreen());
    EXPECT_TRUE(screen->pictureControls()->overlays().frozenBadge()->isVisible());
    press(Qt::Key_Space);
    EXPECT_TRUE(shows({Y, B, G, W})) << "resumed: " << names(shownInView());

    // The snapshot: the received size, turned and mirrored as shown.
    QSignalSpy finished(screen->pictureControls(), &PictureControls::snapshotFinished);
    press(Qt::Key_S);
    ASSERT_TRUE(finished.wait(15000));
    const QString path = finished.first().at(0).toString();
    ASSERT_FALSE(path.isEmpty()) << finished.first().at(1).toString().toStdString();
    const QImage saved(path);
    ASSERT_FALSE(saved.isNull());
    EXPECT_EQ(saved.size(), QSize(480, 640));
    EXPECT_TRUE(near(quarters(saved, saved.rect()), {Y, B, G, W})) << names(quarters(saved, saved.rect()));
    EXPECT_TRUE(screen->pictureControls()->overlays().note()->isVisible());

    // Esc leaves fullscreen; the title bar is back.
    press(Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !root->isFullScreen() && titleBar->isVisible(); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return root->frameGeometry() != display; }, 10000));
}

TEST_F(MirrorControls, KeyListShowsOverTheCall) {
    startCall();
    press(Qt::Key_F1);
    ASSERT_TRUE(root->keysHelp().isVisible());
    EXPECT_EQ(root->keysHelp().geometry(), root->rect());
    press(Qt::Key_Escape);
    EXPECT_FALSE(root->keysHelp().isVisible());
    EXPECT_TRUE(screen->callActive()) << "Esc on the key list ended the call";
}

} // namespace

int main(int argc, char** argv) {
    // An X display of its own with a window manager, before Qt connects to one.
    for (const char* program : {"Xvfb", "openbox"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            fprintf(stderr, "%s is not installed: skipped\n", program);
            return kavelo::testing::kSkippedExitCode;
        }
    }
    VirtualDisplay display;
    if (!display.ready()) {
        fprintf(stderr, "no display: %s\n", qPrintable(display.error()));
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("KAVELO_CAPTURE", "test");
    qputenv("KAVELO_ICE_LOOPBACK", "1");
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KaveloTest"));
    QCoreApplication::setApplicationName(QStringLiteral("MirrorControlsTest"));
    ::testing::InitGoogleTest(&argc, argv);
    media::gst::GstMediaEngine engine;
    mediaEngine = &engine;
    return kavelo::testing::exitStatus(RUN_ALL_TESTS());
}
