/*
 * Runs the commands of one text one after another as child processes and collects a record for
 * each, stopping at the first failure with CommandError. run() lets the event loop turn once,
 * parses the whole text, and then for each command starts a ProgramRun and sleeps until its
 * endedSignal. ProgramRun drains the pipes meanwhile, either keeping and echoing the bytes or
 * cutting them into log lines. stop() and the destructor both end a program through
 * ProgramRun::kill(), which marks it as stopped so that run() can tell this from a crash. The
 * runner may vanish while run() is suspended, so the coroutine holds its own references to what it
 * needs afterwards.
 */
#include "platform/process/command_runner.h"

#include "platform/diagnostics/log.h"
#include "platform/process/child_process_tie.h"
#include "platform/process/command_line.h"
#include "platform/process/output_lines.h"
#include "platform/process/program_lookup.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <cstdio>
#include <memory>

namespace process {
namespace {
// The flush makes the output appear as it arrives instead of waiting in the stream's buffer.
void copyTo(std::FILE* stream, const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// One program's run. It is shared between the runner and the waiting coroutine, so a runner
// destroyed mid-run leaves the coroutine something valid to wake up to.
class ProgramRun : public QObject {
    Q_OBJECT
  public:
    QProcess process;
    QByteArray stdoutBytes;
    bool ended = false; // finished, or failed to start
    bool failedToStart = false;
    bool stopped = false; // stopped on purpose (stop() or the runner's destruction)

    // The signals are connected before run() calls start(), so a failure reported from within
    // start() is noticed too.
    explicit ProgramRun(const RunOptions& options) : _options(options) {
        if (_options.output == ProgramOutput::LogLines) {
            const auto toLog = [prefix = _options.logPrefix](const QByteArray& line, bool cut) {
                diagnostics::logLine(prefix + QString::fromLocal8Bit(line) +
                                     (cut ? QStringLiteral(" [cut]") : QString()));
            };
            // Each stream has its own line cutter, so an unfinished line of one is not mixed with
            // bytes of the other.
            _stdoutLines = std::make_unique<OutputLines>(CommandRunner::kMaximumLogLineLength, toLog);
            _stderrLines = std::make_unique<OutputLines>(CommandRunner::kMaximumLogLineLength, toLog);
        }
        connect(&process, &QProcess::readyReadStandardOutput, this, [this] { takeOutput(); });
        connect(&process, &QProcess::readyReadStandardError, this, [this] { takeErrorOutput(); });
        connect(&process, &QProcess::finished, this, [this] { _end(); });
        connect(&process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            // A program that fails to start emits no finished signal, so the run must be ended
            // here. After a crash finished does follow, and the other errors do not mean that the
            // program has ended.
            if (error == QProcess::FailedToStart) {
                failedToStart = true;
                _end();
            }
        });
    }

    void takeOutput() {
        const QByteArray bytes = process.readAllStandardOutput();
        if (_stdoutLines) {
            _stdoutLines->feed(bytes);
            return;
        }
        // With 4194000 bytes kept, 304 of the 4194304 remain: a chunk of 1000 bytes adds its first
        // 304 to the record and is still echoed in full. Later chunks find no room and add
        // nothing.
        const qsizetype room = CommandRunner::kMaximumKeptOutput - stdoutBytes.size();
        if (bytes.size() > room && !_keptOutputFull) {
            // Makes the message appear once per program and not for every further chunk.
            _keptOutputFull = true;
            diagnostics::logLine(QStringLiteral("Output beyond %1 bytes not kept: %2")
                                     .arg(CommandRunner::kMaximumKeptOutput)
                                     .arg(process.program()));
        }
        stdoutBytes += bytes.left(std::max<qsizetype>(room, 0));
        copyTo(stdout, bytes);
    }
    void takeErrorOutput() {
        const QByteArray bytes = process.readAllStandardError();
        if (_stderrLines)
            _stderrLines->feed(bytes);
        else
            copyTo(stderr, bytes);
    }
    // After the end: what is left in the pipes, and unfinished last lines.
    void takeRemainingOutput() {
        takeOutput();
        takeErrorOutput();
        // Must follow the reads above, since the last bytes in the pipe may still belong to the
        // unfinished line.
        if (_stdoutLines)
            _stdoutLines->finish();
        if (_stderrLines)
            _stderrLines->finish();
    }

    void kill() {
        // Set before the kill, because waitForFinished() can emit finished, and through it
        // endedSignal, while still inside this method.
        stopped = true;
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            // Waits at most three seconds. This works without a running event loop, which matters
            // when a runner is destroyed during shutdown.
            process.waitForFinished(3000);
        }
    }

