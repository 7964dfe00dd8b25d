/*
 * Runs the server program and decides what follows each end of it. _start() creates a runner and
 * hands it to ServerRunWatch, a coroutine that waits for the end and reports back through
 * _onRunEnded(), which starts anew, schedules a restart or gives up. _runner is set from the start
 * until the end has been handled, also while a stop is under way, and together with _restartDue it
 * tells whether the launcher is active.
 */
#include "view/server_launch/server_launcher.h"

#include "models/choices/browser_only_setting.h"
#include "platform/diagnostics/async_report.h"
#include "platform/diagnostics/log.h"
#include "platform/process/command_runner.h"
#include "platform/settings/app_settings.h"

#include <QCoro/QCoroTask>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <utility>

// Follows one run of the program; the launcher and the runner may both be gone when it ends.
class ServerRunWatch {
  public:
    // The parameters are copied into the coroutine, so the guarded pointers and the shared flag
    // stay usable after the launcher is destroyed.
    static QCoro::Task<> runUntilEnded(QPointer<process::CommandRunner> runner,
                                       QPointer<ServerLauncher> launcher,
                                       std::shared_ptr<bool> stopRequested) {
        // The error is kept and thrown again only at the end, because the launcher must hear of
        // the end and the runner be released first. exitCode stays empty unless a CommandError
        // brings one.
        std::exception_ptr failure;
        std::optional<int> exitCode;
        try {
            co_await runner->run();
        } catch (const process::CommandError& error) {
            failure = std::current_exception();
            exitCode = error.exitCode();
        } catch (...) {
            failure = std::current_exception();
        }
        // Only the current run may report. _runner is cleared before _onRunEnded(), which may
        // start the next run and set it again.
        if (launcher && launcher->_runner == runner) {
            launcher->_runner = nullptr;
            launcher->_onRunEnded(*stopRequested, exitCode);
        }
        if (runner)
            runner->deleteLater();
        // A stop that the launcher asked for is the expected end, not a failure.
        if (failure && !*stopRequested)
            std::rethrow_exception(failure);
    }
};

QString ServerLauncher::defaultCommandLine() {
#ifdef Q_OS_WIN
    return QStringLiteral(".\\Server\\KAVELO_Server.exe --exit-with-parent");
#else
    return QStringLiteral("./Server/KAVELO_Server --exit-with-parent");
#endif
}

ServerLauncher::ServerLauncher(QString commandLine, QObject* parent, Supervision supervision)
    : QObject(parent), _commandLine(std::move(commandLine)), _supervision(std::move(supervision)),
      _nextDelay(_supervision.firstDelay) {
    if (!_supervision.schedule) {
        _supervision.schedule = [this](std::chrono::milliseconds delay, std::function<void()> action) {
            // With this as context, Qt drops the timer when the launcher is destroyed.
            QTimer::singleShot(delay, this, std::move(action));
        };
    }
}

ServerLauncher::~ServerLauncher() {
    stop();
}

bool ServerLauncher::ensureRunning() {
    // A restart that is due counts as active, so calling this does not shorten the wait.
    if (isActive())
        return false;
    _start();
    return true;
}

void ServerLauncher::_start() {
    process::RunOptions options;
    options.output = process::ProgramOutput::LogLines;
    options.logPrefix = kLogPrefix;
    options.tieToThisProcess = true;
    _setFailure({});
    // Passed in the environment, which only this user can read, never on the command line.
    options.extraEnvironment = {{QStringLiteral("KAVELO_SERVER_APP_KEY"), settings::ownClientKey()}};
    _runner = new process::CommandRunner(launchCommandLine(), this, options);
    // Each run gets its own flag, so a stop asked of one run cannot make the end of a later one
    // look expected.
    _stopRequested = std::make_shared<bool>(false);
    ++_launchCount;
    _runClock.start();
    diagnostics::startWithoutWaiting(ServerRunWatch::runUntilEnded(_runner, this, _stopRequested),
                                     QStringLiteral("executeProcess"));
}

void ServerLauncher::_setFailure(const QString& failure) {
    if (failure == _failure)
        return;
    _failure = failure;
    emit failureChanged(_failure);
}

QString ServerLauncher::launchCommandLine() const {
    return BrowserOnlySetting::stored() ? _commandLine + QLatin1Char(' ') + kPairedOnlyOption : _commandLine;
}

void ServerLauncher::_onRunEnded(bool expected, std::optional<int> exitCode) {
    emit ended();
    // Reached after restart(): reading the flag also clears it, so one request gives one start.
    if (expected && std::exchange(_startWhenStopped, false)) {
        _start();
        return;
    }
    if (expected || !_supervision.restartWhenEnded)
        return;
    // An end without an exit code never matches. No restart becomes due here, so the next
    // ensureRunning() can try again.
    if (exitCode == kCannotListenExitCode) {
        diagnostics::logLine(
            QStringLiteral("The server program cannot listen on its port; not starting it again"));
        _nextDelay = _supervision.firstDelay;
        _setFailure(kPortTakenText);
        return;
    }
    // The reset comes before the delay is taken: with the defaults, a run of 75 s is followed by a
    // wait of 1 s. After short runs the wait doubles, and 16 s leads to 30 s, not 32.
    if (std::chrono::milliseconds(_runClock.elapsed()) >= _supervision.healthyRun)
        _nextDelay = _supervision.firstDelay;
    const std::chrono::milliseconds delay = _nextDelay;
    _nextDelay = std::min(_nextDelay * 2, _supervision.maximumDelay);
    diagnostics::logLine(QStringLiteral("The server program ended; starting it again in %1 s")
                             .arg(double(delay.count()) / 1000.0));
    _restartDue = true;
    const quint64 generation = _restartGeneration;
    QPointer<ServerLauncher> self(this);
    // A scheduled action cannot be withdrawn, so it checks on arrival: if stop() has moved the
    // generation from 4 to 5 since, the action holding 4 does nothing.
    _supervision.schedule(delay, [self, generation] {
        if (!self || self->_restartGeneration != generation || !self->_restartDue)
            return;
        self->_restartDue = false;
        if (!self->_runner)
            self->_start();
    });
}

void ServerLauncher::restart() {
    // Read before stop(), and _startWhenStopped is set after it, since stop() clears that flag.
    const bool running = !_runner.isNull();
    stop();
    if (running)
        _startWhenStopped = true;
    else
        _start();
}

void ServerLauncher::stop() {
    // Runs even when no program does, because a restart may still be due.
    _startWhenStopped = false;
    ++_restartGeneration;
    _restartDue = false;
    _nextDelay = _supervision.firstDelay;
    if (!_runner)
        return;
    *_stopRequested = true;
    // Does not wait for the end. The flag is set first, so that the end counts as expected however
    // soon it comes.
    _runner->stop();
}
