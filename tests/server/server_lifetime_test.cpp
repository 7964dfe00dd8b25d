// The server's end: termination signals end it cleanly, and with --exit-with-parent it never outlives the
// process that started it (an application killed with SIGKILL must not leave it holding the port). Linux
// only: signals, process ids and /proc.

#ifdef __linux__

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

namespace {

// Port 0 lets the system choose a free port, so tests don't collide with a running server. The
// settings file is never created in the fresh folder, which keeps the user's own settings out.
QStringList serverArguments(const QTemporaryDir& folder) {
    return {"--address",  "127.0.0.1",   "--port",     "0",
            "--cert-dir", folder.path(), "--settings", QDir(folder.path()).filePath("none.ini")};
}

// Gone, or a zombie that nobody has reaped yet.
bool processGone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The state letter follows the program's name, which may itself hold spaces and parentheses,
    // so the last ')' counts. In "42 (my) srv) Z 1" it is at 11 and the state at 13. A line
    // without one counts as gone.
    const qsizetype afterName = line.lastIndexOf(')');
    return afterName < 0 || line.mid(afterName + 2, 1) == "Z";
}

// Appends to output, so text from earlier calls is kept and still searched. The wait also ends
// when the process does, hence the second look at the text: an early exit must not count as
// success.
bool waitForOutput(QProcess& process, QString& output, const QString& text) {
    return QTest::qWaitFor(
               [&] {
                   output += QString::fromUtf8(process.readAll());
                   return output.contains(text) || process.state() == QProcess::NotRunning;
               },
               20000) &&
           output.contains(text);
}

} // namespace

TEST(ServerLifetime, TerminationSignalsEndItCleanly) {
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        QTemporaryDir folder;
        QProcess server;
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(QString::fromUtf8(KAVELO_SERVER_EXECUTABLE), serverArguments(folder));
        QString output;
        ASSERT_TRUE(waitForOutput(server, output, "listening on")) << output.toStdString();
        // Sent only after the server reports that it listens, so the signal meets a server that is
        // fully up.
        ASSERT_EQ(::kill(pid_t(server.processId()), signalNumber), 0);
        ASSERT_TRUE(server.waitForFinished(20000));
        output += QString::fromUtf8(server.readAll());
        // A process killed by the signal's default action would be reported as CrashExit, so this
        // shows that the server handled the signal itself.
        EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(server.exitCode(), 0);
        EXPECT_TRUE(output.contains(QStringLiteral("stopping on signal %1").arg(signalNumber)))
            << output.toStdString();
    }
}

TEST(ServerLifetime, WithExitWithParentItEndsWhenItsStarterIsKilled) {
    struct Case {
        const char* name;
        bool exitWithParent;
    };
    // The second case is the control: without the option the server must survive, which shows that
    // the killed shell alone does not end it.
    const Case cases[] = {{"with --exit-with-parent", true}, {"started by hand", false}};
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QTemporaryDir folder;
        QStringList arguments = serverArguments(folder);
        if (testCase.exitWithParent)
            arguments << "--exit-with-parent";

        // A shell in between plays the application: it starts the server and is then killed.
        QProcess starter;
        starter.setProcessChannelMode(QProcess::MergedChannels);
        // After -c and the script, the next argument becomes $0, here the server, and the rest
        // become "$@". The server runs in the background and $! is its process id. The wait keeps
        // the shell alive as its parent until the kill.
        starter.start("/bin/sh", QStringList{"-c", R"("$0" "$@" & echo "server pid $!"; wait)",
                                             QString::fromUtf8(KAVELO_SERVER_EXECUTABLE)} +
                                     arguments);
        QString output;
        ASSERT_TRUE(waitForOutput(starter, output, "listening on")) << output.toStdString();
        const auto pidMatch = QRegularExpression(R"(server pid (\d+))").match(output);
        ASSERT_TRUE(pidMatch.hasMatch()) << output.toStdString();
        const qint64 serverPid = pidMatch.captured(1).toLongLong();
        // Makes sure that the id belongs to a live process, or its later absence would prove
        // nothing.
        ASSERT_FALSE(processGone(serverPid));

        // SIGKILL can't be caught, so the shell has no chance to stop the server or pass a signal
        // on.
        ASSERT_EQ(::kill(pid_t(starter.processId()), SIGKILL), 0);
        ASSERT_TRUE(starter.waitForFinished(20000));
        QElapsedTimer sinceKill;
        sinceKill.start();
        if (testCase.exitWithParent) {
            // Within 2 s on an idle machine; the wait is generous for a loaded one.
            EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(serverPid); }, 10000));
            std::printf("server gone %lld ms after its starter was killed\n",
                        static_cast<long long>(sinceKill.elapsed()));
        } else {
            // Longer than the 2 s in which a server with the option is expected to end, so that a
            // late exit would still be noticed.
            QTest::qWait(3000);
            EXPECT_FALSE(processGone(serverPid)) << "a server started by hand must keep running";
        }
        // The server is the shell's child and not this test's, so no QProcess ends it. Whatever
        // still runs is stopped here, before its temporary folder is removed.
        if (!processGone(serverPid)) {
            ::kill(pid_t(serverPid), SIGTERM);
            EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(serverPid); }, 10000));
        }
    }
}

#endif
