// The settings screen's section "ミラー表示": it shows the stored mirror and rotation, Save keeps
// what it says, Cancel nothing.

#include "shell_fixtures.h"
#include "view/mirror/picture_controls.h"
#include "view/setting_menu/mirror_settings_section.h"
#include "view/setting_menu/settings_page.h"
#include "view/src/call_sample/call_sample.h"
#include "view/window/navigator.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Opens the settings page on a navigator with a scratch preference store and checks the mirror
// section in both directions, from store to widgets and from widgets to store. Values are put in
// through the application's default QSettings and read back from the scratch file by its path. The
// last test carries a saved choice on into a call screen built with a fake media engine. A page
// reads its values when it is opened, so a test must store them first and open a new page to see a
// change.
class MirrorSettingsSectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        navigator.push(new QWidget, "root");
        navigator.show();
    }
    SettingsPage* open() {
        auto* page = new SettingsPage;
        navigator.push(page, "設定");
        // Lets the event loop run before the page is handed back, so work queued by opening it
        // gets its turn.
        QTest::qWait(50);
        return page;
    }
    static void store(const QString& key, const QVariant& value) {
        QSettings settings;
        settings.setValue(key, value);
        // Writes the value out now, without waiting for the event loop to do it.
        settings.sync();
    }
    QVariant storedValue(const QString& key) const {
        return QSettings(preferences.filePath(), QSettings::IniFormat).value(key);
    }

    ScratchPreferences preferences;
    AsyncReports reports;
    ui::Navigator navigator;
};

TEST_F(MirrorSettingsSectionTest, ShowsWhatIsStoredAndTheDefaultsOtherwise) {
    struct Case {
        const char* name;
        QVariant flip, rotation; // invalid: not stored
        bool shownFlip;
        int shownRotation;
    } cases[] = {
        {"nothing stored: as the call screen always looked", {}, {}, false, 0},
        {"mirrored, turned 270", 1.0, 270.0, true, 270},
        {"an angle off the quarter turns goes to the nearest", 0.0, 100.0, false, 90},
        {"a value of another type is the default", QString("yes"), QString("left"), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, values from the previous case would remain, and a case that leaves a key
        // out would not see its default.
        QSettings().clear();
        if (c.flip.isValid())
            store("mirrorFlip", c.flip);
        if (c.rotation.isValid())
            store("mirrorRotation", c.rotation);
        SettingsPage* page = open();
        MirrorSettingsSection* section = page->mirrorSection();
        EXPECT_EQ(section->flipBox()->isChecked(), c.shownFlip);
        // The angle is the item's data, not its index or text. A stored 100 shows as 90, being 10
        // degrees from that and 80 from 180.
        EXPECT_EQ(section->rotationBox()->currentData().toInt(), c.shownRotation);
        navigator.pop(page);
    }
    EXPECT_TRUE(reports.entries.isEmpty());
}

TEST_F(MirrorSettingsSectionTest, SaveKeepsTheChoicesCancelDoesNot) {
    SettingsPage* page = open();
    page->mirrorSection()->flipBox()->setChecked(true);
    // Selects by angle, so the test does not depend on the order of the items.
    page->mirrorSection()->rotationBox()->setCurrentIndex(
        page->mirrorSection()->rotationBox()->findData(180));
    QTest::mouseClick(page->cancelButton(), Qt::LeftButton);
    // Gives a wrongly made save time to reach the file before the keys are checked as absent.
    QTest::qWait(50);
    EXPECT_FALSE(storedValue("mirrorFlip").isValid());
    EXPECT_FALSE(storedValue("mirrorRotation").isValid());

    page = open();
    // The new page starts from the store again, so the ticked box of the cancelled page must not
    // carry over.
    EXPECT_FALSE(page->mirrorSection()->flipBox()->isChecked());
    page->mirrorSection()->flipBox()->setChecked(true);
    page->mirrorSection()->rotationBox()->setCurrentIndex(
        page->mirrorSection()->rotationBox()->findData(180));
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    // Only the rotation is polled, so the flip value read next must be in the store by the time
    // the rotation appears.
    ASSERT_TRUE(QTest::qWaitFor([&] { return storedValue("mirrorRotation").isValid(); }, 5000));
    EXPECT_EQ(storedValue("mirrorFlip").toDouble(), 1.0);
    EXPECT_EQ(storedValue("mirrorRotation").toDouble(), 180.0);

    page = open();
    EXPECT_TRUE(page->mirrorSection()->flipBox()->isChecked());
    EXPECT_EQ(page->mirrorSection()->rotationBox()->currentData().toInt(), 180);
    EXPECT_TRUE(reports.entries.isEmpty());
}

// What Save keeps is what the next call screen, opened on the user's store as the application
// opens it, starts with.
TEST_F(MirrorSettingsSectionTest, SavedChoicesAreWhatTheNextCallScreenStartsWith) {
    SettingsPage* page = open();
    page->mirrorSection()->flipBox()->setChecked(true);
    page->mirrorSection()->rotationBox()->setCurrentIndex(
        page->mirrorSection()->rotationBox()->findData(270));
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    // The choices must be in the store before the call screen is built, since it takes its
    // starting picture settings from there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return storedValue("mirrorRotation").isValid(); }, 5000));

    qputenv("KAVELO_SIGNALING_PORT", "1"); // nothing listens there: the screen only retries
    fakes::FakeMediaEngine media;
    auto* screen = new CallSample(QStringLiteral("127.0.0.1"), media);
    navigator.push(screen, CallSample::kTitle);
    QTest::qWait(50);
    EXPECT_TRUE(screen->pictureControls()->mirrored());
    EXPECT_EQ(screen->pictureControls()->viewRotation(), 270);
    // The media engine is a local and ends with this function, while the navigator belongs to the
    // fixture and lives longer. Deleting the screen here keeps it from outliving the engine it was
    // given.
    delete screen;
    qunsetenv("KAVELO_SIGNALING_PORT");
    QTest::qWait(50);
}

} // namespace
