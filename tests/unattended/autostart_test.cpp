// Starting at log-in: the XDG autostart entry is written and removed in a temporary config folder,
// and GLib's own launcher (what desktop sessions use) starts the program from its folder with it.
// The settings screen's section writes it and the unattended setting on Save only.

#include "shell_fixtures.h"

#include "platform/autostart/windows_run_entry.h"
#include "platform/autostart/xdg_autostart_entry.h"
#include "platform/diagnostics/log.h"
#include "view/setting_menu/settings_page.h"
#include "view/setting_menu/unattended_settings_section.h"
#include "view/window/navigator.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Sets an environment variable while alive.
class ScopedEnvironment {
  public:
    // The initialisers run in member order before the body, so the old state is captured before
    // the variable changes.
    ScopedEnvironment(const char* name, const QByteArray& value)
        : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name)) {
        // Null and empty differ here: a null QByteArray removes the variable, while "" leaves it
        // set to an empty value.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnvironment() {
        // An originally unset variable is removed again rather than left behind as an empty one.
        if (_had)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }

  private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object; the callers here pass string literals.
    const char* _name;
    bool _had;
    QByteArray _old;
};

// A file that cannot be opened and an empty file both give an empty string, so a caller that must
// tell them apart checks for existence as well.
QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The program is a shell script that records its working directory, so its report proves both that
// the entry's command could be parsed and that its folder was applied.
TEST(XdgAutostart, GLibStartsTheProgramInItsFolderAndTheEntryGoesAgain) {
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    // The names go from plain, through a space, a subfolder and non-ASCII text, to the characters
    // that need escaping inside a quoted Exec argument: double quote, dollar sign, backtick and
    // backslash.
    const QString folderNames[] = {
        QStringLiteral("app"),
        QStringLiteral("My Programs/デジタル姿見"),
        QStringLiteral("odd \"quote\" $HOME `tick` back\\slash"),
    };
    for (const QString& name : folderNames) {
        SCOPED_TRACE(name.toStdString());
        QTemporaryDir root;
        const QString programFolder = root.filePath(name);
        // The second name contains a slash, so two folder levels have to be made below the root.
        ASSERT_TRUE(QDir().mkpath(programFolder));
        const QString program = programFolder + QStringLiteral("/kavelo");
        // The report lies directly in the root, outside the oddly named folder, so those names
        // never reach the script's own quoting.
        const QString report = root.filePath(QStringLiteral("started-in.txt"));
        {
            // The inner block closes the script before it is launched: that flushes its text, and
            // Linux refuses to execute a file that is still open for writing.
            QFile script(program);
            ASSERT_TRUE(script.open(QIODevice::WriteOnly));
            script.write(QStringLiteral("#!/bin/sh\npwd > '%1'\n").arg(report).toUtf8());
            script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        }
        autostart::XdgAutostartEntry entry(root.filePath(QStringLiteral("config/autostart")),
                                           QStringLiteral("kavelo.desktop"),
                                           {.displayName = QStringLiteral("デジタル姿見 カベロ"),
                                            .executable = program,
                                            .workingDirectory = programFolder,
                                            .icon = QStringLiteral("kavelo")});
        // Not even the config folder exists yet, so a missing entry must read as disabled, and
        // enabling has to create the folders on the way.
        EXPECT_FALSE(entry.isEnabled());
        ASSERT_TRUE(entry.setEnabled(true));
        EXPECT_TRUE(entry.isEnabled());
        EXPECT_TRUE(QFile::exists(root.filePath(QStringLiteral("config/autostart/kavelo.desktop"))));

        QProcess launch;
        launch.start(gio, {QStringLiteral("launch"), entry.filePath()});
        ASSERT_TRUE(launch.waitForFinished(10000));
        EXPECT_EQ(launch.exitCode(), 0) << launch.readAllStandardError().toStdString();
        // The launcher's exit does not mean that the script has finished. The shell also creates
        // the report before pwd writes into it, so existence alone could catch it while still
        // empty.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return QFile::exists(report) && !readAll(report).isEmpty(); }, 10000))
            << "the program did not start";
        EXPECT_EQ(readAll(report).trimmed(), programFolder);

        ASSERT_TRUE(entry.setEnabled(false));
        EXPECT_FALSE(entry.isEnabled());
        EXPECT_FALSE(QFile::exists(entry.filePath()));
        EXPECT_TRUE(entry.setEnabled(false)) << "removing an absent entry is no failure";
    }
}

