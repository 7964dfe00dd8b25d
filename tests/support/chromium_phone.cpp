/*
 * Runs a headless Chromium as the phone in a test. The constructor starts it on a page whose query
 * carries the options, and what the page logs to its console is picked out of the process output
 * into a list that waitForLine() searches. Scripts run over a DevTools socket, opened on first use
 * at the address Chromium prints, so the output must be read before that socket can exist. The
 * waits keep the Qt event loop running, which is what lets output and replies arrive meanwhile.
 */
#include "support/chromium_phone.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>
#include <QWebSocket>

#include <gtest/gtest.h>

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif

namespace {

QString chromiumProgram() {
    const QString fromEnvironment = qEnvironmentVariable("KAVELO_CHROMIUM");
    return fromEnvironment.isEmpty() ? QStringLiteral("/usr/bin/chromium") : fromEnvironment;
}

// "[pid:tid:time:INFO:CONSOLE:5] "PHONE frames=1 size=640x480", source: file:///... (5)"
std::optional<QString> consoleMessage(const QString& line) {
    // The capture is greedy and runs to the last `", source: `, so quotes inside the message are
    // kept. The line above yields: PHONE frames=1 size=640x480.
    static const QRegularExpression console(QString::fromUtf8(R"re(:CONSOLE[^\]]*\] "(.*)", source: )re"));
    const auto match = console.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

} // namespace

ChromiumPhone::ChromiumPhone(Options options) {
    // Some of these switches are needed by the code below: logging to stderr makes the console
    // messages readable, debugging port 0 lets Chromium choose a free port and print its address,
    // and the separate profile folder keeps instances apart.
    QStringList arguments = {
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--use-fake-device-for-media-stream=fps=30",
        "--use-fake-ui-for-media-stream",
        "--allow-loopback-in-peer-connection",
        "--disable-features=WebRtcHideLocalIpsWithMdns",
        "--autoplay-policy=no-user-gesture-required",
        "--ignore-certificate-errors",
        "--allow-file-access-from-files",
        "--enable-logging=stderr",
        "--v=0",
        "--remote-debugging-port=0",
        "--user-data-dir=" + _profile.path(),
        pageUrl(options),
    };
    // Inserted just before the last argument, so that the page URL stays at the end.
    if (!options.cameraFile.isEmpty())
        arguments.insert(arguments.size() - 1, "--use-file-for-fake-video-capture=" + options.cameraFile);
#ifdef Q_OS_UNIX
    // Its own process group, so that the destructor also ends the renderer and helper processes.
    _process.setChildProcessModifier([] { ::setsid(); });
#endif
    // Chromium logs to its standard error while readOutput() reads standard output only, so the
    // two are merged.
    _process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    _process.start(chromiumProgram(), arguments);
    // A failed start is recorded as a test failure but does not throw. The object stays usable,
    // and waitForLine() gives up early because no process is running.
    if (!_process.waitForStarted(20000))
        ADD_FAILURE() << "Chromium did not start: " << _process.errorString().toStdString();
}

ChromiumPhone::~ChromiumPhone() {
    // The socket goes first, so that its message handler is not called while kill() waits for the
    // process to end.
    _devTools.reset();
    kill();
}

void ChromiumPhone::kill() {
    if (_process.state() == QProcess::NotRunning)
        return;
#ifdef Q_OS_UNIX
    // After setsid() the child leads a group whose id equals its process id, and a negative id
    // addresses the whole group. The check for a positive id matters: kill(0, ...) would signal
    // the test's own group.
    const auto group = static_cast<pid_t>(_process.processId());
    if (group > 0)
        ::kill(-group, SIGKILL);
#endif
    // Ends the process where there are no process groups, and the wait collects it before the
    // QProcess is destroyed.
    _process.kill();
    _process.waitForFinished(10000);
}

void ChromiumPhone::freeze() {
#ifdef Q_OS_UNIX
    // Stops the whole group without ending it, so its sockets stay open but fall silent, as with a
    // peer that hangs. thaw() continues it, and kill() works on a stopped group too, since SIGKILL
    // needs no cooperation.
    if (const auto group = static_cast<pid_t>(_process.processId()); group > 0)
        ::kill(-group, SIGSTOP);
#endif
}

void ChromiumPhone::thaw() {
#ifdef Q_OS_UNIX
    if (const auto group = static_cast<pid_t>(_process.processId()); group > 0)
        ::kill(-group, SIGCONT);
#endif
}

QString ChromiumPhone::serverUrl(const QString& host, quint16 port) {
    return QStringLiteral("wss://%1:%2/ws").arg(host).arg(port);
}

// A given page replaces the built URL entirely, so the options that would go into the query have
// no effect then. Otherwise an optional item is added only when it is set, and the page sees an
// absent key instead of an empty value.
QString ChromiumPhone::pageUrl(const Options& options) {
    if (!options.page.isEmpty())
        return options.page;
    QUrl url = QUrl::fromLocalFile(QStringLiteral(KAVELO_SOURCE_DIR "/tests/support/phone/phone.html"));
    // Every value fully percent-encoded: the page reads its query as a form does, where a bare "+"
    // means a space (QUrlQuery leaves "+" as it is, and TURN passwords are base64).
    QStringList items;
    // Takes the raw value and encodes it, so callers must not encode it themselves: "a+b/c="
    // becomes "a%2Bb%2Fc%3D".
    const auto add = [&items](const char* key, const QString& value) {
        items.push_back(QLatin1String(key) + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(value)));
    };
    add("server", options.serverUrl);
    if (!options.id.isEmpty())
        add("id", options.id);
    add("mode", options.mode);
    add("width", QString::number(options.width));
    add("height", QString::number(options.height));
    if (!options.turnUrl.isEmpty()) {
        add("turn", options.turnUrl);
        add("turnUser", options.turnUser);
        add("turnPassword", options.turnPassword);
    }
    if (options.relayOnly)
        add("relay", "1");
    add("camera", options.camera);
    if (options.dataChannel)
        add("channel", "1");
    if (!options.codecs.isEmpty())
        add("codecs", options.codecs);
    if (options.hideAddresses)
        add("mdns", "1");
    // The two ports go in as one item, the application's first, and only when both are non-zero.
    if (options.linkAppPort && options.linkPhonePort)
        add("link", QStringLiteral("%1,%2").arg(options.linkAppPort).arg(options.linkPhonePort));
    // The items are already encoded, and strict mode has the URL take them as they are. The fully
    // encoded form then keeps "%2B" from turning back into "+".
    url.setQuery(items.join(u'&'), QUrl::StrictMode);
    return url.toString(QUrl::FullyEncoded);
}

