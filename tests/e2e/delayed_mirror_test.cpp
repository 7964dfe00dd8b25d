// The delayed mirror and the info overlay in the real call screen: our server over loopback TLS,
// the GStreamer engine, and headless Chromium as the phone drawing its clock as a time code into
// every frame (bench/pages/sender.html). The keys D and I are pressed as a user would; the time code
// of each picture the screen receives tells how late it is shown. Prints the lag and the memory
// that the delay takes.

#include "time_code.h"

#include "platform/diagnostics/log.h"
#include "platform/media/gst/gst_media_engine.h"
#include "platform/prefs/preference_store.h"
#include "support/chromium_phone.h"
#include "support/e2e/call_screen_test.h"
#include "support/test_server.h"
#include "view/mirror/delay_badge.h"
#include "view/mirror/picture_controls.h"
#include "view/mirror/stats_overlay.h"
#include "view/src/call_sample/call_sample.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace std::chrono_literals;

namespace {

double residentMegabytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const auto match =
        QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(QString::fromUtf8(status.readAll()));
    return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : 0;
}

double median(std::vector<qint64> values) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return double(values[values.size() / 2]);
}

class DelayedMirrorCall : public kavelo::testing::CallScreenTest {
  protected:
    void TearDown() override {
        phone.reset();
        CallScreenTest::TearDown();
        for (const QString& line : log)
            EXPECT_FALSE(line.startsWith(u"webrtc error")) << line.toStdString();
    }
    void frameArrived() override { readTimeCode(); }

    // The call screen answers the sender's call; waits for its picture at full size.
    void startCall(const QString& codec) {
        CallSample::Dependencies dependencies;
        dependencies.preferences = std::make_shared<prefs::PreferenceStore>(
            std::make_unique<QSettings>(preferencesFolder.filePath("preferences.ini"), QSettings::IniFormat));
        ASSERT_NO_FATAL_FAILURE(openScreen(std::move(dependencies)));
        QUrl page = QUrl::fromLocalFile(QStringLiteral(KAVELO_SOURCE_DIR "/bench/pages/sender.html"));
        QUrlQuery query;
        query.addQueryItem("server", ChromiumPhone::serverUrl(server.host(), server.port()));
        query.addQueryItem("id", "560001");
        query.addQueryItem("codec", codec);
        page.setQuery(query);
        phone = std::make_unique<ChromiumPhone>(ChromiumPhone::Options{.page = page.toString()});
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen->callActive(); }, 40000)) << "no call";
        auto* renderer = screen->remoteStreamRenderer();
        ASSERT_TRUE(QTest::qWaitFor([&] { return renderer->videoWidth() == 1280; }, 40000))
            << "the picture stays at " << renderer->videoWidth() << "x" << renderer->videoHeight();
    }

    void readTimeCode() {
        const QImage frame = screen->remoteStreamRenderer()->latestFrame();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (const auto sent = TimeCode::read(frame)) {
            lags.push_back(now - *sent);
        } else {
            // KAVELO_SCREENSHOTS=<folder> keeps the first unreadable picture for a look.
            const QString folder = qEnvironmentVariable("KAVELO_SCREENSHOTS");
            if (unreadable++ == 0 && !folder.isEmpty())
                frame.save(folder + "/delayed-mirror-unreadable.png");
        }
    }
    struct Lag {
        double medianMs;
        int readable;
        int unreadable;
    };
    // The lag of the pictures shown in the next `ms`.
    Lag measureLag(int ms) {
        lags.clear();
        unreadable = 0;
        QTest::qWait(ms);
        return {median(lags), int(lags.size()), unreadable};
    }
    void press(Qt::Key key) {
        QTest::keyClick(&navigator, key);
        QCoreApplication::processEvents();
    }
    DelayBadge* badge() const { return screen->pictureControls()->overlays().delayBadge(); }
    bool badgeFilling() const { return badge() && badge()->isVisibleTo(screen) && badge()->filling(); }
    // D until the screen's delay is `delay`; the badge says so, and says it is filling until the
    // picture moves again.
    void pressDUntil(std::chrono::milliseconds delay) {
        for (int i = 0; i < 6 && screen->pictureControls()->playbackDelay() != delay; ++i)
            press(Qt::Key_D);
        ASSERT_EQ(screen->pictureControls()->playbackDelay(), delay);
    }
    void expectFillsAndShowsLive(std::chrono::milliseconds delay) {
        const auto seconds = delay.count() / 1000;
        EXPECT_TRUE(badgeFilling()) << "the standing picture is not marked as filling";
        EXPECT_TRUE(badge()->text().startsWith(QStringLiteral("遅延 %1 秒 準備中").arg(seconds)))
            << badge()->text().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !badgeFilling(); }, int(delay.count()) + 15000));
        EXPECT_EQ(badge()->text(), QStringLiteral("遅延 %1 秒").arg(seconds));
    }

    QTemporaryDir preferencesFolder;
    std::unique_ptr<ChromiumPhone> phone;
    std::vector<qint64> lags;
    int unreadable = 0;
};