TEST(XdgAutostart, FolderFollowsXdgConfigHome) {
    // Relative and empty values are expected to give the same folder as no value at all.
    const QString fallback = QDir::homePath() + QStringLiteral("/.config/autostart");
    struct Case {
        QByteArray configHome;
        QString expected;
    };
    const Case cases[] = {
        {"/srv/shop/config", QStringLiteral("/srv/shop/config/autostart")},
        {QByteArray(), fallback},
        {"", fallback},
        {"relative/config", fallback}, // relative values are to be ignored
    };
    // The scoped variable ends with each pass, so a case never sees the value of the one before
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configHome.isNull() ? "unset" : c.configHome.constData());
        ScopedEnvironment environment("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(autostart::XdgAutostartEntry::defaultFolder(), c.expected);
    }
}

TEST(XdgAutostart, AFolderThatCannotBeMadeIsReported) {
    QTemporaryDir root;
    QFile blocker(root.filePath(QStringLiteral("config")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should go
    blocker.close();
    QStringList log;
    // The observer refers to the local list, so it is removed again before the list goes out of
    // scope. Removing it straight after setEnabled also limits the count below to what that call
    // logged.
    diagnostics::setLogObserver([&](const QString& line) { log << line; });
    autostart::XdgAutostartEntry entry(
        root.filePath(QStringLiteral("config/autostart")), QStringLiteral("kavelo.desktop"),
        {.displayName = "x", .executable = "/bin/true", .workingDirectory = "/"});
    EXPECT_FALSE(entry.setEnabled(true));
    diagnostics::setLogObserver(nullptr);
    EXPECT_FALSE(entry.isEnabled());
    // Exactly one line is expected, and the assertion stops the test before log[0] is read from an
    // empty list.
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].contains(root.filePath(QStringLiteral("config/autostart")))) << log[0].toStdString();
}

// The Windows entry is only compiled here; its value is checked on an ini file in the Run key's
// place.
TEST(WindowsRunEntry, WritesAndRemovesItsValueOnly) {
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("run.ini"));
    {
        // The block destroys this object, which writes the foreign value to the file before the
        // entry opens the same path.
        QSettings other(path, QSettings::IniFormat);
        other.setValue(QStringLiteral("OtherApp"), QStringLiteral("other.exe"));
    }
    autostart::WindowsRunEntry entry(
        std::make_unique<QSettings>(path, QSettings::IniFormat), QStringLiteral("Kavelo"),
        QStringLiteral("C:\\Program Files\\Kavelo\\kavelo.exe"), QStringLiteral("C:\\Program Files\\Kavelo"));
    ASSERT_TRUE(entry.setEnabled(true));
    EXPECT_TRUE(entry.isEnabled());
    const QString value = QSettings(path, QSettings::IniFormat).value(QStringLiteral("Kavelo")).toString();
    // The command changes to the program's folder first and ends with the program itself. Both
    // paths contain a space and need their quotes; /d lets cd change the drive too.
    EXPECT_TRUE(value.contains(QStringLiteral("cd /d \"C:\\Program Files\\Kavelo\""))) << value.toStdString();
    EXPECT_TRUE(value.endsWith(QStringLiteral("\"C:\\Program Files\\Kavelo\\kavelo.exe\"")))
        << value.toStdString();
    ASSERT_TRUE(entry.setEnabled(false));
    EXPECT_FALSE(entry.isEnabled());
    QSettings after(path, QSettings::IniFormat);
    EXPECT_FALSE(after.contains(QStringLiteral("Kavelo")));
    // A neighbour's value must survive both the writing and the removal.
    EXPECT_EQ(after.value(QStringLiteral("OtherApp")).toString(), QStringLiteral("other.exe"));
}

// The settings screen with the platform's entry for this executable, in a scratch config folder.
class SettingsSection : public ::testing::Test {
  protected:
    // This matches the folder rule checked above: XDG_CONFIG_HOME points at the scratch folder,
    // and "autostart" is appended to it.
    QString entryPath() const { return config.filePath(QStringLiteral("autostart/kavelo.desktop")); }
    // The caller owns the page. Letting it go at the end of a block makes the next page start from
    // what is stored, not from leftover widget state.
    std::unique_ptr<SettingsPage> openPage() {
        auto page = std::make_unique<SettingsPage>();
        page->show();
        return page;
    }

    ScratchPreferences preferences;
    QTemporaryDir config;
    // Must stay declared after config, whose path it reads while being initialised. Destruction
    // runs in reverse, so the variable is restored before the folder is deleted.
    ScopedEnvironment environment{"XDG_CONFIG_HOME", config.path().toUtf8()};
};

