#pragma once
// Runs external programs from one command-line text and collects what they print.
// See the class comment for the line and word rules; results complete on the Qt event loop.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <stdexcept>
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
    using std::runtime_error::runtime_error;
};

// One run of one command-line text. Commands run one after another; each program's output is
// echoed to this process's output as it arrives, after a "$ <command>" line.
class CommandRunner : public QObject {
    Q_OBJECT
  public:
    explicit CommandRunner(QString commandLine, QObject* parent = nullptr);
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