// 3 s then 20 s behind the phone's clock, then live again; the overlay on the way.
TEST_F(DelayedMirrorCall, PictureLagsThePhoneByTheDelayAndComesBackLiveWhenItIsOff) {
    ASSERT_NO_FATAL_FAILURE(startCall("vp8"));
    QTest::qWait(2000);
    const Lag live = measureLag(3000);
    const double liveMegabytes = residentMegabytes();
    printf("[figures] live: median lag %.0f ms (%d frames, %d unreadable), RSS %.1f MB\n", live.medianMs,
           live.readable, live.unreadable, liveMegabytes);
    // The live lag is the baseline the delays are measured against, not a figure checked here:
    // a starved machine decodes late (bench/ measures latency).
    ASSERT_GT(live.readable, 10);
    EXPECT_FALSE(badge() && badge()->isVisibleTo(screen)) << "a badge before any key";

    // The overlay: what is received, from the engine.
    press(Qt::Key_I);
    ASSERT_TRUE(screen->pictureControls()->overlays().statsOverlay() &&
                screen->pictureControls()->overlays().statsOverlay()->isVisibleTo(screen));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return screen->pictureControls()->overlays().statsOverlay()->text().contains(u"1280×720"); },
        5000))
        << screen->pictureControls()->overlays().statsOverlay()->text().toStdString();
    QTest::qWait(1100); // a reading over a whole second
    const QString info = screen->pictureControls()->overlays().statsOverlay()->text();
    printf("[figures] overlay:\n%s\n", qPrintable(info));
    const auto fps = QRegularExpression(QStringLiteral("(\\d+\\.\\d) fps")).match(info);
    ASSERT_TRUE(fps.hasMatch()) << info.toStdString();
    // How many pictures a second the machine decodes depends on its load; that the figure matches
    // what is shown is checked against the engine (tests/media).
    EXPECT_GT(fps.captured(1).toDouble(), 1.0);
    EXPECT_LT(fps.captured(1).toDouble(), 40.0);
    const auto bitrate = QRegularExpression(QStringLiteral("(\\d+\\.\\d+) Mbit/s")).match(info);
    ASSERT_TRUE(bitrate.hasMatch());
    EXPECT_GT(bitrate.captured(1).toDouble(), 0.1);
    press(Qt::Key_I);
    EXPECT_FALSE(screen->pictureControls()->overlays().statsOverlay()->isVisibleTo(screen));

    ASSERT_NO_FATAL_FAILURE(pressDUntil(3s));
    ASSERT_NO_FATAL_FAILURE(expectFillsAndShowsLive(3s));
    QTest::qWait(500);
    const Lag three = measureLag(4000);
    printf("[figures] 3 s delay: median lag %.0f ms (%d frames, %d unreadable)\n", three.medianMs,
           three.readable, three.unreadable);
    // The delay comes on top of the call's own latency.
    // The lag is the delay within a second; how close it comes is bench/screen-latency.sh's figure.
    EXPECT_NEAR(three.medianMs - live.medianMs, 3000.0, 1000.0);
    EXPECT_GT(three.readable, 5);

    ASSERT_NO_FATAL_FAILURE(pressDUntil(20s));
    ASSERT_NO_FATAL_FAILURE(expectFillsAndShowsLive(20s));
    QTest::qWait(1000);
    const Lag twenty = measureLag(4000);
    const double delayedMegabytes = residentMegabytes();
    printf("[figures] 20 s delay: median lag %.0f ms (%d frames, %d unreadable), RSS %.1f MB (%+.1f MB)\n",
           twenty.medianMs, twenty.readable, twenty.unreadable, delayedMegabytes,
           delayedMegabytes - liveMegabytes);
    // A starved machine decodes late and shows even older pictures; never younger ones.
    EXPECT_GE(twenty.medianMs - live.medianMs, 20000.0 - 1000.0);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LE(delayedMegabytes - liveMegabytes, 60.0) << "the delay holds more than compressed frames";
