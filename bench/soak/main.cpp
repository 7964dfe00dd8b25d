// The soak bench's driver (bench/soak.sh): the shipped program as a user meets it, all day. It
// runs build/app/kavelo from a folder of its own (its server beside it, started by the program
// itself), in unattended mode with a short display time, capturing from the machine's own devices
// (KAVELO_CAPTURE unset). Browser phones (headless Chromium, 1280x720) call it one after the
// other; the calls end in turn by the phone's "bye", the phone's page closed, the phone's browser
// killed, the PC's own display timer, and a frozen phone (SIGSTOP). After each call it reads the
// program's descriptors, threads and resident memory from /proc, and at the end prints one line:
//   calls=… failed_calls=… fd_start=… fd_end=… threads_start=… threads_end=… rss_start_mb=…
//   rss_end_mb=… rss_end_untrimmed_mb=…
// The start is the state after the 10th call (after the first when there are ten or fewer). It
// exits with 1 when a bound fails: a failed call; descriptors or threads more than 2 above or
// below the start; untrimmed resident memory grown by more than 10 MB.
//
// Usage: soak_driver <calls> <app> <server> <assets folder> <work folder>

#include "support/chromium_phone.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {

constexpr int kDisplaySeconds = 20; // the call screen hangs up 20 + 7 s after it opened
constexpr int kBoundDescriptors = 2;
constexpr int kBoundThreads = 2;
constexpr double kBoundRssGrowthMb = 10.0;

struct Footprint {
    int descriptors = 0;
    int threads = 0;
    double residentMb = 0;

