// The delayed mirror's stored seconds: the settings row's slider and the D key's steps.

#include "models/choices/playback_delay_choice.h"
#include "platform/prefs/preference_store.h"
#include "view/setting_menu/delay_slider_row.h"

#include <QLabel>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Checks how a stored delay appears on the settings slider, when a moved slider is stored, and
// which delay the D key gives next. storeWith() puts one value into an INI file in a temporary
// folder and wraps it in the preference store that the slider row uses. The key steps are checked
// on plain numbers, without a store.
class DelaySetting : public ::testing::Test {
  protected:
    std::shared_ptr<prefs::PreferenceStore> storeWith(const QVariant& stored) {
        auto settings = std::make_unique<QSettings>(folder.filePath("preferences.ini"), QSettings::IniFormat);
        // Every store in a test uses the same file, so an earlier value must go first; an invalid
        // QVariant then means nothing is stored.
        settings->clear();
        if (stored.isValid())
            settings->setValue(PlaybackDelayChoice::kKey, stored);
        return std::make_shared<prefs::PreferenceStore>(std::move(settings));
    }
    QTemporaryDir folder;
};

TEST_F(DelaySetting, SliderShowsTheStoredSecondsWithinItsRange) {
    struct Case {
        QVariant stored;
        int position;
        const char* caption;
    };
    // 45 is held at 30, -3 at 0, and 12.6 rounds to 13. Text counts as off, even "nan", which Qt
    // can read as a number.
    const Case cases[] = {
        {QVariant(), 0, "遅延表示: オフ"},
        {7.0, 7, "遅延表示: 7 秒"},
        {45.0, 30, "遅延表示: 30 秒"},
        {-3.0, 0, "遅延表示: オフ"},
        {12.6, 13, "遅延表示: 13 秒"},
        {QStringLiteral("abc"), 0, "遅延表示: オフ"},
        {QStringLiteral("nan"), 0, "遅延表示: オフ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        DelaySliderRow row(storeWith(c.stored));
        EXPECT_EQ(row.slider()->value(), c.position);
        EXPECT_EQ(row.slider()->maximum(), 30);
        EXPECT_EQ(row.caption()->text(), QString::fromUtf8(c.caption));
    }
}

TEST_F(DelaySetting, MovedSliderIsStoredOnlyWhenApplied) {
    auto store = storeWith(3.0);
    {
        DelaySliderRow cancelled(store);
        cancelled.slider()->setValue(25);
        EXPECT_EQ(cancelled.caption()->text(), QStringLiteral("遅延表示: 25 秒"));
    }
    // Gives a postponed write time to happen, so that the check can't pass merely by coming too
    // early.
    QTest::qWait(50);
    EXPECT_EQ(PlaybackDelayChoice::read(*store), 3);

    DelaySliderRow saved(store);
    saved.slider()->setValue(0);
    saved.apply();
    EXPECT_TRUE(QTest::qWaitFor([&] { return store->getDouble(PlaybackDelayChoice::kKey) == 0.0; }, 2000));
}

TEST_F(DelaySetting, DKeyStepsThroughOffThreeFiveTenTwentyFromAnyStoredValue) {
    // The next larger of 3, 5, 10 and 20 is taken, so 4 goes to 5; from 20 upwards it goes back to
    // 0.
    const std::pair<int, int> steps[] = {{0, 3},   {3, 5},  {4, 5},  {5, 10},
                                         {10, 20}, {20, 0}, {25, 0}, {30, 0}};
    for (const auto& [from, to] : steps)
        EXPECT_EQ(PlaybackDelayChoice::nextKeyStep(from), to) << "from " << from;
}

} // namespace