#else
    // AddressSanitizer's quarantine holds freed memory: resident memory is checked by the normal build.
#endif

    // Off: the held pictures are dropped; the next picture is the phone's of now, decoded cleanly.
    QElapsedTimer sinceOff;
    press(Qt::Key_D);
    sinceOff.start();
    ASSERT_EQ(screen->pictureControls()->playbackDelay(), 0ms);
    EXPECT_FALSE(badge()->isVisibleTo(screen));
    lags.clear();
    unreadable = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !lags.empty() && lags.back() < 1000; }, 5000))
        << "no live picture after the delay was switched off";
    printf("[figures] off: live picture again after %lld ms, %d unreadable frames meanwhile\n",
           static_cast<long long>(sinceOff.elapsed()), unreadable);
    EXPECT_EQ(unreadable, 0) << "a broken picture was shown";
    const Lag back = measureLag(3000);
    printf("[figures] off: median lag %.0f ms (%d frames, %d unreadable)\n", back.medianMs, back.readable,
           back.unreadable);
    EXPECT_LT(back.medianMs, live.medianMs + 1000.0) << "still delayed";
}

// H.264 holds its frames after the parser: a lowering still starts again at a key frame.
TEST_F(DelayedMirrorCall, H264PictureLagsByTheDelayAndGoesLiveAgain) {
    ASSERT_NO_FATAL_FAILURE(startCall("h264"));
    QTest::qWait(1000);
    const Lag live = measureLag(2000);
    printf("[figures] H.264 live: median lag %.0f ms (%d frames, %d unreadable)\n", live.medianMs,
           live.readable, live.unreadable);
    ASSERT_NO_FATAL_FAILURE(pressDUntil(5s));
    ASSERT_NO_FATAL_FAILURE(expectFillsAndShowsLive(5s));
    QTest::qWait(500);
    const Lag five = measureLag(3000);
    printf("[figures] H.264 5 s delay: median lag %.0f ms (%d frames, %d unreadable)\n", five.medianMs,
           five.readable, five.unreadable);
    EXPECT_NEAR(five.medianMs - live.medianMs, 5000.0, 1000.0);

    // From 5 s, D steps to 10 and 20 and then off; a shorter delay straight from 5 goes through the
    // engine as the settings slider's next call would.
    ASSERT_NO_FATAL_FAILURE(pressDUntil(0s));
    lags.clear();
    unreadable = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !lags.empty() && lags.back() < 1000; }, 25000));
    EXPECT_EQ(unreadable, 0) << "a broken picture was shown";
    const Lag back = measureLag(3000);
    printf("[figures] H.264 off: median lag %.0f ms (%d frames, %d unreadable)\n", back.medianMs,
           back.readable, back.unreadable);
    EXPECT_LT(back.medianMs, live.medianMs + 1000.0) << "still delayed";
}

} // namespace
