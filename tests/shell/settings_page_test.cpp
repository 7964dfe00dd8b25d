// The settings screen against a real preference file: loading, clamping, saving, cancelling and
// values of another type; the duration captions.

#include "platform/prefs/preference_store.h"
#include "qt_printing.h"
#include "shell_fixtures.h"
#include "view/setting_menu/settings_page.h"
#include "view/window/navigator.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// One row of the caption table: the time given and the text expected after the prefix.
struct DurationCase {
    double seconds;
    const char* text;
};
// gtest finds this by argument-dependent lookup and prints the seconds in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const DurationCase& c, std::ostream* os) {
    *os << c.seconds;
}

class DisplayConvertedTimeTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DisplayConvertedTimeTest, PrefixThenDaysHoursMinutesSeconds) {
    EXPECT_EQ(SettingsPage::displayConvertedTime("P:", GetParam().seconds), QString("P:") + GetParam().text);
}

// The time is rounded to whole seconds before it is split into units: 59.5 becomes 60 and shows as
// 1分0秒, not 60秒, and 86399.5 becomes 86400, a full day. Units above the largest non-zero one are
// left out, but the ones below it show even when zero. 90061 is 86400 + 3600 + 60 + 1, one of each
// unit.
INSTANTIATE_TEST_SUITE_P(
    Table, DisplayConvertedTimeTest,
    ::testing::Values(DurationCase{0, "0秒"}, DurationCase{59, "59秒"}, DurationCase{59.4, "59秒"},
                      DurationCase{59.5, "1分0秒"}, DurationCase{60, "1分0秒"}, DurationCase{300, "5分0秒"},
                      DurationCase{3599, "59分59秒"}, DurationCase{3600, "1時間0分0秒"},
                      DurationCase{7200, "2時間0分0秒"}, DurationCase{86399.5, "1日0時間0分0秒"},
                      DurationCase{86400, "1日0時間0分0秒"}, DurationCase{90061, "1日1時間1分1秒"}));

struct StoredCase {
    const char* name;
    QVariant stored;
    std::optional<double> expected; // nullopt: a value of another type
};
void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.name;
}

class PreferenceStoreTypeTest : public ::testing::TestWithParam<StoredCase> {};

// Values read back as a later process would (the ini file keeps numbers as text).
TEST_P(PreferenceStoreTypeTest, OnlyFiniteNumbersAreFloatingPointValues) {
    // Must come before the first QSettings(), because it sets the folder where default-constructed
    // settings are kept.
    ScratchPreferences preferences;
    QSettings().setValue("key", GetParam().stored);
    // Flushes the value to the ini file before the store opens that file by its path.
    QSettings().sync();
    prefs::PreferenceStore store(std::make_unique<QSettings>(preferences.filePath(), QSettings::IniFormat));
    if (GetParam().expected)
        EXPECT_DOUBLE_EQ(store.getDouble("key").value(), *GetParam().expected);
    else
        EXPECT_THROW(store.getDouble("key"), prefs::PreferenceTypeError);
    // An absent key is not an error: it gives nullopt, while a value of another type throws. This
    // is also checked after the cases that throw, so one bad value must not spoil later reads.
    EXPECT_EQ(store.getDouble("absent"), std::nullopt);
}

// Text that is wholly a number counts as one, since the ini file keeps numbers as text: "42" reads
// as 42.0. "300s" fails because of its unit, and "nan" and "inf" fail because they are not finite.
// The last argument names each test after its row, so the names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, PreferenceStoreTypeTest,
                         ::testing::Values(StoredCase{"double", 12.5, 12.5},
                                           StoredCase{"integral", 3599.0, 3599.0},
                                           StoredCase{"numericText", QString("42"), 42.0},
                                           StoredCase{"negative", -1.5, -1.5},
                                           StoredCase{"text", QString("abc"), std::nullopt},
                                           StoredCase{"numberWithUnit", QString("300s"), std::nullopt},
                                           StoredCase{"emptyText", QString(""), std::nullopt},
                                           StoredCase{"notANumber", QString("nan"), std::nullopt},
                                           StoredCase{"infinite", QString("inf"), std::nullopt},
                                           StoredCase{"boolean", true, std::nullopt},
                                           StoredCase{"list", QStringList({"1", "2"}), std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// Members are destroyed in reverse order: the navigator and its pages go first, while the report
// collector and the scratch folder still exist. The preferences come first so that the folder is
// set before a page can read from it.
class SettingsPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The navigator never pops its root, so the settings page needs a page below it to be able
        // to close.
        navigator.push(new QWidget, "root");
        navigator.show();
    }
    // Opens the screen as the menu does and waits for its values to load.
    SettingsPage* open() {
        // The page belongs to the navigator once pushed. The returned pointer is good only until
        // the page is popped and deleted.
        auto* page = new SettingsPage;
        navigator.push(page, "設定");
        // Loading finishes in the event loop, not in push(), so the loop has to run before the
        // values are checked.
        QTest::qWait(50);
        return page;
    }
    // Call this before open(): the page reads its values when it opens, and the tests expect it to
    // show what was stored by then.
    void store(const QString& key, const QVariant& value) {
        QSettings settings;
        settings.setValue(key, value);
        settings.sync();
    }
    // What a later process reads from the file.
    QVariant storedValue(const QString& key) {
        // Opens the file by path and format instead of going through QSettings(). An absent key
        // gives an invalid QVariant, which the tests use to tell "not written" from a stored zero.
        return QSettings(preferences.filePath(), QSettings::IniFormat).value(key);
    }

    ScratchPreferences preferences;
    AsyncReports reports;
    ui::Navigator navigator;
};

