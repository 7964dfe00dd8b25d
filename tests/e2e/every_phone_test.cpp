// The phones people carry, as far as this machine can play them: a phone that encodes H.264 only,
// a phone held upright (and turned during the call), a browser that hides its addresses behind
// ".local" names, Firefox as a second browser engine, and a phone page hidden and shown again.
// Each ends at the application's call screen with the real GStreamer engine and our server.

#include "platform/diagnostics/log.h"
#include "platform/media/gst/gst_media_engine.h"
#include "platform/media/video_view.h"
#include "support/chromium_phone.h"
#include "support/e2e/call_screen_test.h"
#include "support/firefox_phone.h"
#include "support/test_server.h"
#include "view/src/call_sample/call_sample.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class EveryPhone : public kavelo::testing::CallScreenTest {
  protected:
    // The test phone calls the call screen (the screen's own first list holds only itself).
    ChromiumPhone::Options testPhone() const {
        ChromiumPhone::Options options;
        options.serverUrl = ChromiumPhone::serverUrl(server.host(), server.port());
        options.mode = QStringLiteral("offer");
        return options;
    }
    QString servedPage() const {
        return QStringLiteral("https://%1:%2/").arg(server.host()).arg(server.port());
    }

    bool pictureArrives(int frames = 10, int timeoutMs = 45000) {
        const int from = framesReceived;
        return QTest::qWaitFor([&] { return screen->callActive() && framesReceived - from > frames; },
                               timeoutMs);
    }
    media::VideoView* shownView() const { return screen->remoteViews().back(); }
    media::VideoRenderer* renderer() const { return screen->remoteStreamRenderer(); }
    QSize receivedSize() const { return {renderer()->videoWidth(), renderer()->videoHeight()}; }
};

TEST_F(EveryPhone, APhoneThatSendsOnlyH264IsShown) {
    ASSERT_NO_FATAL_FAILURE(openScreen());
    ChromiumPhone::Options options = testPhone();
    options.codecs = QStringLiteral("H264");
    ChromiumPhone phone(options);
    ASSERT_TRUE(pictureArrives()) << phone.consoleLines().join(u'\n').toStdString();
    EXPECT_EQ(phone.evaluate(QStringLiteral("window.phone.sentVideoCodec()")),
              QStringLiteral("\"video/H264\""));
    EXPECT_FALSE(shownView()->pictureRect().isEmpty());
}

namespace {
int distance(const QColor& a, const QColor& b) {
    return std::max(
        {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The pattern (red, green, blue, white quadrants) upright in the rectangle, not turned or mirrored.
void expectPatternUpright(const QImage& image, const QRect& picture) {
    const int in = 6;
    const struct {
        const char* where;
        QPoint at;
        QColor colour;
    } probes[] = {
        {"top left", picture.topLeft() + QPoint(in, in), QColor(255, 0, 0)},
        {"top right", picture.topRight() + QPoint(-in, in), QColor(0, 255, 0)},
        {"bottom left", picture.bottomLeft() + QPoint(in, -in), QColor(0, 0, 255)},
        {"bottom right", picture.bottomRight() + QPoint(-in, -in), QColor(255, 255, 255)},
    };
    for (const auto& probe : probes)
        EXPECT_LE(distance(image.pixelColor(probe.at), probe.colour), 60)
            << probe.where << ": " << image.pixelColor(probe.at).name().toStdString();
}
} // namespace

TEST_F(EveryPhone, AnUprightPictureFillsTheWindowsHeightAndFollowsThePhoneAsItTurns) {
    ASSERT_NO_FATAL_FAILURE(openScreen());
    ChromiumPhone::Options options = testPhone();
    options.camera = QStringLiteral("pattern"); // a canvas: the fake camera would crop to landscape
    options.width = 720;
    options.height = 1280;
    ChromiumPhone phone(options);
    ASSERT_TRUE(pictureArrives()) << phone.consoleLines().join(u'\n').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return receivedSize() == QSize(720, 1280); }, 30000))
        << receivedSize().width() << "x" << receivedSize().height();

    // Every picture handed to the screen has the shape of what was received: none is stretched
    // to the shape it had before the phone turned.
    int stretched = 0;
    QString firstStretched;
    QObject::connect(renderer(), &media::VideoRenderer::frameAvailable, screen, [&] {
        const QImage frame = renderer()->latestFrame();
        if (frame.isNull() || receivedSize().isEmpty())
            return;
        const double shown = double(frame.width()) / frame.height();
        const double received = double(receivedSize().width()) / receivedSize().height();
        if (std::abs(shown - received) > 0.05 * received && stretched++ == 0)
            firstStretched = QStringLiteral("%1x%2 shown for %3x%4")
                                 .arg(frame.width())
                                 .arg(frame.height())
                                 .arg(receivedSize().width())
                                 .arg(receivedSize().height());
    });

