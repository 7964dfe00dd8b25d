/*
 * Sends each log line to standard output, to the log file if one is open, and to the observer if
 * one is set. logMessage() builds its line and passes it through logLine() as well. The file part
 * starts with startLogFile() and ends with stopLogFile(); outside that span lines still reach the
 * other two. When the file would grow past its limit, it is renamed and a new one begun, with two
 * older files kept.
 */
#include "platform/diagnostics/log.h"

#include "platform/diagnostics/printable.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace diagnostics {
namespace {

LogObserver& observer() {
    static LogObserver instance;
    return instance;
}

// Empty until debugLogging() is first asked or setDebugLogging() sets it.
std::optional<bool>& debugSetting() {
    static std::optional<bool> setting;
    return setting;
}

// The log file with its rotation; lines may come from any thread.
class LogFile {
  public:
    bool open(const QString& folder, qint64 limit) {
        std::lock_guard lock(_mutex);
        _limit = limit;
        if (!QDir().mkpath(folder))
            return false;
        _path = QDir(folder).filePath(QStringLiteral("kavelo.log"));
        return reopen();
    }
    void close() {
        std::lock_guard lock(_mutex);
        _file.reset();
    }
    void write(const QByteArray& line) {
        std::lock_guard lock(_mutex);
        if (!_file)
            return;
        // The 1 is for the newline. With a limit of 100 and 90 bytes in the file, a line of 9
        // still fits and a line of 10 rotates first. An empty file takes a line of any length,
        // since rotating would gain nothing.
        if (_file->size() + line.size() + 1 > _limit && _file->size() > 0)
            rotate();
        // rotate() closes the file and may fail to open a new one; the line is then left out of
        // the file.
        if (!_file)
            return;
        _file->write(line);
        _file->write("\n", 1);
        _file->flush();
    }

  private:
    // Replaces the current file only once the new one is open.
    bool reopen() {
        auto file = std::make_unique<QFile>(_path);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append))
            return false;
        _file = std::move(file);
        return true;
    }
    // The file is closed first, as Windows does not rename an open one. The oldest goes first
    // because QFile::rename() does not overwrite: .2 is removed, .1 becomes .2, and the current
    // file becomes .1.
    void rotate() {
        _file.reset();
        const QString first = _path + QStringLiteral(".1");
        const QString second = _path + QStringLiteral(".2");
        QFile::remove(second);
        QFile::rename(first, second);
        QFile::rename(_path, first);
        reopen();
    }

    std::mutex _mutex;
    QString _path;
    qint64 _limit = kLogFileLimit;
    std::unique_ptr<QFile> _file;
};

LogFile& logFile() {
    static LogFile* file = new LogFile(); // lines may still come while the process exits
    return *file;
}

} // namespace

void logLine(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    logFile().write(utf8);
    if (observer())
        observer()(line);
}

void logMessage(const QString& direction, const QString& type, const QString& session, qsizetype bytes,
                const QString& text) {
    // Type, session and text come from the network: escaped, so a peer cannot start a line of its own.
    QString line =
        direction + QStringLiteral(": ") + (type.isEmpty() ? QStringLiteral("?") : printable(type));
    if (!session.isEmpty())
        line += QStringLiteral(" session=") + printable(session);
    line += QStringLiteral(" (%1 bytes)").arg(bytes);
    // The message text itself is logged only in debug mode; otherwise the line shows just its
    // size.
    if (debugLogging())
        line += u' ' + printable(text);
    logLine(line);
}

bool debugLogging() {
    auto& setting = debugSetting();
    // The environment is read once, and not at all if setDebugLogging() came first.
    if (!setting)
        setting = qEnvironmentVariable("KAVELO_LOG").trimmed().toLower() == u"debug";
    return *setting;
}

void setDebugLogging(bool enabled) {
    debugSetting() = enabled;
}

void setLogObserver(LogObserver newObserver) {
    observer() = std::move(newObserver);
}

bool startLogFile(const QString& folder, qint64 limit) {
    return logFile().open(folder, limit);
}

void stopLogFile() {
    logFile().close();
}

QString defaultLogFolder() {
#ifdef Q_OS_LINUX
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative path is treated like an unset variable.
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::home().filePath(QStringLiteral(".local/state"));
    return QDir(state).filePath(QStringLiteral("kavelo"));
#else
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
#endif
}

bool stdoutIsTerminal() {
#ifdef Q_OS_WIN
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

} // namespace diagnostics