TEST_F(SettingsSection, SaveKeepsBothBoxesAndCancelKeepsNothing) {
    {
        auto page = openPage();
        UnattendedSettingsSection* section = page->unattendedSection();
        ASSERT_NE(section, nullptr);
        EXPECT_FALSE(section->unattendedBox()->isChecked());
        EXPECT_FALSE(section->autostartBox()->isChecked());
        section->unattendedBox()->setChecked(true);
        section->autostartBox()->setChecked(true);
        page->cancelButton()->click();
    }
    // The key must be absent altogether: Cancel may not even store a default of false.
    EXPECT_FALSE(QSettings().contains(QStringLiteral("app/unattended")));
    EXPECT_FALSE(QFile::exists(entryPath()));

    {
        auto page = openPage();
        page->unattendedSection()->unattendedBox()->setChecked(true);
        page->unattendedSection()->autostartBox()->setChecked(true);
        page->saveButton()->click();
    }
    EXPECT_EQ(QSettings().value(QStringLiteral("app/unattended")).toBool(), true);
    ASSERT_TRUE(QFile::exists(entryPath()));
    const QString text = readAll(entryPath());
    const QString program = QCoreApplication::applicationFilePath();
    // The newlines on both sides pin the whole line, so extra arguments or a different key ending
    // in "Exec" would not match. Exec carries quotes, while Path is written bare.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"") + program + "\"\n")) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nPath=") + QCoreApplication::applicationDirPath() + "\n"))
        << text.toStdString();

    {
        // Shown as stored; unticking both undoes both.
        auto page = openPage();
        EXPECT_TRUE(page->unattendedSection()->unattendedBox()->isChecked());
        EXPECT_TRUE(page->unattendedSection()->autostartBox()->isChecked());
        page->unattendedSection()->unattendedBox()->setChecked(false);
        page->unattendedSection()->autostartBox()->setChecked(false);
        page->saveButton()->click();
    }
    EXPECT_EQ(QSettings().value(QStringLiteral("app/unattended")).toBool(), false);
    EXPECT_FALSE(QFile::exists(entryPath()));
}

// The box says whether this program starts at log-in: an entry left by an older build folder
// starts another one. A write that fails is shown, and the screen stays to show it.
TEST_F(SettingsSection, TickedOnlyForThisProgramAndAFailedWriteIsShown) {
    // QFile does not create missing folders, so this one has to exist before the old entry is
    // written.
    ASSERT_TRUE(QDir().mkpath(config.filePath(QStringLiteral("autostart"))));
    {
        QFile old(entryPath());
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // A well-formed entry under the expected file name, but its Exec names another program;
        // the mere existence of the file must therefore not tick the box.
        old.write("[Desktop "
                  "Entry]\nType=Application\nName=x\nExec=\"/opt/old-build/kavelo\"\nPath=/opt/old-build\n");
    }
    ui::Navigator navigator;
    navigator.push(new QWidget, QStringLiteral("home"));
    navigator.show();
    auto* page = new SettingsPage;
    navigator.push(page, QStringLiteral("設定"));
    EXPECT_FALSE(page->unattendedSection()->autostartBox()->isChecked()) << "ticked for another program";

    // The folder cannot be written any more: a file stands where it should be.
    ASSERT_TRUE(QDir(config.filePath(QStringLiteral("autostart"))).removeRecursively());
    QFile blocker(config.filePath(QStringLiteral("autostart")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The box was unticked because of the foreign entry, so it has to be ticked for Save to
    // attempt a write at all.
    page->unattendedSection()->autostartBox()->setChecked(true);
    page->saveButton()->click();
    EXPECT_EQ(navigator.top(), page) << "the screen closed as if saved";
    EXPECT_TRUE(page->unattendedSection()->errorLabel()->isVisible());
    EXPECT_FALSE(page->unattendedSection()->errorLabel()->text().isEmpty());

    // Once it can be written, Save closes the screen as usual.
    ASSERT_TRUE(QFile::remove(config.filePath(QStringLiteral("autostart"))));
    // The same page is saved again with its box still ticked, which shows that a failed write
    // leaves it usable. The autostart folder is gone by now and has to be created anew.
    page->saveButton()->click();
    // Compares the pointer without dereferencing it, so it does not matter whether the closed page
    // has been deleted.
    EXPECT_NE(navigator.top(), page);
    EXPECT_TRUE(readAll(entryPath()).contains(QCoreApplication::applicationFilePath()));
}

} // namespace
