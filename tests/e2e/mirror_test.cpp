// The mirror from end to end: our server over loopback TLS, the call screen with the real
// GStreamer media engine (test capture source), and headless Chromium playing the phone with its
// fake camera. Prints the time from the phone joining to the first picture and the frame rate.

#include "qr_reader.h"

#include "platform/diagnostics/log.h"
#include "platform/media/gst/gst_media_engine.h"
#include "platform/media/video_view.h"
#include "support/chromium_phone.h"
#include "support/e2e/call_screen_test.h"
#include "support/test_server.h"
#include "view/server_launch/child_widget.h"
#include "view/server_launch/parent_widget.h"
#include "view/src/call_sample/call_sample.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The picture tests wait for exactly this size, and the pattern check needs a margin at the left,
// so the view must be wider in shape than 4:3. In a 1280x720 view the picture is drawn 960x720
// with 160 pixels free on each side.
constexpr int kPhoneWidth = 640;
constexpr int kPhoneHeight = 480;

// Runs the call screen against a phone with a known picture. Each test chooses who is there first;
// the shared checks then read the base fixture's screen and frame count together with firstFrame.
class Mirror : public kavelo::testing::CallScreenTest {
  protected:
    // Later frames leave the timer running, so its elapsed time is the age of the first frame
    // since the last invalidate().
    void frameArrived() override {
        if (!firstFrame.isValid())
            firstFrame.start();
    }
    std::unique_ptr<ChromiumPhone> startPhone(const QString& id) {
        return std::make_unique<ChromiumPhone>(
            ChromiumPhone::Options{.serverUrl = ChromiumPhone::serverUrl(server.host(), server.port()),
                                   .id = id,
                                   .mode = "auto",
                                   .width = kPhoneWidth,
                                   .height = kPhoneHeight,
                                   .camera = "pattern"});
    }
    // The key is tested before it is read, because a const JSON object must not be indexed with a
    // key it lacks. False also means that the list is still empty, so callers poll this.
    bool screenListsPhone(const QString& id) const {
        for (const auto& peer : screen->peerList())
            if (peer.contains("id") && peer["id"] == id.toStdString())
                return true;
        return false;
    }
    // The home screen stays at the bottom of the stack, so a depth of 1 means that the call screen
    // has been popped.
    bool screenLeft() const { return navigator.depth() == 1; }