  signals:
    void endedSignal();

  private:
    RunOptions _options;
    std::unique_ptr<OutputLines> _stdoutLines;
    std::unique_ptr<OutputLines> _stderrLines;
    bool _keptOutputFull = false;

    // Several signals can lead here, but endedSignal goes out once. The flag is set before the
    // signal because run() reads it to decide whether to wait at all.
    void _end() {
        if (ended)
            return;
        ended = true;
        emit endedSignal();
    }
};
} // namespace

struct CommandRunner::Impl {
    QString commandLine;
    RunOptions options;
    // Stays set after its program has ended, until the next command replaces it; isRunning()
    // therefore also asks for the process state.
    std::shared_ptr<ProgramRun> current;
    // Never reset. It catches a stop() made while no program is running, which run() then notices
    // before its next command.
    bool stopRequested = false;
    // run() waiting for its first event-loop turn. A runner that goes first resumes it at once:
    // left to a timer, it would stay suspended for good once the event loop has stopped.
    std::coroutine_handle<> startWaiter;
    // run() holds a copy of this pointer, so the flag can still be read after the Impl is
    // destroyed.
    std::shared_ptr<bool> gone = std::make_shared<bool>(false);
};

CommandRunner::CommandRunner(QString commandLine, QObject* parent, RunOptions options)
    : QObject(parent), _impl(std::make_unique<Impl>()) {
    _impl->commandLine = std::move(commandLine);
    _impl->options = std::move(options);
}

CommandRunner::~CommandRunner() {
    if (_impl->current)
        _impl->current->kill();
    *_impl->gone = true;
    // The gone flag must already be set here: the coroutine resumes inside this destructor, sees
    // the flag and throws without touching _impl.
    if (auto waiter = std::exchange(_impl->startWaiter, {}))
        waiter.resume();
}

bool CommandRunner::isRunning() const {
    return _impl->current && _impl->current->process.state() != QProcess::NotRunning;
}

void CommandRunner::stop() {
    // Set even when no program exists yet, so that a run() still waiting for its first turn starts
    // nothing.
    _impl->stopRequested = true;
    if (_impl->current)
        _impl->current->kill();
}

