#include "view/server_launch/server_launcher.h"

#include "platform/diagnostics/async_report.h"
#include "platform/process/command_runner.h"

#include <QCoro/QCoroTask>

#include <exception>

// Follows one run of the program; the launcher and the runner may both be gone when it ends.
class ServerRunWatch {
  public:
    static QCoro::Task<> runUntilEnded(QPointer<process::CommandRunner> runner,
                                       QPointer<ServerLauncher> launcher,
                                       std::shared_ptr<bool> stopRequested) {
        std::exception_ptr failure;
        try {
            co_await runner->run();
        } catch (...) {
            failure = std::current_exception();
        }
        if (launcher && launcher->_runner == runner) {
            launcher->_runner = nullptr;
            emit launcher->ended();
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
    return QStringLiteral(".\\Server\\KAVELO_Server.exe");
#else
    return QStringLiteral("./Server/KAVELO_Server");
#endif
}

ServerLauncher::ServerLauncher(QString commandLine, QObject* parent)
    : QObject(parent), _commandLine(std::move(commandLine)) {}

ServerLauncher::~ServerLauncher() {
    stop();
}

bool ServerLauncher::ensureRunning() {
    if (_runner)
        return false;
    _runner = new process::CommandRunner(_commandLine, this);
    _stopRequested = std::make_shared<bool>(false);
    ++_launchCount;
    diagnostics::startWithoutWaiting(ServerRunWatch::runUntilEnded(_runner, this, _stopRequested),
                                     QStringLiteral("executeProcess"));
    return true;
}

void ServerLauncher::stop() {
    if (!_runner)
        return;
    *_stopRequested = true;
    _runner->stop();
}
