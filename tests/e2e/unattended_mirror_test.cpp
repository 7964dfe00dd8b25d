// Unattended mode from end to end, with no input at all: the root window with the stored setting
// on, our server over loopback TLS, the call screen with the real GStreamer engine, and three
// headless-Chromium phones calling one after the other. Each picture is shown, and the call screen
// is back after each call. Prints the time from the home screen's return to the next call screen's
// registration with the server (the 3 s countdown included).

#include "platform/diagnostics/log.h"
#include "platform/media/gst/gst_media_engine.h"
#include "platform/media/video_view.h"
#include "support/chromium_phone.h"
#include "support/test_exit_status.h"
#include "support/test_server.h"
#include "view/src/call_sample/call_sample.h"
#include "view/ui/my_app.h"
#include "view/ui/navigator.h"
#include "view/ui/unattended_mode.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

media::gst::GstMediaEngine* mediaEngine = nullptr;

constexpr int kPhoneWidth = 640;
constexpr int kPhoneHeight = 480;

TEST(UnattendedMirror, ServesPhoneAfterPhoneWithNobodyTouchingIt) {
    QTemporaryDir preferences;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, preferences.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, preferences.path());
    QSettings().setValue(QStringLiteral("app/unattended"), true);

    TestServer server;
    server.applyToEnvironment();
    QStringList log;
    diagnostics::setLogObserver([&](const QString& line) { log << line; });

    MyApp::Options options;
    options.serverCommandLine = QStringLiteral("sleep 120"); // the test runs its own server
    options.callScreen = [&](const QString&) { return new CallSample(server.host(), *mediaEngine); };
    options.exitApplication = [](int) {};
    MyApp root(*mediaEngine, options);
    root.resize(1280, 800);
    root.show();
    const auto shownCallScreen = [&] { return qobject_cast<CallSample*>(root.navigator().top()); };

    // The moment each call screen leaves, and whether the home screen then says it comes back.
    QElapsedTimer sinceHome;
    int homeNoticesShown = 0;
    QObject::connect(&root.navigator(), &ui::Navigator::topChanged, &root, [&] {
        if (root.navigator().depth() != 1)
            return;
        sinceHome.start();
        homeNoticesShown += root.unattendedMode().notice() && root.unattendedMode().notice()->isVisible();
    });

    QList<QPointer<CallSample>> screens;
    for (int visitor = 1; visitor <= 3; ++visitor) {
        SCOPED_TRACE(visitor);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownCallScreen() && shownCallScreen()->ownId(); }, 30000))
            << "the call screen did not come (back) by itself";
        CallSample* screen = shownCallScreen();
        if (sinceHome.isValid())
            printf("[figures] call %d ended -> call screen registered again: %lld ms\n", visitor - 1,
                   static_cast<long long>(sinceHome.elapsed()));
        for (const auto& earlier : screens)
            EXPECT_NE(earlier.data(), screen) << "a new call screen for every visitor";
        screens << screen;
        int frames = 0;
        QObject::connect(screen->remoteStreamRenderer(), &media::VideoRenderer::frameAvailable, screen,
                         [&frames] { ++frames; });

        auto phone = std::make_unique<ChromiumPhone>(
            ChromiumPhone::Options{.serverUrl = ChromiumPhone::serverUrl(server.host(), server.port()),
                                   .id = QStringLiteral("61000%1").arg(visitor),
                                   .mode = "auto",
                                   .width = kPhoneWidth,
                                   .height = kPhoneHeight});
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen->callActive(); }, 30000)) << "no call";
        auto* renderer = screen->remoteStreamRenderer();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return frames > 10 && renderer->videoWidth() == kPhoneWidth &&
                       renderer->videoHeight() == kPhoneHeight;
            },
            30000))
            << "no picture of the phone: " << frames << " frames at " << renderer->videoWidth() << "x"
            << renderer->videoHeight();
        const auto views = screen->remoteViews();
        ASSERT_EQ(views.size(), 2u);
        ASSERT_TRUE(QTest::qWaitFor([&] { return views[1]->framesPainted() > 0; }, 10000))
            << "nothing painted";

        // The visitor leaves: a goodbye, or the phone app swiped away.
        if (visitor == 2) {
            phone->kill();
        } else {
            EXPECT_EQ(phone->evaluate("window.phone.bye()"), "true");
            phone.reset();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return homeNoticesShown == visitor; }, 30000))
            << "the call screen stayed after the call, or the home screen did not say it comes back";
        phone.reset();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownCallScreen() && shownCallScreen()->ownId(); }, 30000))
        << "the call screen did not come back after the last visitor";
    printf("[figures] call 3 ended -> call screen registered again: %lld ms\n",
           static_cast<long long>(sinceHome.elapsed()));
    EXPECT_EQ(log.count(QStringLiteral("Android以外")), 3);
    diagnostics::setLogObserver(nullptr);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("KAVELO_CAPTURE", "test");
    qputenv("KAVELO_ICE_LOOPBACK", "1");
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KaveloTest"));
    QCoreApplication::setApplicationName(QStringLiteral("UnattendedMirror"));
    ::testing::InitGoogleTest(&argc, argv);
    media::gst::GstMediaEngine engine;
    mediaEngine = &engine;
    return kavelo::testing::exitStatus(RUN_ALL_TESTS());
}