    // Waits for the phone's picture at its own size on the remote renderer, then checks that the
    // window shows it (not only the darkened background).
    void expectPictureOfThePhone(const char* scenario, const QElapsedTimer& sincePhoneJoined) {
        auto* renderer = screen->remoteStreamRenderer();
        ASSERT_TRUE(QTest::qWaitFor([&] { return framesReceived > 0; }, 30000)) << "no decoded frame arrived";
        // Both timers are still running, so their difference is the time between their starts:
        // 2600 ms since the join less 400 ms since the first frame gives 2200 ms. The delay of the
        // polling above cancels out. That wait must come first, as firstFrame has no meaningful
        // time before a frame.
        const qint64 joinToFirstFrame = sincePhoneJoined.elapsed() - firstFrame.elapsed();
        // A WebRTC sender may begin with a smaller picture and grow it, so the full size is waited
        // for rather than checked once.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return renderer->videoWidth() == kPhoneWidth && renderer->videoHeight() == kPhoneHeight; },
            30000))
            << "frames arrive at " << renderer->videoWidth() << "x" << renderer->videoHeight();

        const int before = framesReceived;
        QElapsedTimer window;
        window.start();
        QTest::qWait(3000);
        // Divides by the measured time because qWait can overrun: 90 frames in 3100 ms are 29.0
        // per second, not 30.
        const double framesPerSecond = (framesReceived - before) * 1000.0 / double(window.elapsed());
        printf("[figures] %s: phone join -> first frame %lld ms; %.1f frames/s received at %dx%d\n", scenario,
               static_cast<long long>(joinToFirstFrame), framesPerSecond, renderer->videoWidth(),
               renderer->videoHeight());
        EXPECT_GT(framesPerSecond, 5.0) << "the picture is not live";

        saveScreenshot(QString::fromUtf8(scenario));
        const auto views = screen->remoteViews();
        // Guards the index 1 used below. A failed ASSERT leaves this helper but not the test that
        // called it.
        ASSERT_EQ(views.size(), 2u);
        const QImage body = views[1]->grab().toImage();
        const QRectF picture = views[1]->pictureRect();
        ASSERT_FALSE(picture.isEmpty());
        // Fit contain leaves the background beside the picture.
        ASSERT_GT(picture.left(), 4.0) << "expected a margin beside the picture";
        // The phone's pattern, quadrant by quadrant, where the picture is drawn.
        const QRect drawn = picture.toAlignedRect().intersected(body.rect());
        // toAlignedRect rounds outwards, so the two are equal when even the partly covered edge
        // pixels lie inside the view. The clipped rectangle keeps the sampling within the image if
        // this check fails.
        EXPECT_EQ(drawn, picture.toAlignedRect()) << "the picture is not inside the view";
        expectPatternIn(body, drawn);
        EXPECT_GT(views[1]->framesPainted(), 0u);
    }

    // The four quadrants of the phone's pattern (phone.js), each sampled around its middle.
    static void expectPatternIn(const QImage& image, const QRect& picture) {
        struct Quadrant {
            const char* where;
            double x, y;
            QColor colour;
        };
        // Positions are fractions of the drawn picture, so they hold at any scale. With a 960x720
        // picture at (160, 0), the top right sample is at (880, 180).
        const Quadrant quadrants[] = {
            {"top left", 0.25, 0.25, QColor(255, 0, 0)},
            {"top right", 0.75, 0.25, QColor(0, 255, 0)},
            {"bottom left", 0.25, 0.75, QColor(0, 0, 255)},
            {"bottom right", 0.75, 0.75, QColor(255, 255, 255)},
        };
        for (const Quadrant& q : quadrants) {
            SCOPED_TRACE(q.where);
            const QPoint middle(picture.left() + int(q.x * picture.width()),
                                picture.top() + int(q.y * picture.height()));
            // The offsets stay inside a quadrant as long as the picture is more than 80 pixels
            // wide and high, since its middle lies a quarter of the size from the borders.
            for (const QPoint offset : {QPoint(0, 0), QPoint(-20, -20), QPoint(20, 20)}) {
                const QColor seen = image.pixelColor(middle + offset);
                // The worst channel decides: (230, 20, 12) is 25 away from red and passes the
                // limit of 60 that allows for lossy video coding. Any two of the four colours
                // differ by 255 in some channel, and black is 255 away from each, so neither a
                // swapped quadrant nor a black background passes.
                const int distance = std::max({std::abs(seen.red() - q.colour.red()),
                                               std::abs(seen.green() - q.colour.green()),
                                               std::abs(seen.blue() - q.colour.blue())});
                EXPECT_LE(distance, 60)
                    << "at " << (middle + offset).x() << "," << (middle + offset).y() << " seen "
                    << seen.name().toStdString() << ", expected " << q.colour.name().toStdString();
            }
        }
    }

    // KAVELO_SCREENSHOTS=<folder> keeps a picture of the window for a person to look at.
    void saveScreenshot(const QString& name) {
        const QString folder = qEnvironmentVariable("KAVELO_SCREENSHOTS");
        // Does nothing when the variable is unset or empty. The name is copied because replace()
        // changes it in place; "phone calls" becomes phone-calls.png.
        if (!folder.isEmpty())
            navigator.grab().save(folder + "/" + QString(name).replace(' ', '-') + ".png");
    }

    QElapsedTimer firstFrame;
};

TEST_F(Mirror, PhoneJoiningLaterCallsAndItsPictureFillsTheWindow) {
    openScreen();
    auto phone = startPhone("510001");
    QElapsedTimer sinceJoined;
    ASSERT_TRUE(QTest::qWaitFor([&] { return screenListsPhone("510001"); }, 30000));
    // Started once the screen lists the phone, so the browser's start-up time is not part of the
    // printed figure.
    sinceJoined.start();
    ASSERT_TRUE(phone->waitForLine(QRegularExpression("^PHONE offer sent to=" + *screen->ownId())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->callActive(); }, 30000)) << "the offer was not accepted";
    EXPECT_FALSE(screen->answerPending());
    expectPictureOfThePhone("phone calls", sinceJoined);
    // The phone sees the PC's test picture as well.
    EXPECT_TRUE(phone->waitForLine(QRegularExpression("^PHONE frames=\\d+ size=\\d+x\\d+$")));
}

