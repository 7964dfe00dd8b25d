#include "platform/process/command_runner.h"

#include "platform/diagnostics/log.h"
#include "platform/process/command_line.h"
#include "platform/process/program_lookup.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace process {
namespace {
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

    ProgramRun() {
        connect(&process, &QProcess::readyReadStandardOutput, this, [this] {
            const QByteArray bytes = process.readAllStandardOutput();
            stdoutBytes += bytes;
            copyTo(stdout, bytes);
        });
        connect(&process, &QProcess::readyReadStandardError, this,
                [this] { copyTo(stderr, process.readAllStandardError()); });
        connect(&process, &QProcess::finished, this, [this] { _end(); });
        connect(&process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                failedToStart = true;
                _end();
            }
        });
    }

    void kill() {
        stopped = true;
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

  signals:
    void endedSignal();

  private:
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
    std::shared_ptr<ProgramRun> current;
    bool stopRequested = false;
};

CommandRunner::CommandRunner(QString commandLine, QObject* parent)
    : QObject(parent), _impl(std::make_unique<Impl>()) {
    _impl->commandLine = std::move(commandLine);
}

CommandRunner::~CommandRunner() {
    if (_impl->current)
        _impl->current->kill();
}

bool CommandRunner::isRunning() const {
    return _impl->current && _impl->current->process.state() != QProcess::NotRunning;
}

void CommandRunner::stop() {
    _impl->stopRequested = true;
    if (_impl->current)
        _impl->current->kill();
}

QCoro::Task<std::vector<CommandRecord>> CommandRunner::run() {
    // Nothing starts before a later turn of the event loop: the caller gets the task first.
    QPointer<CommandRunner> self(this);
    const QString commandLineText = _impl->commandLine;
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self)
        throw CommandError(
            QStringLiteral("Command runner gone before start: %1").arg(commandLineText).toStdString());

    Impl* impl = _impl.get();
    const std::vector<ParsedCommand> commands = parseCommandLine(commandLineText);
    const LookupEnvironment environment = currentLookupEnvironment();
    std::vector<CommandRecord> records;

    for (const ParsedCommand& command : commands) {
        if (impl->stopRequested)
            throw CommandError(QStringLiteral("Command stopped: %1").arg(command.text).toStdString());

        const QString program = resolveProgram(command.words.first(), environment);
        const LaunchPlan plan = planLaunch(program, command.words.mid(1), environment.windows,
                                           QProcessEnvironment::systemEnvironment().value(
                                               QStringLiteral("COMSPEC"), QStringLiteral("cmd.exe")));
        auto run = std::make_shared<ProgramRun>();
        impl->current = run;
        run->process.setProgram(plan.program);
        run->process.setArguments(plan.arguments);
#ifdef Q_OS_WIN
        if (!plan.nativeArguments.isEmpty())
            run->process.setNativeArguments(plan.nativeArguments);
#endif
        diagnostics::logLine(QStringLiteral("$ ") + command.text);
        run->process.start();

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
        run->stdoutBytes += run->process.readAllStandardOutput();
        copyTo(stderr, run->process.readAllStandardError());
        if (run->process.exitStatus() == QProcess::CrashExit)
            throw CommandError(QStringLiteral("Command \"%1\" ended abnormally (working directory: %2)")
                                   .arg(command.text, environment.workingDirectory)
                                   .toStdString());
        const int exitCode = run->process.exitCode();
        if (exitCode != 0)
            throw CommandError(
                QStringLiteral("Command \"%1\" failed with exit code %2 (working directory: %3)")
                    .arg(command.text)
                    .arg(exitCode)
                    .arg(environment.workingDirectory)
                    .toStdString());
        records.push_back({exitCode, QString::fromLocal8Bit(run->stdoutBytes)});
    }
    co_return records;
}

QString CommandRunner::outputText(const std::vector<CommandRecord>& records) {
    QStringList lines;
    for (const CommandRecord& record : records)
        lines.append(splitLines(record.stdoutText));
    return lines.join(QLatin1Char('\n'));
}

QCoro::Task<std::vector<CommandRecord>> runCommand(QString commandLine) {
    CommandRunner runner(std::move(commandLine));
    co_return co_await runner.run();
}

} // namespace process

#include "command_runner.moc"
