/*
 * Builds the desktop entry's text from the Program and writes, removes or checks the file that
 * holds it. contents() is the one source of that text: setEnabled() writes it, and isEnabled()
 * compares parts of the file with it. Values pass through escapeValue() on the way in, and the
 * executable through quoteExecArgument() before that.
 */
#include "platform/autostart/xdg_autostart_entry.h"

#include "platform/diagnostics/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace autostart {

XdgAutostartEntry::XdgAutostartEntry(QString autostartFolder, QString fileName, Program program)
    : _folder(std::move(autostartFolder)), _fileName(std::move(fileName)), _program(std::move(program)) {}

QString XdgAutostartEntry::defaultFolder() {
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Relative values are invalid and must be ignored.
    if (configHome.isEmpty() || QDir::isRelativePath(configHome))
        configHome = QDir::homePath() + QStringLiteral("/.config");
    return configHome + QStringLiteral("/autostart");
}

// Works character by character, so a backslash added for one character is not escaped again. Other
// characters pass unchanged.
QString XdgAutostartEntry::escapeValue(const QString& value) {
    QString escaped;
    for (const QChar c : value) {
        if (c == u'\\')
            escaped += QStringLiteral("\\\\");
        else if (c == u'\n')
            escaped += QStringLiteral("\\n");
        else if (c == u'\t')
            escaped += QStringLiteral("\\t");
        else if (c == u'\r')
            escaped += QStringLiteral("\\r");
        else
            escaped += c;
    }
    return escaped;
}

// The path /opt/a$b 5% becomes "/opt/a\$b 5%%" with its quotes. The percent sign is doubled
// because a single one starts a field code in Exec; the space needs only the quotes.
QString XdgAutostartEntry::quoteExecArgument(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    return quoted + u'"';
}

QString XdgAutostartEntry::filePath() const {
    return QDir(_folder).filePath(_fileName);
}

// In the Exec line the two layers add up: a $ in the path is first written as \$, and
// escapeValue() then makes it \\$. Reading undoes them in the opposite order, so the calls cannot
// be swapped.
QString XdgAutostartEntry::contents() const {
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Version=1.0\n");
    text += QStringLiteral("Name=") + escapeValue(_program.displayName) + u'\n';
    // The Exec key is a string too: its quoting comes first, then the string escapes.
    text += QStringLiteral("Exec=") + escapeValue(quoteExecArgument(_program.executable)) + u'\n';
    text += QStringLiteral("Path=") + escapeValue(_program.workingDirectory) + u'\n';
    // Without an icon the key is left out rather than written empty.
    if (!_program.icon.isEmpty())
        text += QStringLiteral("Icon=") + escapeValue(_program.icon) + u'\n';
    text += QStringLiteral("Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n");
    return text;
}

// The entry as the desktop runs it: the same program, started in the same folder.
bool XdgAutostartEntry::isEnabled() const {
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // Gives the first line that starts with the key and an equals sign, so a longer key with the
    // same beginning does not match. A missing key gives an empty string, which differs from the
    // expected line.
    const auto line = [](const QStringList& all, const QString& key) {
        for (const QString& each : all)
            if (each.startsWith(key + u'='))
                return each;
        return QString();
    };
    const QStringList expected = contents().split(u'\n');
    // Only these two keys decide; an entry with another name or icon still counts as enabled.
    for (const QString& key : {QStringLiteral("Exec"), QStringLiteral("Path")})
        if (line(lines, key) != line(expected, key))
            return false;
    return true;
}

bool XdgAutostartEntry::setEnabled(bool enabled) {
    if (!enabled) {
        // Removing an entry that is not there counts as success.
        if (!QFileInfo::exists(filePath()) || QFile::remove(filePath()))
            return true;
        diagnostics::logLine(QStringLiteral("Could not remove the autostart entry ") + filePath());
        return false;
    }
    if (!QDir().mkpath(_folder)) {
        diagnostics::logLine(QStringLiteral("Could not create the autostart folder ") + _folder);
        return false;
    }
    // QSaveFile writes to a temporary file and puts it in place at commit(), so a failed write
    // leaves the previous entry as it was.
    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly) || file.write(contents().toUtf8()) < 0 || !file.commit()) {
        diagnostics::logLine(QStringLiteral("Could not write the autostart entry ") + filePath() + ": " +
                             file.errorString());
        return false;
    }
    return true;
}

} // namespace autostart