    static Footprint of(qint64 pid) {
        Footprint footprint;
        const QString proc = QStringLiteral("/proc/%1/").arg(pid);
        footprint.descriptors =
            int(QDir(proc + "fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
        footprint.threads =
            int(QDir(proc + "task").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
        QFile status(proc + "status");
        if (status.open(QIODevice::ReadOnly))
            for (const QByteArray& line : status.readAll().split('\n'))
                if (line.startsWith("VmRSS:"))
                    footprint.residentMb = line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
        return footprint;
    }
};

enum class Ending { Bye, PageClosed, PhoneKilled, DisplayTimer, PhoneFrozen };
const char* nameOf(Ending ending) {
    switch (ending) {
    case Ending::Bye:
        return "bye";
    case Ending::PageClosed:
        return "page closed";
    case Ending::PhoneKilled:
        return "phone killed";
    case Ending::DisplayTimer:
        return "display timer";
    case Ending::PhoneFrozen:
        return "phone frozen";
    }
    return "?";
}

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class Soak {
  public:
    Soak(QString app, QString server, QString assets, QString work)
        : _appPath(std::move(app)), _serverPath(std::move(server)), _assets(std::move(assets)),
          _work(std::move(work)) {}

    bool startApp() {
        QDir work(_work);
        work.mkpath(QStringLiteral("app/Server"));
        work.mkpath(QStringLiteral("home"));
        work.mkpath(QStringLiteral("config"));
        work.mkpath(QStringLiteral("state"));
        const QString server = work.filePath(QStringLiteral("app/Server/KAVELO_Server"));
        QFile::remove(server);
        if (!QFile::copy(_serverPath, server)) {
            std::fprintf(stderr, "soak: cannot copy %s\n", qPrintable(_serverPath));
            return false;
        }
        QFile::link(_assets, work.filePath(QStringLiteral("app/assets")));
        // What the settings screen would store: unattended mode on, a short display time.
        QSettings settings(work.filePath(QStringLiteral("config/Kavelo/DigitalMirror.conf")),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("app/unattended"), true);
        settings.setValue(QStringLiteral("videoCallDisconnectTime"), double(kDisplaySeconds));
        settings.sync();

        _port = freePort();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("KAVELO_CAPTURE")); // the machine's own devices
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("KAVELO_SERVER_ADDRESS"), QStringLiteral("127.0.0.1"));
        environment.insert(QStringLiteral("KAVELO_SERVER_PORT"), QString::number(_port));
        environment.insert(QStringLiteral("KAVELO_SIGNALING_PORT"), QString::number(_port));
        environment.insert(QStringLiteral("KAVELO_SERVER_CERT_DIR"),
                           work.filePath(QStringLiteral("app/Server")));
        environment.insert(QStringLiteral("KAVELO_SERVER_CERT"),
                           work.filePath(QStringLiteral("app/Server/kavelo-server.crt")));
        environment.insert(QStringLiteral("HOME"), work.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), work.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), work.filePath(QStringLiteral("state")));
        _app.setProcessEnvironment(environment);
        _app.setWorkingDirectory(work.filePath(QStringLiteral("app")));
        _app.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&_app, &QProcess::readyRead, [this] { readAppOutput(); });
        _app.start(_appPath, {});
        if (!_app.waitForStarted(20000))
            return false;
        return waitForLine("[server] listening on", 0, 30000);
    }

    // One call, ended as `ending` says. Empty on success, else what went wrong.
    QString runCall(int number, Ending ending) {
        const int endsBefore = _callEnds;
        const QString phoneId = QString::number(700000 + number);
        auto phone = std::make_unique<ChromiumPhone>(
            ChromiumPhone::Options{.serverUrl = ChromiumPhone::serverUrl(QStringLiteral("127.0.0.1"), _port),
                                   .id = phoneId,
                                   .mode = "offer",
                                   .width = 1280,
                                   .height = 720});
        if (!phone->waitForLine(QRegularExpression(QStringLiteral("^PHONE ice=connected")), 60000))
            return QStringLiteral("no connected call");
        QTest::qWait(3000); // the picture flows for a while
        switch (ending) {
        case Ending::Bye:
            if (phone->evaluate(QStringLiteral("window.phone.bye()")) != QStringLiteral("true"))
                return QStringLiteral("the phone could not hang up");
            break;
        case Ending::PageClosed:
            (void)phone->evaluate(QStringLiteral("location.href = 'about:blank'"), 5000);
            break;
        case Ending::PhoneKilled:
            phone->kill();
            break;
        case Ending::DisplayTimer:
            break; // the call screen hangs up by itself
        case Ending::PhoneFrozen:
            phone->freeze();
            break;
        }
        QElapsedTimer waited;
        waited.start();
        const bool ended =
            QTest::qWaitFor([&] { return _callEnds > endsBefore; }, (kDisplaySeconds + 40) * 1000);
        _lastEndAfterMs = waited.elapsed();
        phone.reset(); // whatever is left of the phone goes
        return ended ? QString() : QStringLiteral("the call did not end");
    }

    Footprint footprint() const { return Footprint::of(_app.processId()); }
    bool appRunning() const { return _app.state() == QProcess::Running; }
    qint64 lastEndAfterMs() const { return _lastEndAfterMs; }

    void stopApp() {
        if (_app.state() == QProcess::NotRunning)
            return;
        _app.terminate();
        if (!_app.waitForFinished(20000))
            _app.kill();
    }

  private:
    void readAppOutput() {
        _pending += _app.readAll();
        qsizetype end;
        while ((end = _pending.indexOf('\n')) >= 0) {
            const QByteArray line = _pending.left(end);
            _pending.remove(0, end + 1);
            if (line == "Android以外")
                ++_callEnds;
            _lines.append(QString::fromUtf8(line));
            if (_lines.size() > 2000)
                _lines.removeFirst();
        }
    }
    bool waitForLine(const QString& start, int from, int timeoutMs) {
        return QTest::qWaitFor(
            [&] {
                for (qsizetype i = from; i < _lines.size(); ++i)
                    if (_lines[i].startsWith(start))
                        return true;
                return false;
            },
            timeoutMs);
    }

    QString _appPath, _serverPath, _assets, _work;
    QProcess _app;
    quint16 _port = 0;
    QByteArray _pending;
    QStringList _lines;
    int _callEnds = 0;
    qint64 _lastEndAfterMs = 0;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: soak_driver <calls> <app> <server> <assets> <work folder>\n");
        return 2;
    }
    const int calls = std::max(1, QString::fromLocal8Bit(argv[1]).toInt());
    Soak soak(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
              QString::fromLocal8Bit(argv[4]), QString::fromLocal8Bit(argv[5]));
    if (!soak.startApp()) {
        std::fprintf(stderr, "soak: the program did not start with its server\n");
        soak.stopApp();
        return 1;
    }
    const int startAfter = calls > 10 ? 10 : 1;
    const Ending endings[] = {Ending::Bye, Ending::PageClosed, Ending::PhoneKilled, Ending::DisplayTimer,
                              Ending::PhoneFrozen};
    int failedCalls = 0;
    Footprint start, end;
    double startUntrimmedMb = 0, endUntrimmedMb = 0;
    for (int call = 1; call <= calls && soak.appRunning(); ++call) {
        const Ending ending = endings[(call - 1) % 5];
        const QString failure = soak.runCall(call, ending);
        // Right at the end of the call, before the program returns what the call's threads freed.
        const double untrimmedMb = soak.footprint().residentMb;
        QTest::qWait(2500); // the call's threads end, the program trims
        const Footprint now = soak.footprint();
        std::fprintf(
            stderr,
            "soak: call %d (%s): %s, ended %.1f s after; fd=%d threads=%d rss_mb=%.1f untrimmed %.1f\n", call,
            nameOf(ending), failure.isEmpty() ? "ok" : qPrintable(failure),
            double(soak.lastEndAfterMs()) / 1000.0, now.descriptors, now.threads, now.residentMb,
            untrimmedMb);
        if (!failure.isEmpty())
            ++failedCalls;
        if (call == startAfter) {
            start = now;
            startUntrimmedMb = untrimmedMb;
        }
        end = now;
        endUntrimmedMb = untrimmedMb;
    }
    const bool appAlive = soak.appRunning();
    std::printf(
        "calls=%d failed_calls=%d fd_start=%d fd_end=%d threads_start=%d threads_end=%d rss_start_mb=%.1f "
        "rss_end_mb=%.1f rss_end_untrimmed_mb=%.1f\n",
        calls, failedCalls, start.descriptors, end.descriptors, start.threads, end.threads, start.residentMb,
        end.residentMb, endUntrimmedMb);
    std::fflush(stdout);
    soak.stopApp();

    bool ok = appAlive && failedCalls == 0;
    if (!appAlive)
        std::fprintf(stderr, "soak: the program ended during the run\n");
    if (std::abs(end.descriptors - start.descriptors) > kBoundDescriptors) {
        std::fprintf(stderr, "soak: descriptors %d -> %d\n", start.descriptors, end.descriptors);
        ok = false;
    }
    if (std::abs(end.threads - start.threads) > kBoundThreads) {
        std::fprintf(stderr, "soak: threads %d -> %d\n", start.threads, end.threads);
        ok = false;
    }
    if (endUntrimmedMb - startUntrimmedMb > kBoundRssGrowthMb) {
        std::fprintf(stderr, "soak: untrimmed resident memory %.1f -> %.1f MB\n", startUntrimmedMb,
                     endUntrimmedMb);
        ok = false;
    }
    return ok ? 0 : 1;
}