TEST_F(SettingsPageTest, EmptyStoreShowsTheDurationsTheCallScreenUses) {
    // Nothing is stored, so the page falls back to 20 and 300 seconds, and missing keys must not
    // be reported as errors.
    SettingsPage* page = open();
    EXPECT_EQ(page->backgroundSlider()->value(), 20);
    EXPECT_EQ(page->backgroundCaption()->text(), "バックグラウンドに移動したときの切断時間:20秒");
    EXPECT_EQ(page->videoCallSlider()->value(), 300);
    EXPECT_EQ(page->videoCallCaption()->text(), "カメラ画像の表示時間:5分0秒");
    EXPECT_EQ(page->videoCallSlider()->maximum(), 7200);
    EXPECT_EQ(page->backgroundSlider()->maximum(), 300);
    EXPECT_TRUE(reports.entries.isEmpty());
}

TEST_F(SettingsPageTest, SliderIsClampedButTheCaptionIsNot) {
    // Both values lie above their slider's maximum, 300 and 7200. The slider and its value label
    // stop at the maximum, while the caption shows the stored time: 500 = 8 × 60 + 20, hence
    // 8分20秒.
    store("backgroundDisconnectTime", 500.0);
    store("videoCallDisconnectTime", 90061.0);
    SettingsPage* page = open();
    EXPECT_EQ(page->backgroundSlider()->value(), 300);
    EXPECT_EQ(page->backgroundValueLabel()->text(), "300");
    EXPECT_TRUE(page->backgroundCaption()->text().endsWith("8分20秒"));
    EXPECT_DOUBLE_EQ(page->backgroundDisconnectTime(), 500.0); // the clamped position is not written back
    EXPECT_EQ(page->videoCallSlider()->value(), 7200);
    EXPECT_TRUE(page->videoCallCaption()->text().endsWith("1日1時間1分1秒"));
}

TEST_F(SettingsPageTest, NegativeTimeIsReadAsZero) {
    store("videoCallDisconnectTime", -5.0);
    SettingsPage* page = open();
    EXPECT_EQ(page->videoCallSlider()->value(), 0);
    EXPECT_EQ(page->videoCallValueLabel()->text(), "0");
    // Unlike a value that is too large, a negative one is replaced in the page's own state too, so
    // slider, label, caption and time all agree on 0.
    EXPECT_DOUBLE_EQ(page->videoCallDisconnectTime(), 0.0);
    EXPECT_TRUE(page->videoCallCaption()->text().endsWith(":0秒"));
}

TEST_F(SettingsPageTest, SaveStoresBothAndClosesAndTheNextOpeningShowsThem) {
    SettingsPage* page = open();
    page->videoCallSlider()->setValue(3599);
    EXPECT_TRUE(page->videoCallCaption()->text().endsWith("59分59秒"));
    EXPECT_EQ(page->videoCallValueLabel()->text(), "3599");
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    // The page closes on the click itself, while the values reach the file later, hence the wait
    // on the next line.
    EXPECT_EQ(navigator.depth(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return storedValue("videoCallDisconnectTime").isValid(); }, 5000));
    EXPECT_EQ(storedValue("videoCallDisconnectTime").toDouble(), 3599.0);
    // The background slider was not touched, yet its default of 20 is written as well. The wait
    // above watches only the other key, so both must be in the file by then.
    EXPECT_EQ(storedValue("backgroundDisconnectTime").toDouble(), 20.0);

    SettingsPage* reopened = open();
    EXPECT_EQ(reopened->videoCallSlider()->value(), 3599);
    EXPECT_TRUE(reopened->videoCallCaption()->text().endsWith("59分59秒"));
    EXPECT_TRUE(reports.entries.isEmpty());
}

TEST_F(SettingsPageTest, CancelClosesWithoutWriting) {
    store("backgroundDisconnectTime", 120.0);
    SettingsPage* page = open();
    page->backgroundSlider()->setValue(10);
    page->videoCallSlider()->setValue(10);
    // The page is deleted after the click, so it is watched through a QPointer.
    QPointer<SettingsPage> watched = page;
    QTest::mouseClick(page->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(navigator.depth(), 1);
    // Waiting until the page is gone also gives a mistaken late write the time to reach the file
    // before it is read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return watched.isNull(); }, 5000));
    EXPECT_EQ(storedValue("backgroundDisconnectTime").toDouble(), 120.0);
    // This key was absent before the screen opened and must stay absent, not be filled with the
    // default or the moved slider's 10.
    EXPECT_FALSE(storedValue("videoCallDisconnectTime").isValid());
}

TEST_F(SettingsPageTest, ValueOfAnotherTypeFailsTheLoadAndTheScreenKeepsWhatItHad) {
    // One valid and one invalid value, so that the test can tell a load that fails as a whole from
    // one that applies the good half.
    store("videoCallDisconnectTime", 100.0);
    store("backgroundDisconnectTime", QString("five minutes"));
    SettingsPage* page = open();
    // One failed load makes one report, even though it concerns two keys. The collector joins
    // context and message with ": ", which gives the prefix checked below.
    ASSERT_EQ(reports.entries.size(), 1);
    EXPECT_TRUE(reports.entries[0].startsWith("_loadSettings: ")) << reports.entries[0].toStdString();
    // Nothing of the failed load shows, not even the valid value.
    EXPECT_EQ(page->backgroundSlider()->value(), 20);
    EXPECT_EQ(page->videoCallSlider()->value(), 300);
    EXPECT_TRUE(page->videoCallCaption()->text().endsWith("5分0秒"));
}

} // namespace