TEST_F(Mirror, PhoneAlreadyThereIsInvitedAndItsPictureShowsOnceItAnswers) {
    auto phone = startPhone("520001");
    // The list holds the phone alone, which shows that it registered before the screen opens. An
    // answer from it below then proves that the screen made the offer.
    ASSERT_TRUE(phone->waitForLine(QRegularExpression("^PHONE peers=520001$")));
    QElapsedTimer sinceJoined;
    openScreen();
    sinceJoined.start(); // the two see each other from here on
    ASSERT_TRUE(phone->waitForLine(QRegularExpression("^PHONE answer sent to=" + *screen->ownId())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->callActive(); }, 30000)) << "no CallStateConnected";
    EXPECT_FALSE(screen->answerPending());
    expectPictureOfThePhone("PC invites", sinceJoined);
}

TEST_F(Mirror, PhoneEndingTheCallReturnsToTheHomeScreen) {
    struct Case {
        const char* name;
        std::function<void(ChromiumPhone&)> end;
    };
    const Case cases[] = {
        {"phone says bye",
         [](ChromiumPhone& phone) { EXPECT_EQ(phone.evaluate("window.phone.bye()"), "true"); }},
        {"phone tab closed", [](ChromiumPhone& phone) { phone.kill(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture. With the old frame count the wait for a picture would pass
        // at once, and with the old log the count of one line would fail in the second case.
        log.clear();
        framesReceived = 0;
        firstFrame.invalidate();
        openScreen();
        // c is a reference into the array, so the pointer difference is its index and the ids are
        // 530000 and 530001.
        auto phone = startPhone(QStringLiteral("53000%1").arg(int(&c - cases)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen->callActive(); }, 30000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return framesReceived > 0; }, 30000));
        c.end(*phone);
        ASSERT_TRUE(QTest::qWaitFor([&] { return screenLeft(); }, 30000)) << "the screen stayed";
        EXPECT_EQ(log.count("Android以外"), 1);
        // The screen leaves the navigator before it is deleted; waiting for the pointer to clear
        // keeps the old screen out of the next case.
        EXPECT_TRUE(QTest::qWaitFor([&] { return screen.isNull(); }, 5000));
    }
}

TEST_F(Mirror, IdleScreenShowsAQrCodeWithThisMachinesAddressAndAToken) {
    QSet<QString> ownAddresses;
    for (const auto& address : QNetworkInterface::allAddresses())
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            ownAddresses.insert(address.toString());
    // Loopback addresses were left out because a phone cannot reach this machine through them;
    // with no other address there is nothing to compare the code with.
    if (ownAddresses.isEmpty())
        GTEST_SKIP() << "this machine has no IPv4 address besides loopback";

    openScreen();
    ParentWidget* panel = screen->pairingPanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->content()->qrText().has_value(); }, 20000));
    saveScreenshot("idle");
    // Decodes the pixels of the whole window, so a code that is hidden, cut off or too small to
    // read fails even though qrText() has a value.
    const auto text = readQrCode(navigator.grab().toImage());
    ASSERT_TRUE(text) << "no QR code in the window";
    // Neither part can contain a hyphen, so the split is unambiguous. The digits are not
    // range-checked here; the lookup in ownAddresses settles whether the address is real.
    const auto match = QRegularExpression("^(\\d+\\.\\d+\\.\\d+\\.\\d+)-([a-zA-Z0-9]{128})$").match(*text);
    ASSERT_TRUE(match.hasMatch()) << text->toStdString();
    EXPECT_TRUE(ownAddresses.contains(match.captured(1))) << match.captured(1).toStdString();
    EXPECT_EQ(match.captured(2), panel->content()->pairingToken);
}

} // namespace
