#pragma once
// Starts the local signaling server program that ships beside the application and stops it again
// when the application ends.
//
// It starts the program only when no program it started is starting or running, so showing the
// home screen again (or resizing the window) does not pile up server processes. A failed start or
// a failing end goes to the report of unhandled asynchronous errors.

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace process {
class CommandRunner;
}

class ServerLauncher : public QObject {
    Q_OBJECT
  public:
    // ".\Server\KAVELO_Server.exe" on Windows, "./Server/KAVELO_Server" elsewhere: relative to
    // the working directory.
    static QString defaultCommandLine();

    explicit ServerLauncher(QString commandLine = defaultCommandLine(), QObject* parent = nullptr);
    ~ServerLauncher() override; // stops the program it started

    // Starts the program unless the one started earlier is still starting or running.
    // True if a new start was made.
    bool ensureRunning();
    // A start is under way or its program is running.
    bool isActive() const { return !_runner.isNull(); }
    int launchCount() const { return _launchCount; }

    // Stops the program this launcher started, by its own process handle. The end it causes is
    // expected and not reported.
    void stop();

  signals:
    // The program started earlier has ended (or could not start).
    void ended();

  private:
    friend class ServerRunWatch;
    QString _commandLine;
    QPointer<process::CommandRunner> _runner;
    std::shared_ptr<bool> _stopRequested; // of the current run
    int _launchCount = 0;
};
