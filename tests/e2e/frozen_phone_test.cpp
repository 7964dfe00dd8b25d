// A phone that freezes in a call (all its browser processes stopped, as an app that hangs): the
// engine must stop calling the call live within seconds, or the last picture stays on screen as
// if it were the mirror. Prints every ICE state the engine saw over 30 s.

#include "call_cycle.h"

#include "platform/diagnostics/log.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <set>

namespace {

// Every process descended from this one except the given ones (the server): the browser phone.
std::set<pid_t> descendantsExcept(const std::set<pid_t>& excluded) {
    std::map<pid_t, pid_t> parents;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!isPid || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            parents[pid] = pid_t(fields[1].toInt());
    }
    std::set<pid_t> found{getpid()};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents)
            if (found.count(parent) && !found.count(pid) && !excluded.count(pid))
                grew = found.insert(pid).second || grew;
    }
    found.erase(getpid());
    return found;
}

TEST(FrozenPhone, EngineReportsTheCallDisconnectedWithinSeconds) {
    QStringList log;
    QElapsedTimer clock;
    clock.start();
    diagnostics::setLogObserver([&](const QString& line) {
        if (line.startsWith(u"webrtc"))
            log << QStringLiteral("%1 ms %2").arg(clock.elapsed()).arg(line);
    });
    CallCycle cycle(CallCycle::engine());
    const std::set<pid_t> before = descendantsExcept({});

    QPointer<CallSample> screen = new CallSample(cycle.server().host(), CallCycle::engine());
    cycle.navigator().push(screen, CallSample::kTitle);
    int frames = 0;
    QObject::connect(screen->remoteStreamRenderer(), &media::VideoRenderer::frameAvailable, screen,
                     [&frames] { ++frames; });
    ChromiumPhone phone({.serverUrl = ChromiumPhone::serverUrl(cycle.server().host(), cycle.server().port()),
                         .id = "620001",
                         .mode = "auto",
                         .width = 320,
                         .height = 240});
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen && screen->callActive(); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames >= 10; }, 30000));

    const std::set<pid_t> browser = descendantsExcept(before);
    ASSERT_FALSE(browser.empty());
    for (pid_t pid : browser)
        kill(pid, SIGSTOP);
    const qint64 frozenAt = clock.elapsed();
    log << QStringLiteral("%1 ms phone frozen (%2 processes)").arg(frozenAt).arg(browser.size());
    QTest::qWait(30000);
    for (pid_t pid : browser)
        kill(pid, SIGCONT);
    diagnostics::setLogObserver(nullptr);
    printf("[ice] %s\n", qPrintable(log.join(QStringLiteral("\n[ice] "))));

    qint64 reportedAt = -1;
    for (const QString& line : log)
        if ((line.contains(u"reported as disconnected") || line.endsWith(u"state: disconnected") ||
             line.endsWith(u"state: failed")) &&
            line.section(u' ', 0, 0).toLongLong() > frozenAt) {
            reportedAt = line.section(u' ', 0, 0).toLongLong();
            break;
        }
    ASSERT_GE(reportedAt, 0) << "the frozen call stayed reported as live";
    EXPECT_LT(reportedAt - frozenAt, 10000);
}

} // namespace
