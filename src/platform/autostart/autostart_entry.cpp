/*
 * Picks the platform's entry at compile time and fills it with the running program's path and
 * folder.
 */
#include "platform/autostart/autostart_entry.h"

#include "platform/autostart/windows_run_entry.h"
#include "platform/autostart/xdg_autostart_entry.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

namespace autostart {

std::unique_ptr<AutostartEntry> createAutostartEntry() {
    const QString executable = QCoreApplication::applicationFilePath();
    const QString folder = QCoreApplication::applicationDirPath();
#ifdef Q_OS_WIN
    // Qt gives paths with forward slashes, so both are converted before they go into the command
    // line.
    return std::make_unique<WindowsRunEntry>(
        std::make_unique<QSettings>(WindowsRunEntry::kRunKey, QSettings::NativeFormat),
        QStringLiteral("Kavelo"), QDir::toNativeSeparators(executable), QDir::toNativeSeparators(folder));
#else
    // The file name is the entry's identity: a later run finds, replaces or removes the entry only
    // under the same name.
    return std::make_unique<XdgAutostartEntry>(
        XdgAutostartEntry::defaultFolder(), QStringLiteral("kavelo.desktop"),
        XdgAutostartEntry::Program{.displayName = QStringLiteral("デジタル姿見 カベロ"),
                                   .executable = executable,
                                   .workingDirectory = folder,
                                   .icon = QStringLiteral("kavelo")});
#endif
}

} // namespace autostart
