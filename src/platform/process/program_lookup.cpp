/*
 * Turns a command name into a program path and then into a launch plan. The environment snapshot
 * is taken first; the resolver builds candidate paths from it and asks its file check about each
 * until one matches. The launch plan then decides from the resolved extension whether the program
 * starts directly or through the interpreter. A failed lookup is not reported separately: the name
 * comes back unchanged.
 */
#include "platform/process/program_lookup.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace process {
namespace {
bool hasDirectoryPart(const QString& name, bool windows) {
    return name.contains(QLatin1Char('/')) || (windows && name.contains(QLatin1Char('\\')));
}

QStringList extensionsToTry(const LookupEnvironment& environment) {
    // An empty list leaves findIn only the name as written. That is the case off Windows, and also
    // when PATHEXT is set but empty.
    if (!environment.windows)
        return {};
    if (!environment.pathExt)
        return {QStringLiteral(".exe"), QStringLiteral(".bat"), QStringLiteral(".cmd"),
                QStringLiteral(".com")};
    QStringList extensions;
    for (const QString& extension : environment.pathExt->split(QLatin1Char(';'), Qt::SkipEmptyParts))
        extensions.append(extension.trimmed().toLower());
    return extensions;
}

QString joinPath(const QString& directory, const QString& name, bool windows) {
    if (directory.endsWith(QLatin1Char('/')) || (windows && directory.endsWith(QLatin1Char('\\'))))
        return directory + name;
    return directory + (windows ? QLatin1Char('\\') : QLatin1Char('/')) + name;
}

bool isAbsolute(const QString& name, bool windows) {
    if (!windows)
        return name.startsWith(QLatin1Char('/'));
    return name.startsWith(QLatin1Char('\\')) || name.startsWith(QLatin1Char('/')) ||
           (name.size() >= 2 && name.at(1) == QLatin1Char(':'));
}

std::optional<QString> findIn(const QString& directory, const QString& name, const QStringList& extensions,
                              const LookupEnvironment& environment) {
    // An empty directory stands for an absolute name, which must not get a prefix.
    const QString base = directory.isEmpty() ? name : joinPath(directory, name, environment.windows);
    // With extensions .exe and .bat, "tool.exe" in C:\bin is tried as C:\bin\tool.exe.exe,
    // C:\bin\tool.exe.bat and then C:\bin\tool.exe.
    for (const QString& extension : extensions) {
        if (environment.isProgramFile(base + extension))
            return base + extension;
    }
    if (environment.isProgramFile(base))
        return base;
    return std::nullopt;
}
} // namespace

LookupEnvironment currentLookupEnvironment() {
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    LookupEnvironment environment;
#ifdef Q_OS_WIN
    environment.windows = true;
    environment.isProgramFile = [](const QString& candidate) { return QFileInfo(candidate).isFile(); };
#else
    environment.isProgramFile = [](const QString& candidate) {
        const QFileInfo info(candidate);
        return info.isFile() && info.isExecutable();
    };
#endif
    environment.path = system.value(QStringLiteral("PATH"));
    // `contains` keeps an unset PATHEXT apart from an empty one; only the unset one gets the
    // default extensions.
    if (system.contains(QStringLiteral("PATHEXT")))
        environment.pathExt = system.value(QStringLiteral("PATHEXT"));
    environment.workingDirectory = QDir::currentPath();
    return environment;
}

QString resolveProgram(const QString& name, const LookupEnvironment& environment) {
    const QStringList extensions = extensionsToTry(environment);
    if (hasDirectoryPart(name, environment.windows)) {
        const QString directory =
            isAbsolute(name, environment.windows) ? QString() : environment.workingDirectory;
        return findIn(directory, name, extensions, environment).value_or(name);
    }
    const QChar separator = environment.windows ? QLatin1Char(';') : QLatin1Char(':');
    // Empty PATH entries are skipped, so they never stand for the working directory, and findIn
    // does not mistake one for an absolute name.
    for (const QString& directory : environment.path.split(separator, Qt::SkipEmptyParts)) {
        if (auto found = findIn(directory, name, extensions, environment))
            return *found;
    }
    return name;
}

namespace {
// Quotes one word for the Windows command interpreter's "/s /c" line.
QString quoteForInterpreter(const QString& word) {
    QString escaped = word;
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}
} // namespace

LaunchPlan planLaunch(const QString& resolvedProgram, const QStringList& arguments, bool windows,
                      const QString& comSpec) {
    if (!windows || resolvedProgram.toLower().endsWith(QLatin1String(".exe")))
        return {resolvedProgram, arguments, {}};
    QStringList quoted{quoteForInterpreter(resolvedProgram)};
    for (const QString& argument : arguments)
        quoted.append(quoteForInterpreter(argument));
    // The outer quotes are for `/s`, which makes the interpreter strip the first and last quote
    // and keep the rest. `C:\a b\run.bat` with the argument `x y` gives `/d /s /c ""C:\a
    // b\run.bat" "x y""`.
    return {comSpec, {}, QStringLiteral("/d /s /c \"%1\"").arg(quoted.join(QLatin1Char(' ')))};
}

} // namespace process