void ChromiumPhone::readOutput() {
    // Output comes in chunks that may end anywhere, so the part after the last newline is kept for
    // the next call. Decoding happens only on whole lines, which keeps a multi-byte UTF-8
    // character from being cut in two.
    _pendingOutput += _process.readAllStandardOutput();
    qsizetype end;
    while ((end = _pendingOutput.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(_pendingOutput.left(end)).trimmed();
        _pendingOutput.remove(0, end + 1);
        // ensureDevTools() waits for this address; until the line has been read no script can run.
        if (line.startsWith("DevTools listening on "))
            _devToolsUrl = line.mid(QStringLiteral("DevTools listening on ").size());
        if (auto message = consoleMessage(line)) {
            _lines.push_back(*message);
            // The page's own messages are echoed so that they show in the test log; other console
            // lines are only stored.
            if (message->startsWith("PHONE "))
                fprintf(stderr, "%s\n", qPrintable(*message));
        }
    }
}

std::optional<QRegularExpressionMatch> ChromiumPhone::waitForLine(const QRegularExpression& pattern,
                                                                  int timeoutMs, int fromLine) {
    std::optional<QRegularExpressionMatch> found;
    // Kept outside the predicate, so each poll looks only at lines not yet searched. A negative
    // start is treated as 0.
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
            // Checked after the lines, so a match printed just before the process ended is still
            // found. Once it has ended no more lines will come, and returning true ends the wait
            // early with an empty result.
            return _process.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
}

bool ChromiumPhone::ensureDevTools(int timeoutMs) {
    // Reuses the connection only when it is still open and attached to the page. If it has
    // dropped, everything below is done again.
    if (_devTools && _devTools->state() == QAbstractSocket::ConnectedState && !_pageSession.isEmpty())
        return true;
    // The time limit applies to each step on its own, so the whole call may take several times
    // timeoutMs.
    if (!QTest::qWaitFor([this] { return !_devToolsUrl.isEmpty(); }, timeoutMs))
        return false;
    _devTools = std::make_unique<QWebSocket>();
    QObject::connect(_devTools.get(), &QWebSocket::textMessageReceived,
                     [this](const QString& message) { _devToolsMessages.push_back(message.toUtf8()); });
    _devTools->open(QUrl(_devToolsUrl));
    if (!QTest::qWaitFor([this] { return _devTools->state() == QAbstractSocket::ConnectedState; }, timeoutMs))
        return false;
    // Sent without a session id, so it goes to the browser as a whole, which knows the page
    // targets.
    const auto targets = devToolsCall("Target.getTargets", "{}", {}, timeoutMs);
    if (!targets)
        return false;
    QString pageTarget;
    for (const auto& target : QJsonDocument::fromJson(targets->toUtf8()).object()["targetInfos"].toArray()) {
        // If there are several pages, the last one listed is used.
        if (target.toObject()["type"].toString() == "page")
            pageTarget = target.toObject()["targetId"].toString();
    }
    if (pageTarget.isEmpty())
        return false;
    const auto attached =
        devToolsCall("Target.attachToTarget",
                     QStringLiteral(R"({"targetId":"%1","flatten":true})").arg(pageTarget), {}, timeoutMs);
    if (!attached)
        return false;
    // With "flatten" the page is addressed over this same socket by adding the session id to each
    // call.
    _pageSession = QJsonDocument::fromJson(attached->toUtf8()).object()["sessionId"].toString();
    return !_pageSession.isEmpty();
}

std::optional<QString> ChromiumPhone::devToolsCall(const QString& method, const QString& paramsJson,
                                                   const QString& sessionId, int timeoutMs) {
    // Replies are matched to calls by this number, so each call takes a new one.
    const int id = _nextCallId++;
    QJsonObject call{
        {"id", id}, {"method", method}, {"params", QJsonDocument::fromJson(paramsJson.toUtf8()).object()}};
    if (!sessionId.isEmpty())
        call["sessionId"] = sessionId;
    _devTools->sendTextMessage(QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact)));
    std::optional<QString> result;
    (void)QTest::qWaitFor(
        [&] {
            for (auto it = _devToolsMessages.begin(); it != _devToolsMessages.end(); ++it) {
                const auto reply = QJsonDocument::fromJson(*it).object();
                // Events and late replies to calls that timed out carry another id. They are
                // passed over and stay in the list.
                if (reply["id"].toInt() != id)
                    continue;
                // A reply that holds an error has no "result", so the caller gets nullopt, the
                // same as after a timeout.
                if (reply.contains("result"))
                    result = QString::fromUtf8(
                        QJsonDocument(reply["result"].toObject()).toJson(QJsonDocument::Compact));
                // erase() invalidates the iterator, so the loop has to end right after it.
                _devToolsMessages.erase(it);
                return true;
            }
            return false;
        },
        timeoutMs);
    return result;
}

