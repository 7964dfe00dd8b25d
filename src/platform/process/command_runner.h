#pragma once
// Runs external programs from one command-line text and collects what they print.
// See the class comment for the line and word rules; results complete on the Qt event loop.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace process {

struct CommandRecord {
    int exitCode = 0;
    QString stdoutText;
};

// Unmatched quote, a program that cannot be started, or a non-zero exit (naming the command,
// the exit code and the working directory).
class CommandError : public std::runtime_error {
  public:
    explicit CommandError(const std::string& what, std::optional<int> exitCode = std::nullopt)
        : std::runtime_error(what), _exitCode(exitCode) {}
    // The program's exit code when it ended with one other than 0.
    std::optional<int> exitCode() const { return _exitCode; }

  private:
    std::optional<int> _exitCode;
};

// What becomes of the programs' standard output and error.
enum class ProgramOutput {
    // Standard output is kept for the records (up to kMaximumKeptOutput bytes a command); both
    // streams are copied to this process's as they arrive. For commands that end.
    Keep,
    // Each line of either stream goes to the log as it arrives, cut at kMaximumLogLineLength bytes;
    // nothing is kept and the records' text stays empty. For programs that keep running.
    LogLines,
};

struct RunOptions {
    ProgramOutput output = ProgramOutput::Keep;
    // Put before each logged line (ProgramOutput::LogLines).
    QString logPrefix;
    // The programs end when this process ends, however it ends (see ChildProcessTie).
    bool tieToThisProcess = false;
    // Set in the programs' environment besides what they inherit; values are never logged.
    std::vector<std::pair<QString, QString>> extraEnvironment;
};

// One run of one command-line text. Commands run one after another; each program's output is
// echoed to this process's output as it arrives, after a "$ <command>" line.
class CommandRunner : public QObject {
    Q_OBJECT
  public:
    static constexpr qsizetype kMaximumKeptOutput = 4 * 1024 * 1024;
    static constexpr qsizetype kMaximumLogLineLength = 2000;

    explicit CommandRunner(QString commandLine, QObject* parent = nullptr, RunOptions options = {});
    ~CommandRunner() override; // kills a program still running

    // Later: one record per command, in order. Stays pending while a program keeps running.
    // Throws CommandError. Call once.
    QCoro::Task<std::vector<CommandRecord>> run();

    // True while one of the commands' programs is running.
    bool isRunning() const;
    // Stops the program this runner started (by its own process handle); run() then fails.
    void stop();

    // The standard output of all records, cut into lines at LF, CRLF or CR and joined with "\n".
    static QString outputText(const std::vector<CommandRecord>& records);

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Convenience for callers that neither stop nor keep the runner: runs the text and gives the records.
QCoro::Task<std::vector<CommandRecord>> runCommand(QString commandLine);

} // namespace process