    const struct {
        const char* name;
        QSize size;
    } stages[] = {
        {"upright", {720, 1280}}, {"turned on its side", {1280, 720}}, {"upright again", {720, 1280}}};
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.name);
        ASSERT_EQ(
            phone.evaluate(
                QStringLiteral("window.phone.turn(%1, %2)").arg(stage.size.width()).arg(stage.size.height())),
            QStringLiteral("true"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return receivedSize() == stage.size; }, 30000))
            << receivedSize().width() << "x" << receivedSize().height();
        ASSERT_TRUE(pictureArrives(5));
        QTest::qWait(300);

        // Fit contain: an upright picture fills the height, a sideways one the width (the window
        // is wider than 16:9 is tall).
        media::VideoView* view = shownView();
        const QRect picture = view->pictureRect().toAlignedRect();
        if (stage.size.height() > stage.size.width()) {
            EXPECT_GT(picture.height(), picture.width());
            EXPECT_NEAR(picture.height(), view->height(), 1);
        } else {
            EXPECT_GT(picture.width(), picture.height());
        }
        EXPECT_NEAR(double(picture.width()) / picture.height(),
                    double(stage.size.width()) / stage.size.height(), 0.02);
        expectPatternUpright(view->grab().toImage(), picture);

        // A still has the size and the orientation of what was received.
        const QImage still = renderer()->snapshotFrame();
        EXPECT_EQ(still.size(), stage.size);
        expectPatternUpright(still, still.rect());
    }
    EXPECT_EQ(stretched, 0) << "first: " << firstStretched.toStdString();
}

TEST_F(EveryPhone, CandidatesUnderLocalNamesAreDroppedAndTheCallConnectsThroughTheOtherOne) {
    ASSERT_NO_FATAL_FAILURE(openScreen());
    ChromiumPhone::Options options = testPhone();
    options.hideAddresses = true;
    ChromiumPhone phone(options);
    ASSERT_TRUE(phone.waitForLine(QRegularExpression(QStringLiteral("^PHONE candidate hidden as "))))
        << "the phone hid no candidate";
    ASSERT_TRUE(pictureArrives()) << phone.consoleLines().join(u'\n').toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return !log.filter(
                           QRegularExpression(QStringLiteral("^webrtc: dropped the candidate \\w+\\.local")))
                        .isEmpty();
        },
        10000))
        << log.join(u'\n').toStdString();
    EXPECT_TRUE(screen->callActive());
}

TEST_F(EveryPhone, FirefoxOnTheServedPageIsShown) {
    ASSERT_NO_FATAL_FAILURE(openScreen());
    ASSERT_TRUE(FirefoxPhone::available()) << "firefox-esr and certutil: run scripts/install-deps.sh";
    FirefoxPhone phone(servedPage(), server.certificatePath());
    ASSERT_TRUE(phone.waitForLine(
        QRegularExpression(QStringLiteral("^PHONE offer sent to=") + *screen->ownId()), 60000))
        << phone.consoleLines().join(u'\n').toStdString();
    ASSERT_TRUE(pictureArrives()) << phone.consoleLines().join(u'\n').toStdString();
    EXPECT_TRUE(phone.waitForLine(QRegularExpression(QStringLiteral("^PHONE state=映像を送信中$"))));
}

TEST_F(EveryPhone, TheServedPageShownAgainPutsItsCameraBackIntoTheSameCall) {
    ASSERT_NO_FATAL_FAILURE(openScreen());
    ChromiumPhone::Options options;
    options.page = servedPage();
    ChromiumPhone page(options);
    const auto offer =
        page.waitForLine(QRegularExpression(QStringLiteral("^PHONE offer sent to=\\d+ session=(\\S+)$")));
    ASSERT_TRUE(offer) << page.consoleLines().join(u'\n').toStdString();
    const QString session = offer->captured(1);
    ASSERT_TRUE(pictureArrives());

    // Hidden: the phone ends the camera (a locked screen). The call stays.
    const int hiddenAt = page.lineCount();
    ASSERT_EQ(
        page.evaluate(QStringLiteral(
            "Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => 'hidden'});"
            "document.dispatchEvent(new Event('visibilitychange'));"
            "document.getElementById('preview').srcObject.getVideoTracks()[0].stop(); true")),
        QStringLiteral("true"));
    QTest::qWait(1000);
    EXPECT_TRUE(screen->callActive());

    // Shown again: the camera goes back into the same call.
    ASSERT_EQ(page.evaluate(QStringLiteral("delete document.visibilityState;"
                                           "document.dispatchEvent(new Event('visibilitychange')); true")),
              QStringLiteral("true"));
    EXPECT_TRUE(page.waitForLine(QRegularExpression(QStringLiteral("^PHONE camera replaced session=") +
                                                    QRegularExpression::escape(session) + u'$'),
                                 30000, hiddenAt))
        << page.consoleLines().mid(hiddenAt).join(u'\n').toStdString();
    EXPECT_TRUE(pictureArrives(30)) << "no picture after the camera came back";
    EXPECT_TRUE(screen->callActive());
    const QStringList later = page.consoleLines().mid(hiddenAt);
    EXPECT_TRUE(later.filter(QRegularExpression(QStringLiteral("^PHONE (offer sent|bye sent|answer sent)")))
                    .isEmpty())
        << later.join(u'\n').toStdString();
}