std::optional<QString> ChromiumPhone::evaluate(const QString& expression, int timeoutMs) {
    if (!ensureDevTools(timeoutMs))
        return std::nullopt;
    // The result is asked for as plain JSON instead of a handle to an object in the page, and a
    // promise is awaited, so an expression may be asynchronous.
    QJsonObject params{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}};
    const auto reply = devToolsCall("Runtime.evaluate",
                                    QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact)),
                                    _pageSession, timeoutMs);
    if (!reply)
        return std::nullopt;
    const auto result = QJsonDocument::fromJson(reply->toUtf8()).object();
    // An expression that throws still gets a normal reply, with the details beside the result. It
    // is reported as nullopt, like a failed call.
    if (result.contains("exceptionDetails"))
        return std::nullopt;
    const QJsonValue value = result["result"].toObject()["value"];
    // A QJsonDocument holds only an array or an object, so the value is wrapped in an array and
    // the brackets are cut off again: 5 becomes [5] and then 5. A string keeps its quotes, as the
    // result is JSON text.
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

bool ChromiumPhone::openWithScript(const QString& url, const QString& script, int timeoutMs) {
    if (!ensureDevTools(timeoutMs))
        return false;
    const auto compact = [](const QJsonObject& object) {
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    };
    // The order matters: the script must be registered before the navigation to run ahead of the
    // new page's own scripts. The chain stops at the first call that gets no result. True means
    // that each command was answered, not that the page has finished loading.
    return devToolsCall("Page.enable", "{}", _pageSession, timeoutMs) &&
           devToolsCall("Page.addScriptToEvaluateOnNewDocument", compact({{"source", script}}), _pageSession,
                        timeoutMs) &&
           devToolsCall("Page.navigate", compact({{"url", url}}), _pageSession, timeoutMs);
}
