/*
 * Prepares a temporary profile that trusts the given certificate, starts Firefox on the page and
 * collects its console messages. Output arrives through readyReadStandardOutput: readOutput() cuts
 * it into lines and appends the console messages to _lines, which waitForLine() searches. That
 * signal needs Qt events, which the wait itself processes. A failed set-up step is reported to
 * gtest and leaves the process unstarted, a state that both waitForLine() and the destructor
 * handle.
 */
#include "support/firefox_phone.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif

namespace {

// The environment variable wins when it is not empty; its path is not checked here, so a wrong one
// shows up only when the constructor starts the browser.
QString firefoxProgram() {
    const QString fromEnvironment = qEnvironmentVariable("KAVELO_FIREFOX");
    return fromEnvironment.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("firefox-esr"))
                                     : fromEnvironment;
}

// Fake devices without asking, host candidates on loopback under their real addresses, console
// lines on the standard output, and nothing that phones home or asks the user.
const char* const preferences = R"(user_pref("media.navigator.streams.fake", true);
user_pref("media.navigator.permission.disabled", true);
user_pref("media.peerconnection.ice.loopback", true);
user_pref("media.peerconnection.ice.obfuscate_host_addresses", false);
user_pref("media.autoplay.default", 0);
user_pref("devtools.console.stdout.content", true);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.disabledForTesting", true);
user_pref("network.captive-portal-service.enabled", false);
)";

bool runCertutil(const QStringList& arguments) {
    QProcess certutil;
    certutil.start(QStringLiteral("certutil"), arguments);
    // A certutil that could not be started ends up here too, as waitForFinished() then returns
    // false.
    if (!certutil.waitForFinished(20000) || certutil.exitCode() != 0) {
        ADD_FAILURE() << "certutil " << arguments.join(u' ').toStdString() << ": "
                      << certutil.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

// `console.log: "PHONE ..."`: the message as a JSON string.
std::optional<QString> consoleMessage(const QByteArray& line) {
    static const QByteArray prefix = "console.log: ";
    if (!line.startsWith(prefix))
        return std::nullopt;
    // QJsonDocument takes an array or object at the top level, so the bare string is wrapped:
    // `"PHONE x"` becomes `["PHONE x"]`, and the parser also resolves its escapes. Text that is
    // not valid JSON gives a null document and is rejected below.
    const QJsonDocument document = QJsonDocument::fromJson("[" + line.mid(prefix.size()) + "]");
    if (!document.isArray() || !document.array().first().isString())
        return std::nullopt;
    return document.array().first().toString();
}

} // namespace

bool FirefoxPhone::available() {
    return !firefoxProgram().isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("certutil")).isEmpty();
}

FirefoxPhone::FirefoxPhone(const QString& pageUrl, const QString& certificatePath) {
    QFile userJs(_profile.filePath(QStringLiteral("user.js")));
    if (!userJs.open(QIODevice::WriteOnly) || userJs.write(preferences) < 0) {
        ADD_FAILURE() << "cannot write the Firefox profile";
        return;
    }
    // Closing flushes the buffered preferences, so that Firefox finds them complete when it reads
    // the profile at start-up.
    userJs.close();
    // The phone user accepts the certificate once; here the profile trusts it from the start.
    const QString database = QStringLiteral("sql:") + _profile.path();
    // The order matters: -N creates the certificate database, with an empty password so that
    // nothing prompts, and -A then adds the certificate to it. If the first call fails, the second
    // is not tried.
    if (!runCertutil({"-N", "-d", database, "--empty-password"}) ||
        !runCertutil(
            {"-A", "-d", database, "-n", "kavelo-test-server", "-t", "CT,c,c", "-i", certificatePath}))
        return;

#ifdef Q_OS_UNIX
    // Its own process group, so that the destructor also ends its content processes.
    _process.setChildProcessModifier([] { ::setsid(); });
#endif
    // Standard error joins standard output, so one signal and one buffer serve both.
    _process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    // --no-remote keeps the page from being handed to a Firefox that is already running.
    _process.start(firefoxProgram(), {"--headless", "--no-remote", "--profile", _profile.path(), pageUrl});
    if (!_process.waitForStarted(20000))
        ADD_FAILURE() << "Firefox did not start: " << _process.errorString().toStdString();
}

FirefoxPhone::~FirefoxPhone() {
    if (_process.state() == QProcess::NotRunning)
        return;
#ifdef Q_OS_UNIX
    // After setsid() the child's process id is also its group id, and a negative id signals the
    // whole group. The check for > 0 matters: kill(0, ...) would hit the test's own group.
    if (const auto group = static_cast<pid_t>(_process.processId()); group > 0)
        ::kill(-group, SIGKILL);
#endif
    _process.kill();
    // Waits for the end before the members go, since _profile removes the directory the browser
    // was using.
    _process.waitForFinished(10000);
}

void FirefoxPhone::readOutput() {
    _pendingOutput += _process.readAllStandardOutput();
    qsizetype end;
    // A read can end in the middle of a line; the unfinished tail stays in _pendingOutput until
    // its newline arrives.
    while ((end = _pendingOutput.indexOf('\n')) >= 0) {
        const QByteArray line = _pendingOutput.left(end).trimmed();
        _pendingOutput.remove(0, end + 1);
        // Other browser output is dropped, so the indexes used with fromLine count console
        // messages only.
        if (auto message = consoleMessage(line)) {
            _lines.push_back(*message);
            if (message->startsWith(QStringLiteral("PHONE ")))
                fprintf(stderr, "firefox: %s\n", qPrintable(*message));
        }
    }
}

std::optional<QRegularExpressionMatch> FirefoxPhone::waitForLine(const QRegularExpression& pattern,
                                                                 int timeoutMs, int fromLine) {
    std::optional<QRegularExpressionMatch> found;
    // Kept across the polls, so each line is matched once; a negative fromLine counts as 0.
    int next = std::max(0, fromLine);
    (void)QTest::qWaitFor(
        [&] {
            for (; next < _lines.size(); ++next) {
                auto match = pattern.match(_lines[next]);
                if (match.hasMatch()) {
                    found = match;
                    return true;
                }
            }
            // Ends the wait early once the browser is gone. The lines already collected were
            // searched first, so a match among them still counts; otherwise found stays empty.
            return _process.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
}
