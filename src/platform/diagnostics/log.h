#pragma once
// The application's log: plain lines without level or time stamp, on standard output and, once a
// log file is started (the program does so when its output is no terminal, as when it starts at
// log-in), in that file too. Tests read the lines through an observer.
//
// Signaling messages get one line each: direction, type, session and size. Their full text (SDPs
// of ~5 KB each, candidates with addresses) is added only at the debug level (KAVELO_LOG=debug).
// Text that comes from the network is only ever written through logMessage().

#include <QString>

#include <functional>

namespace diagnostics {

void logLine(const QString& line);

// "<direction>: <type> session=<id> (<bytes> bytes)", the session left out when there is none; at
// the debug level the message's text follows. type and session are as received (network text).
void logMessage(const QString& direction, const QString& type, const QString& session, qsizetype bytes,
                const QString& text);

// True when KAVELO_LOG is "debug" (read once), or as last set.
bool debugLogging();
void setDebugLogging(bool enabled);

using LogObserver = std::function<void(const QString& line)>;
// Replaces the observer (an empty function removes it). Lines still go to standard output.
void setLogObserver(LogObserver observer);

// Lines also go to <folder>/kavelo.log from now on. At kLogFileLimit bytes the file becomes
// kavelo.log.1 (kavelo.log.1 becomes kavelo.log.2, the older kavelo.log.2 goes). False when the
// file cannot be opened (the lines still go to standard output).
constexpr qint64 kLogFileLimit = 4 * 1024 * 1024;
bool startLogFile(const QString& folder, qint64 limit = kLogFileLimit);
void stopLogFile();
// Where the program keeps its log: $XDG_STATE_HOME/kavelo (~/.local/state/kavelo) on Linux, the
// application's local data folder elsewhere (%LOCALAPPDATA%\Kavelo\DigitalMirror on Windows).
QString defaultLogFolder();
// True when standard output is a terminal (a person is watching it).
bool stdoutIsTerminal();

} // namespace diagnostics
