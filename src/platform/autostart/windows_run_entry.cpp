/*
 * Keeps one command line in the Run key. setEnabled() writes what commandLine() builds and
 * isEnabled() compares against it, so a change to that text makes existing entries read as
 * disabled.
 */
#include "platform/autostart/windows_run_entry.h"

#include "platform/diagnostics/log.h"

#include <QSettings>

namespace autostart {

WindowsRunEntry::WindowsRunEntry(std::unique_ptr<QSettings> runKey, QString valueName, QString executable,
                                 QString workingDirectory)
    : _runKey(std::move(runKey)), _valueName(std::move(valueName)), _executable(std::move(executable)),
      _workingDirectory(std::move(workingDirectory)) {}

// Defined here because deleting the QSettings needs its full type, which the header only
// forward-declares.
WindowsRunEntry::~WindowsRunEntry() = default;

QString WindowsRunEntry::commandLine() const {
    // Quotes cannot appear in Windows paths, so quoting each path is enough.
    return QStringLiteral("cmd.exe /c cd /d \"%1\" && start \"\" \"%2\"").arg(_workingDirectory, _executable);
}

bool WindowsRunEntry::isEnabled() const {
    // A missing value reads as an empty string, so it counts as disabled.
    return _runKey->value(_valueName).toString() == commandLine();
}

bool WindowsRunEntry::setEnabled(bool enabled) {
    if (enabled)
        _runKey->setValue(_valueName, commandLine());
    else
        _runKey->remove(_valueName);
    // QSettings buffers changes; sync() writes them now, so status() can show a failure.
    _runKey->sync();
    if (_runKey->status() != QSettings::NoError) {
        diagnostics::logLine(QStringLiteral("Could not change the Run entry ") + _valueName);
        return false;
    }
    return true;
}

} // namespace autostart
