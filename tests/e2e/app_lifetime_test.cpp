// The application program as a user runs it (build/app/kavelo), with the real server program
// beside it in a scratch folder, ended from outside: asked to end (SIGTERM, SIGINT, SIGHUP) it
// ends as closing its window does, with exit code 1; killed outright (SIGKILL) it runs no code,
// and its server must still not outlive it.

#include "support/child_sanitizer_reports.h"
#include "support/test_exit_status.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace {

struct Case {
    const char* name;
    int signalNumber;
    bool orderlyEnd; // an orderly end gives exit code 1
};

class AppLifetime : public ::testing::TestWithParam<Case> {
  protected:
    // Processes running this test's copy of the server program.
    QList<int> serverProcesses() const {
        QList<int> found;
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            bool isPid = false;
            const int pid = entry.toInt(&isPid);
            if (isPid && QFile::symLinkTarget("/proc/" + entry + "/exe") == serverProgram && alive(pid))
                found << pid;
        }
        return found;
    }
    static bool alive(int pid) {
        QFile status("/proc/" + QString::number(pid) + "/status");
        return status.open(QIODevice::ReadOnly) && !QString::fromUtf8(status.readAll()).contains("State:\tZ");
    }

    QTemporaryDir folder;
    QString serverProgram;
};

TEST_P(AppLifetime, ServerNeverOutlivesTheApplication) {
    const Case& c = GetParam();
    ASSERT_TRUE(folder.isValid());
    QDir().mkpath(folder.filePath("Server"));
    serverProgram = folder.filePath("Server/KAVELO_Server");
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(KAVELO_SERVER_EXECUTABLE), serverProgram));

    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("KAVELO_CAPTURE", "none");
    environment.insert("KAVELO_SERVER_ADDRESS", "127.0.0.1");
    environment.insert("KAVELO_SERVER_PORT", QString::number(port));
    environment.insert("KAVELO_SIGNALING_PORT", QString::number(port));
    environment.insert("KAVELO_SERVER_CERT", folder.filePath("Server/kavelo-server.crt"));
    environment.insert("HOME", folder.path()); // the application's own settings stay in here
    environment.insert("XDG_CONFIG_HOME", folder.filePath("config"));
    // The application's and its server's sanitizer reports (a sanitizer build), read at the end.
    ChildSanitizerReports sanitizerReports;
    sanitizerReports.applyTo(environment);

    QProcess application;
    application.setWorkingDirectory(folder.path());
    application.setProcessEnvironment(environment);
    application.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray output;
    QObject::connect(&application, &QProcess::readyRead, [&] { output += application.readAll(); });
    application.start(QString::fromUtf8(KAVELO_APP_EXECUTABLE), {});
    ASSERT_TRUE(application.waitForStarted(20000));

    // The server runs and listens, and the application has logged what it printed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return output.contains("[server] listening on 127.0.0.1:"); }, 30000))
        << output.toStdString();
    const QList<int> servers = serverProcesses();
    ASSERT_EQ(servers.size(), 1);

    ::kill(static_cast<pid_t>(application.processId()), c.signalNumber);
    ASSERT_TRUE(application.waitForFinished(20000)) << "the application did not end";
    if (c.orderlyEnd) {
        EXPECT_EQ(application.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(application.exitCode(), 1);
    } else {
        EXPECT_EQ(application.exitStatus(), QProcess::CrashExit);
    }
    // Generous: in a sanitizer build the server's leak check runs before it is gone.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alive(servers.front()); }, 30000))
        << "server " << servers.front() << " outlived the application";
    for (const int pid : serverProcesses()) // leave nothing behind, whatever happened
        ::kill(pid, SIGKILL);
    sanitizerReports.check(QStringLiteral("the application or its server"));
}

INSTANTIATE_TEST_SUITE_P(Signals, AppLifetime,
                         ::testing::Values(Case{"SIGTERM", SIGTERM, true}, Case{"SIGINT", SIGINT, true},
                                           Case{"SIGHUP", SIGHUP, true}, Case{"SIGKILL", SIGKILL, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return kavelo::testing::exitStatus(RUN_ALL_TESTS());
}