QCoro::Task<std::vector<CommandRecord>> CommandRunner::run() {
    // Nothing starts before a later turn of the event loop: the caller gets the task first.
    struct NextTurn {
        CommandRunner* runner;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            Impl* impl = runner->_impl.get();
            impl->startWaiter = handle;
            // The runner is the context object, so Qt drops the queued call if the runner is
            // destroyed first and the captured impl is not used after its end.
            QMetaObject::invokeMethod(
                runner,
                [impl] {
                    // Emptying the handle before resuming ensures that the coroutine is resumed
                    // from this wait only once.
                    if (auto waiter = std::exchange(impl->startWaiter, {}))
                        waiter.resume();
                },
                Qt::QueuedConnection);
        }
        void await_resume() const noexcept {}
    };
    // Copied before the suspension, because after it neither this nor _impl may exist any more.
    const std::shared_ptr<bool> gone = _impl->gone;
    const QString commandLineText = _impl->commandLine;
    NextTurn nextTurn{this}; // named: g++ 12 destroys a temporary awaiter twice
    co_await nextTurn;
    if (*gone)
        throw CommandError(
            QStringLiteral("Command runner gone before start: %1").arg(commandLineText).toStdString());

    Impl* impl = _impl.get();
    // The whole text is parsed before anything starts, so an unmatched quote in the last command
    // keeps the first from running too.
    const std::vector<ParsedCommand> commands = parseCommandLine(commandLineText);
    // Taken once for all commands; the error messages below name the working directory from this
    // snapshot.
    const LookupEnvironment environment = currentLookupEnvironment();
    std::vector<CommandRecord> records;

    for (const ParsedCommand& command : commands) {
        if (impl->stopRequested)
            throw CommandError(QStringLiteral("Command stopped: %1").arg(command.text).toStdString());

        const QString program = resolveProgram(command.words.first(), environment);
        const LaunchPlan plan = planLaunch(program, command.words.mid(1), environment.windows,
                                           QProcessEnvironment::systemEnvironment().value(
                                               QStringLiteral("COMSPEC"), QStringLiteral("cmd.exe")));
        auto run = std::make_shared<ProgramRun>(impl->options);
        // From here on stop() and the destructor can reach the program.
        impl->current = run;
        run->process.setProgram(plan.program);
        run->process.setArguments(plan.arguments);
#ifdef Q_OS_WIN
        if (!plan.nativeArguments.isEmpty())
            run->process.setNativeArguments(plan.nativeArguments);
#endif
        // Without extras the program simply inherits this process's environment. With them a full
        // copy is needed, since the environment set here replaces the inherited one; an extra
        // value wins over an inherited one of the same name.
        if (!impl->options.extraEnvironment.empty()) {
            QProcessEnvironment programEnvironment = QProcessEnvironment::systemEnvironment();
            for (const auto& [name, value] : impl->options.extraEnvironment)
                programEnvironment.insert(name, value);
            run->process.setProcessEnvironment(programEnvironment);
        }
        if (impl->options.tieToThisProcess)
            ChildProcessTie::prepare(run->process);
        diagnostics::logLine(QStringLiteral("$ ") + command.text);
        run->process.start();
        // A start that failed at once has no process to adopt.
        if (impl->options.tieToThisProcess && run->process.state() != QProcess::NotRunning)
            ChildProcessTie::adopt(run->process);

        // start() may already have failed and emitted endedSignal; waiting for it now would never
        // end.
        if (!run->ended)
            co_await qCoro(run.get(), &ProgramRun::endedSignal);
        // From here on, `this` may be gone (a runner destroyed while its program ran).
        if (run->stopped)
            throw CommandError(QStringLiteral("Command stopped: %1").arg(command.text).toStdString());
        if (run->failedToStart)
            throw CommandError(
                QStringLiteral("Could not start \"%1\": %2 (working directory: %3)")
                    .arg(command.text, run->process.errorString(), environment.workingDirectory)
                    .toStdString());
        // Done before the exit is judged, so that the last output of a failing program is shown as
        // well.
        run->takeRemainingOutput();
        // Comes before the exit code, which has no meaning after a crash.
        if (run->process.exitStatus() == QProcess::CrashExit)
            throw CommandError(QStringLiteral("Command \"%1\" ended abnormally (working directory: %2)")
                                   .arg(command.text, environment.workingDirectory)
                                   .toStdString());
        const int exitCode = run->process.exitCode();
        // The first failure ends the run: later commands do not start, and the records gathered so
        // far are dropped with the exception. This is the one throw here that carries an exit
        // code.
        if (exitCode != 0)
            throw CommandError(
                QStringLiteral("Command \"%1\" failed with exit code %2 (working directory: %3)")
                    .arg(command.text)
                    .arg(exitCode)
                    .arg(environment.workingDirectory)
                    .toStdString(),
                exitCode);
        // Decoded in one piece, so a multi-byte character split between two reads still comes out
        // whole.
        records.push_back({exitCode, QString::fromLocal8Bit(run->stdoutBytes)});
    }
    co_return records;
}

// Records without output add no lines: "a\r\nb\n", an empty text and "c" give "a\nb\nc".
QString CommandRunner::outputText(const std::vector<CommandRecord>& records) {
    QStringList lines;
    for (const CommandRecord& record : records)
        lines.append(splitLines(record.stdoutText));
    return lines.join(QLatin1Char('\n'));
}

QCoro::Task<std::vector<CommandRecord>> runCommand(QString commandLine) {
    // The runner lives in this coroutine's frame, so run() has to be awaited here; returning its
    // task directly would destroy the runner before its first turn.
    CommandRunner runner(std::move(commandLine));
    co_return co_await runner.run();
}

} // namespace process

#include "command_runner.moc"
