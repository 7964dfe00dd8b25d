#pragma once
// An XDG autostart entry: "<config home>/autostart/<name>.desktop", read by the desktop session at
// log-in. Its Exec line names the executable, its Path line the folder to start in.

#include "platform/autostart/autostart_entry.h"

namespace autostart {

class XdgAutostartEntry : public AutostartEntry {
  public:
    struct Program {
        QString displayName;      // Name=
        QString executable;       // absolute path
        QString workingDirectory; // absolute path
        QString icon{};           // Icon=, may be empty
    };

    // `autostartFolder` is usually defaultFolder(); `fileName` e.g. "kavelo.desktop".
    XdgAutostartEntry(QString autostartFolder, QString fileName, Program program);

    // $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when the variable is unset.
    static QString defaultFolder();
    // The argument as the Exec key wants it: quoted, with ", `, $ and \ escaped, % doubled.
    static QString quoteExecArgument(const QString& argument);
    // A string value with \, newline, tab and carriage return escaped.
    static QString escapeValue(const QString& value);

    QString filePath() const;
    // The file's text for this program.
    QString contents() const;

    bool isEnabled() const override;
    bool setEnabled(bool enabled) override;

  private:
    QString _folder;
    QString _fileName;
    Program _program;
};

} // namespace autostart
