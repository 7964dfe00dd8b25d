/*
 * Starts the server as a child process, learns its port from its output and, at the end, turns an
 * unclean exit or a sanitizer report into a test failure. Output is pulled from the process into
 * one growing string, which the waits, the failure messages and output() share. Failures are
 * recorded with ADD_FAILURE rather than thrown, so an object whose server did not start still
 * exists, with port 0.
 */
#include "support/test_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr int startTimeoutMs = 20000;
constexpr int stopTimeoutMs = 60000;

// The last value given for option, or fallback when it is not among arguments.
QString lastOptionValue(const QStringList& arguments, const QString& option, const QString& fallback) {
    QString value = fallback;
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option)
            value = arguments[i + 1];
    }
    for (const QString& argument : arguments) {
        // The '=' is part of the match, so a longer option with the same beginning does not count.
        // For --cert-dir=/tmp/x the value starts at index 11, after the name's 10 characters and
        // the '='.
        if (argument.startsWith(option + '='))
            value = argument.mid(option.size() + 1);
    }
    return value;
}

QProcessEnvironment serverEnvironment(const QProcessEnvironment& extra) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : environment.keys()) {
        if (name.startsWith("KAVELO_SERVER_") || name.startsWith("KAVELO_TURN_"))
            environment.remove(name);
    }
    // The application's own client in the same test process presents this key (applyToEnvironment()).
    environment.insert("KAVELO_SERVER_APP_KEY", TestServer::applicationKey);
    // Inserted last, so a test's own variables replace the key above and may set names that were
    // just removed.
    environment.insert(extra);
    return environment;
}

} // namespace

TestServer::TestServer(QStringList extraArguments, QProcessEnvironment extraEnvironment)
    : _process(std::make_unique<QProcess>()) {
    // Leaves the process unstarted and the port 0; the destructor then has nothing to stop.
    if (!_folder.isValid()) {
        ADD_FAILURE() << "TestServer: no temporary folder: " << _folder.errorString().toStdString();
        return;
    }
    QStringList arguments{
        "--address",  host(),         "--port",     "0",
        "--cert-dir", _folder.path(), "--settings", QDir(_folder.path()).filePath("kavelo-server.ini")};
    arguments += extraArguments;
    // certificatePath() and keyPath() must follow a --cert-dir given by the test, not the default
    // folder.
    _certificateDirectory = lastOptionValue(arguments, "--cert-dir", _folder.path());

    _process->setProgram(QString::fromUtf8(KAVELO_SERVER_EXECUTABLE));
    _process->setArguments(arguments);
    QProcessEnvironment environment = serverEnvironment(extraEnvironment);
    _sanitizerReports.applyTo(environment);
    _process->setProcessEnvironment(environment);
    _process->setProcessChannelMode(QProcess::MergedChannels);
    _process->start();

    static const QRegularExpression listeningLine(R"(listening on \S+:(\d+))");
    QRegularExpressionMatch match;
    (void)QTest::qWaitFor(
        [&] {
            collectOutput();
            match = listeningLine.match(_output);
            // A server that has exited will print no such line, so the wait ends early instead of
            // running to the timeout.
            return match.hasMatch() || _process->state() == QProcess::NotRunning;
        },
        startTimeoutMs);
    if (match.hasMatch())
        _port = quint16(match.captured(1).toUInt());
    if (_port == 0) {
        ADD_FAILURE() << "KAVELO_Server did not start listening; its output:\n" << _output.toStdString();
    }
}

TestServer::~TestServer() {
    // A server that ended earlier skips the stop, but its output and report files are still
    // examined below.
    if (_process->state() != QProcess::NotRunning) {
#ifdef Q_OS_WIN
        _process->kill(); // a console program without a window gets no close request
        _process->waitForFinished(stopTimeoutMs);
#else
        // The server stops on SIGTERM and exits; in a sanitizer build its leak check runs then, which
        // takes seconds on a loaded machine: cutting it short would lose the report.
        _process->terminate();
        if (!_process->waitForFinished(stopTimeoutMs)) {
            ADD_FAILURE() << "KAVELO_Server did not end within " << stopTimeoutMs / 1000 << " s of SIGTERM";
            _process->kill();
            _process->waitForFinished(stopTimeoutMs);
        } else if (_process->exitStatus() != QProcess::NormalExit || _process->exitCode() != 0) {
            collectOutput();
            ADD_FAILURE() << "KAVELO_Server ended with "
                          << (_process->exitStatus() == QProcess::NormalExit ? "code " : "signal ")
                          << _process->exitCode() << " on SIGTERM; its output:\n"
                          << _output.toStdString();
        }
#endif
    }
    // Read after the exit, since a leak report is printed at the very end.
    collectOutput();
    if (ChildSanitizerReports::containsReport(_output))
        ADD_FAILURE() << "KAVELO_Server reported an error; its output:\n" << _output.toStdString();
    _sanitizerReports.check(QStringLiteral("KAVELO_Server"));
}

quint16 TestServer::port() const {
    return _port;
}

QString TestServer::host() const {
    return QStringLiteral("127.0.0.1");
}

QString TestServer::certificatePath() const {
    return QDir(_certificateDirectory).filePath("kavelo-server.crt");
}

QString TestServer::keyPath() const {
    return QDir(_certificateDirectory).filePath("kavelo-server.key");
}

QString TestServer::output() const {
    collectOutput();
    return _output;
}

bool TestServer::isRunning() const {
    return _process->state() == QProcess::Running;
}

void TestServer::applyToEnvironment() const {
    qputenv("KAVELO_SIGNALING_PORT", QByteArray::number(_port));
    qputenv("KAVELO_SERVER_CERT", certificatePath().toLocal8Bit());
    qputenv("KAVELO_SERVER_APP_KEY", applicationKey);
}

QString TestServer::folder() const {
    return _folder.path();
}

// Looks through the whole output, so text printed before the call counts as well.
bool TestServer::waitForOutput(const QString& text, int timeoutMs) const {
    return QTest::qWaitFor(
        [&] {
            collectOutput();
            return _output.contains(text);
        },
        timeoutMs);
}

// readAll() empties the process's buffer, so what it returns must be kept here or later searches
// would miss it.
void TestServer::collectOutput() const {
    _output += QString::fromUtf8(_process->readAll());
}