// iOS refuses the WebSocket: the served page falls back to HTTPS requests, forced by its address
// or because the browser has no WebSocket at all, and the picture arrives whichever side calls.
TEST_F(EveryPhone, TheServedPageOverHttpsIsShownWhicheverSideCalls) {
    // What iOS does with the socket: it never opens, and closes when the page gives up on it.
    const QString refusedWebSocket =
        QStringLiteral("window.WebSocket = class { constructor() { this.readyState = 0; } send() {}"
                       "  close() { this.readyState = 3; setTimeout(() => this.onclose && "
                       "this.onclose({code: 1006}), 0); } };");
    struct Case {
        const char* name;
        bool pageFirst; // the call screen then invites the page; otherwise the page calls
        QString script; // run in the page before its own; none: "?transport=https" in its address
    };
    for (const Case& c :
         {Case{"?transport=https, the page calls", false, {}},
          Case{"no WebSocket, the PC invites", true, QStringLiteral("delete window.WebSocket;")},
          Case{"no WebSocket, the page calls", false, QStringLiteral("delete window.WebSocket;")},
          Case{"a WebSocket that never opens, the page calls", false, refusedWebSocket}}) {
        SCOPED_TRACE(c.name);
        framesReceived = 0;
        if (!c.pageFirst)
            ASSERT_NO_FATAL_FAILURE(openScreen());
        ChromiumPhone::Options options;
        options.page = c.script.isEmpty() ? servedPage() + "?transport=https" : QStringLiteral("about:blank");
        ChromiumPhone page(options);
        if (!c.script.isEmpty())
            ASSERT_TRUE(page.openWithScript(servedPage(), c.script));
        ASSERT_TRUE(page.waitForLine(QRegularExpression(QStringLiteral("^PHONE transport https"))))
            << page.consoleLines().join(u'\n').toStdString();
        if (c.pageFirst) {
            ASSERT_TRUE(page.waitForLine(QRegularExpression(QStringLiteral("^PHONE peers=b\\w+$"))));
            ASSERT_NO_FATAL_FAILURE(openScreen());
        }
        const QString expected = c.pageFirst ? "^PHONE answer sent to=" : "^PHONE offer sent to=";
        ASSERT_TRUE(page.waitForLine(QRegularExpression(expected + *screen->ownId()), 45000))
            << page.consoleLines().join(u'\n').toStdString();
        ASSERT_TRUE(pictureArrives()) << page.consoleLines().join(u'\n').toStdString();
        EXPECT_TRUE(page.waitForLine(QRegularExpression(QStringLiteral("^PHONE state=映像を送信中$"))));
        // One connection from the fallback on: nothing dropped and reconnected on the way.
        const QStringList lines = page.consoleLines();
        const qsizetype onHttps = lines.lastIndexOf(QStringLiteral("PHONE transport https"));
        EXPECT_TRUE(lines.mid(onHttps).filter(QStringLiteral("socket closed")).isEmpty())
            << lines.join(u'\n').toStdString();
        EXPECT_EQ(lines.filter(QStringLiteral("PHONE connected id=")).size(), 1)
            << lines.join(u'\n').toStdString();
        // Messages came as the server sent them, not by polling.
        EXPECT_TRUE(lines.contains(QStringLiteral("PHONE https messages by event stream")))
            << lines.join(u'\n').toStdString();
        EXPECT_FALSE(lines.contains(QStringLiteral("PHONE https messages by polling")));

        // Closing the page says goodbye over HTTPS too: the call screen goes home.
        ASSERT_EQ(
            page.evaluate(QStringLiteral("setTimeout(() => { location.href = 'about:blank'; }, 0); true")),
            QStringLiteral("true"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return navigator.depth() == 1; }, 30000))
            << "the call screen stayed";
        delete screen.data();
    }
}

} // namespace
