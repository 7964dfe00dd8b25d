// The two call durations between the settings screen and the call screen, on the same preference
// store as the application uses: what the settings screen shows and saves is what the call screen's
// timers then get, also while nothing is stored and at the limits of what a timer holds.

#include "fake_network_info.h"
#include "shell_fixtures.h"

#include "fakes/fake_media_engine.h"
#include "platform/window/window_events.h"
#include "support/test_server.h"
#include "view/setting_menu/settings_page.h"
#include "view/src/call_sample/call_sample.h"
#include "view/window/navigator.h"
#include "view/window/screen_timers.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <limits>

using namespace std::chrono_literals;

namespace {

const QString kBackgroundPrefix = "バックグラウンドに移動したときの切断時間:";
const QString kVideoCallPrefix = "カメラ画像の表示時間:";

// Keeps the delay of every timer the call screen starts, in order; runs only the zero-delay ones
// (the start of the hang-up timer), on the next turn of the event loop.
class RecordingTimers : public ScreenTimers {
  public:
    std::vector<std::chrono::milliseconds> delays;

    std::unique_ptr<Timer> startOneShot(std::chrono::milliseconds delay,
                                        std::function<void()> action) override {
        delays.push_back(delay);
        auto handle = std::make_unique<Handle>();
        if (delay == 0ms)
            QTimer::singleShot(0, handle->guard.get(), std::move(action));
        return handle;
    }

  private:
    struct Handle : Timer {
        std::unique_ptr<QObject> guard = std::make_unique<QObject>(); // its end cancels the action
    };
};

class DurationsInEffect : public ::testing::Test {
  protected:
    void SetUp() override {
        server.applyToEnvironment();
        navigator.resize(800, 600);
        navigator.push(new QWidget, "home");
        navigator.show();
    }

    void store(const QString& key, const QVariant& value) {
        QSettings settings;
        settings.setValue(key, value);
        settings.sync();
    }
    QVariant stored(const QString& key) { return QSettings().value(key); }

    SettingsPage* openSettings() {
        auto* page = new SettingsPage;
        navigator.push(page, "設定");
        QTest::qWait(50);
        return page;
    }

    struct TimerDelays {
        std::chrono::milliseconds hangUp{-1};
        std::chrono::milliseconds background{-1};
    };
    // Opens the call screen as the home button does (its preference store is the application's),
    // minimises the window once, and gives the delays its two timers were started with.
    TimerDelays runCallScreen() {
        auto timers = std::make_shared<RecordingTimers>();
        CallSample::Dependencies dependencies;
        dependencies.timers = timers;
        dependencies.networkInfo = std::make_shared<FakeNetworkInfo>();
        auto* screen = new CallSample(server.host(), media, dependencies);
        navigator.push(screen, CallSample::kTitle);
        TimerDelays result;
        // First the zero-delay start of the hang-up timer, then the hang-up timer itself.
        if (!QTest::qWaitFor([&] { return timers->delays.size() == 2; }, 5000)) {
            ADD_FAILURE() << "the hang-up timer was not started";
            return result;
        }
        result.hangUp = timers->delays[1];
        window::WindowEvents::instance().emitEvent(QStringLiteral("minimize"));
        if (timers->delays.size() == 3)
            result.background = timers->delays[2];
        navigator.pop(screen);
        QTest::qWait(50);
        return result;
    }

