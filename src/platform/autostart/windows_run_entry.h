#pragma once
// A per-user Run value (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run): Windows
// runs its command line at log-in. A Run value has no working folder of its own, so the command
// changes to the program's folder through cmd before starting it.

#include "platform/autostart/autostart_entry.h"

#include <memory>

class QSettings;

namespace autostart {

class WindowsRunEntry : public AutostartEntry {
  public:
    static inline const QString kRunKey =
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

    // `runKey` is the Run key (opened on kRunKey in the native format on Windows); `valueName`
    // names this application's value in it. Paths are native (backslashes).
    WindowsRunEntry(std::unique_ptr<QSettings> runKey, QString valueName, QString executable,
                    QString workingDirectory);
    ~WindowsRunEntry() override;

    // cmd.exe /c cd /d "<folder>" && start "" "<executable>"
    QString commandLine() const;

    bool isEnabled() const override;
    bool setEnabled(bool enabled) override;

  private:
    std::unique_ptr<QSettings> _runKey;
    QString _valueName;
    QString _executable;
    QString _workingDirectory;
};

} // namespace autostart
