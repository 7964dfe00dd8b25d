#pragma once
// Finding the program a command names, and how it is started.
//
// A bare name is looked up in the PATH directories in order; in each, on Windows, the name with
// each PATHEXT extension (lowercased; ".exe", ".bat", ".cmd", ".com" when PATHEXT is unset) is
// tried before the name alone. A name with a directory part is looked up the same way relative to
// the working directory. If nothing is found the name is used as written. On Windows a program
// whose extension is not ".exe" runs through the command interpreter.
//
// Pure functions: the environment and the file system come in as arguments, so the Windows rules
// can be checked on any platform.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace process {

struct LookupEnvironment {
    bool windows = false;
    QString path;                   // the PATH variable as it stands
    std::optional<QString> pathExt; // PATHEXT, if set (only read on Windows)
    QString workingDirectory;
    std::function<bool(const QString& candidate)> isProgramFile;
};

// The environment of this process, with a real file-system check.
LookupEnvironment currentLookupEnvironment();

QString resolveProgram(const QString& name, const LookupEnvironment& environment);

struct LaunchPlan {
    QString program;
    QStringList arguments;
    QString nativeArguments; // Windows only: the interpreter's command line, quoted by us
};

// `comSpec` is the command interpreter (COMSPEC), used on Windows for non-".exe" programs.
LaunchPlan planLaunch(const QString& resolvedProgram, const QStringList& arguments, bool windows,
                      const QString& comSpec = QStringLiteral("cmd.exe"));

} // namespace process