    AsyncReports reports;
    TestServer server;
    fakes::FakeMediaEngine media;
    ui::Navigator navigator;
};

TEST_F(DurationsInEffect, SaveOnTheSettingsScreenIsWhatTheCallScreenThenRuns) {
    struct Case {
        const char* name;
        std::optional<int> movedBackground;
        std::optional<int> movedVideoCall;
        double savedBackground;
        double savedVideoCall;
    };
    const Case cases[] = {
        // A fresh install: saving without touching anything changes nothing.
        {"untouched", std::nullopt, std::nullopt, 20, 300},
        {"moved", 45, 3599, 45, 3599},
        {"moved to zero", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchPreferences preferences;
        SettingsPage* page = openSettings();
        if (c.movedBackground)
            page->backgroundSlider()->setValue(*c.movedBackground);
        if (c.movedVideoCall)
            page->videoCallSlider()->setValue(*c.movedVideoCall);
        QTest::mouseClick(page->saveButton(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return stored(DisconnectTimes::kVideoCallKey).isValid(); }, 5000));
        EXPECT_EQ(stored(DisconnectTimes::kBackgroundKey).toDouble(), c.savedBackground);
        EXPECT_EQ(stored(DisconnectTimes::kVideoCallKey).toDouble(), c.savedVideoCall);

        const TimerDelays delays = runCallScreen();
        EXPECT_EQ(delays.hangUp, std::chrono::seconds(qint64(c.savedVideoCall) + 7));
        EXPECT_EQ(delays.background, std::chrono::seconds(qint64(c.savedBackground)));
    }
    EXPECT_TRUE(reports.entries.isEmpty()) << reports.entries.join("\n").toStdString();
}

// Stored values as another program (or an older version) may have left them: both screens agree,
// and no timer is given more than it holds.
TEST_F(DurationsInEffect, BothScreensUseTheStoredValueClampedToWhatTheTimerHolds) {
    struct Case {
        const char* name;
        QVariant background; // invalid: nothing stored
        QVariant videoCall;
        const char* backgroundText;
        const char* videoCallText;
        qint64 backgroundSeconds;
        qint64 hangUpSeconds; // display time + 7
        int reports;
    };
    const Case cases[] = {
        {"nothing stored", {}, {}, "20秒", "5分0秒", 20, 307, 0},
        {"fractions round", 45.4, 3599.5, "45秒", "1時間0分0秒", 45, 3607, 0},
        {"negative", -5.0, -1.0, "0秒", "0秒", 0, 7, 0},
        // 2147483647 ms is the longest QTimer interval.
        {"at the limit", 2147483.0, 2147476.0, "24日20時間31分23秒", "24日20時間31分16秒", 2147483, 2147483,
         0},
        {"one past the limit", 2147484.0, 2147477.0, "24日20時間31分23秒", "24日20時間31分16秒", 2147483,
         2147483, 0},
        {"30 days", 2592000.0, 2592000.0, "24日20時間31分23秒", "24日20時間31分16秒", 2147483, 2147483, 0},
        {"wraps to 8 s", 4294968.0, 4294968.0, "24日20時間31分23秒", "24日20時間31分16秒", 2147483, 2147483,
         0},
        {"beyond a 64-bit whole number", 9.3e18, 1e300, "24日20時間31分23秒", "24日20時間31分16秒", 2147483,
         2147483, 0},
        // A value of another type: both screens keep both defaults and report it.
        {"a boolean", true, 100.0, "20秒", "5分0秒", 20, 307, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchPreferences preferences;
        reports.entries.clear();
        if (c.background.isValid())
            store(DisconnectTimes::kBackgroundKey, c.background);
        if (c.videoCall.isValid())
            store(DisconnectTimes::kVideoCallKey, c.videoCall);

        SettingsPage* page = openSettings();
        EXPECT_EQ(page->backgroundCaption()->text(), kBackgroundPrefix + c.backgroundText);
        EXPECT_EQ(page->videoCallCaption()->text(), kVideoCallPrefix + c.videoCallText);
        QTest::mouseClick(page->cancelButton(), Qt::LeftButton);

        const TimerDelays delays = runCallScreen();
        EXPECT_EQ(delays.background, std::chrono::seconds(c.backgroundSeconds));
        EXPECT_EQ(delays.hangUp, std::chrono::seconds(c.hangUpSeconds));
        EXPECT_EQ(reports.entries.size(), c.reports) << reports.entries.join("\n").toStdString();

        // A real timer given the longer of the two runs for that long, not a wrapped interval.
        QTimer timer;
        timer.start(std::max(delays.hangUp, delays.background));
        EXPECT_GE(timer.remainingTime(), std::max(delays.hangUp, delays.background).count() - 60000);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KaveloTest"));
    QCoreApplication::setApplicationName(QStringLiteral("SettingsTests"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
