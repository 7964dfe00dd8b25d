#pragma once
// Starts the local signaling server program that ships beside the application, keeps it running
// while the application runs, and stops it when the application ends.
//
// It starts the program only when no program it started is starting, running or waiting to be
// started again, so showing the home screen again (or resizing the window) does not pile up server
// processes. A program that ends without being asked to is logged and started again after a delay
// that doubles while it keeps ending (1, 2, 4 ... up to 30 s) and falls back to the first one after
// a run that lasted. A program that cannot listen because its port is taken (exit code 3) is not
// started again: that would not free the port. A failed start or a failing end also goes to the report of
// unhandled asynchronous errors. The program's output goes to the log line by line and is not kept, and it is
// tied to this process, so that it ends with the application however the application ends. With the setting
// "ブラウザのみ" (BrowserOnlySetting) on, each start asks the program to serve only paired phone browsers.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace process {
class CommandRunner;
}

// How the launcher keeps the program running.
struct ServerSupervision {
    // Runs `action` once, `delay` from now, on the event loop.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> action)>;

    bool restartWhenEnded = true;
    std::chrono::milliseconds firstDelay{1000};
    std::chrono::milliseconds maximumDelay{30000};
    // A run at least this long was healthy: the next restart waits only firstDelay.
    std::chrono::milliseconds healthyRun{60000};
    Scheduler schedule; // the event loop's timers when empty
};

class ServerLauncher : public QObject {
    Q_OBJECT
  public:
    using Supervision = ServerSupervision;
    using Scheduler = ServerSupervision::Scheduler;

    // ".\Server\KAVELO_Server.exe" on Windows, "./Server/KAVELO_Server" elsewhere (relative to the
    // working directory), asked to end when its parent ends.
    static QString defaultCommandLine();
    // Before each line of the program's output in the log.
    static inline const QString kLogPrefix = QStringLiteral("[server] ");
    // The program's exit code when its port is taken by another program.
    static constexpr int kCannotListenExitCode = 3;
    // What the home screen says then.
    static inline const QString kPortTakenText =
        QStringLiteral("ポートが他のプログラムに使われているため、サーバーを起動できません");

    explicit ServerLauncher(QString commandLine = defaultCommandLine(), QObject* parent = nullptr,
                            Supervision supervision = {});
    ~ServerLauncher() override; // stops the program it started

    // Starts the program unless the one started earlier is starting, running or due to be started
    // again. True if a new start was made.
    bool ensureRunning();
    // A start is under way, its program is running, or a restart is due.
    bool isActive() const { return !_runner.isNull() || _restartDue; }
    bool isRestartDue() const { return _restartDue; }
    int launchCount() const { return _launchCount; }
    // Why the program is not running and will not be started again on its own (empty otherwise).
    // Cleared by the next start.
    const QString& failure() const { return _failure; }

    // Stops the program this launcher started, by its own process handle, and cancels a restart
    // that is due. The end it causes is expected: not reported, not restarted.
    void stop();
    // Stops the program and starts it again once it has ended (its port is free then), so that the new run
    // takes the current settings; starts it at once when none runs.
    void restart();

    // The command line of the next start: the one given, and the options the stored settings ask for.
    QString launchCommandLine() const;
    // Given to the program when only paired phone browsers are to be served.
    static inline const QString kPairedOnlyOption = QStringLiteral("--paired-only");

  signals:
    // The program started earlier has ended (or could not start).
    void ended();
    // failure() changed.
    void failureChanged(const QString& failure);

  private:
    friend class ServerRunWatch;
    void _start();
    void _onRunEnded(bool expected, std::optional<int> exitCode);
    void _setFailure(const QString& failure);

    QString _commandLine;
    Supervision _supervision;
    QPointer<process::CommandRunner> _runner;
    std::shared_ptr<bool> _stopRequested; // of the current run
    int _launchCount = 0;
    QElapsedTimer _runClock;
    std::chrono::milliseconds _nextDelay;
    bool _restartDue = false;
    bool _startWhenStopped = false; // restart(): the stop it asked for is followed by a start
    quint64 _restartGeneration = 0; // advanced by stop(): cancels a restart that is due
    QString _failure;
};
