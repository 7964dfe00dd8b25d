// The runner with real programs: records, echo, output copied as it arrives, pending, errors.

#include "platform/diagnostics/log.h"
#include "platform/process/command_runner.h"
#include "qt_printing.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

#ifndef Q_OS_WIN
#include <csignal>
#include <unistd.h>
#endif

using process::CommandError;
using process::CommandRecord;
using process::CommandRunner;

namespace {

// Runs a runner's task to its end and keeps either the records or the error text.
struct Outcome {
    bool done = false;
    std::vector<CommandRecord> records;
    std::optional<QString> error;
};

QCoro::Task<> collect(QCoro::Task<std::vector<CommandRecord>> task, Outcome* outcome) {
    try {
        outcome->records = co_await std::move(task);
    } catch (const CommandError& e) {
        outcome->error = QString::fromStdString(e.what());
    }
    outcome->done = true;
}

Outcome runToEnd(const QString& commandLine) {
    CommandRunner runner(commandLine);
    Outcome outcome;
    collect(runner.run(), &outcome);
    EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.done; }, 30000));
    return outcome;
}

class LogCapture {
  public:
    LogCapture() {
        diagnostics::setLogObserver([this](const QString& line) { lines.append(line); });
    }
    ~LogCapture() { diagnostics::setLogObserver({}); }
    QStringList lines;
};

// A process that exists and has not ended (a zombie has ended).
bool processAlive(const QString& pid) {
    QFile status("/proc/" + pid + "/status");
    if (!status.open(QIODevice::ReadOnly))
        return false;
    return !QString::fromUtf8(status.readAll()).contains("State:\tZ");
}

// Runs the tests in a scratch working directory and restores the old one.
class RunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(_scratch.isValid());
        _previous = QDir::currentPath();
        QDir::setCurrent(_scratch.path());
    }
    void TearDown() override { QDir::setCurrent(_previous); }

    QString writeScript(const QString& relativePath, const QByteArray& body) {
        const QString path = _scratch.filePath(relativePath);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        file.close();
        file.setPermissions(file.permissions() | QFileDevice::ExeUser);
        return path;
    }
    QString scratchPath() const { return _scratch.path(); }

  private:
    QTemporaryDir _scratch;
    QString _previous;
};

TEST_F(RunnerTest, RunsCommandsInOrderWithRecordsAndEchoLines) {
    LogCapture log;
    const Outcome outcome = runToEnd("# greet\necho 'one two' ^\n three\nsh -c \"printf 'x\\r\\ny'\"");
    ASSERT_FALSE(outcome.error) << outcome.error->toStdString();
    ASSERT_EQ(outcome.records.size(), 2u);
    EXPECT_EQ(outcome.records[0].exitCode, 0);
    EXPECT_EQ(outcome.records[0].stdoutText, "one two three\n");
    EXPECT_EQ(outcome.records[1].stdoutText, "x\r\ny");
    EXPECT_EQ(CommandRunner::outputText(outcome.records), "one two three\nx\ny");
    EXPECT_EQ(log.lines, QStringList({"$ echo 'one two' three", "$ sh -c \"printf 'x\\r\\ny'\""}));
}

TEST_F(RunnerTest, ProgramWithDirectoryPartIsFoundFromTheWorkingDirectory) {
    writeScript("Server/fake_server", "echo \"started in $(pwd)\"\n");
    const Outcome outcome = runToEnd("./Server/fake_server");
    ASSERT_FALSE(outcome.error) << outcome.error->toStdString();
    ASSERT_EQ(outcome.records.size(), 1u);
    EXPECT_EQ(outcome.records[0].stdoutText.trimmed(), "started in " + QDir::currentPath());
}

struct FailureCase {
    const char* name;
    QString commandLine;
    QStringList messageParts; // each must appear in the error
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class RunnerFailureTest : public RunnerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunnerFailureTest, FailsWithoutRecords) {
    LogCapture log;
    const Outcome outcome = runToEnd(GetParam().commandLine);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.records.empty());
    for (QString part : GetParam().messageParts) {
        part.replace("<cwd>", QDir::currentPath());
        EXPECT_TRUE(outcome.error->contains(part))
            << outcome.error->toStdString() << " lacks " << part.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunnerFailureTest,
    ::testing::Values(
        FailureCase{"nonZeroExit", "sh -c 'exit 3'", {"sh -c 'exit 3'", "exit code 3", "<cwd>"}},
        // The first command's output is lost with the records when a later one fails.
        FailureCase{"laterCommandFails", "echo fine\nfalse", {"\"false\"", "exit code 1"}},
        FailureCase{"missingProgram", "./no/such/program --x", {"./no/such/program --x", "<cwd>"}},
        FailureCase{"unmatchedQuote", "echo 'open", {"Unmatched quote"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, LaterCommandsDoNotRunAfterAFailure) {
    const Outcome outcome = runToEnd("false\ntouch should_not_exist");
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_FALSE(QFile::exists("should_not_exist"));
}

TEST_F(RunnerTest, StartsOnALaterTurnAndStaysPendingWhileTheProgramRuns) {
    LogCapture log;
    CommandRunner runner("sleep 60");
    Outcome outcome;
    collect(runner.run(), &outcome);
    // run() has returned, but nothing has started yet.
    EXPECT_FALSE(runner.isRunning());
    EXPECT_TRUE(log.lines.isEmpty());

    ASSERT_TRUE(QTest::qWaitFor([&] { return runner.isRunning(); }, 10000));
    QTest::qWait(300);
    EXPECT_FALSE(outcome.done);

    runner.stop();
    EXPECT_FALSE(runner.isRunning());
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.done; }, 10000));
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.error->contains("stopped")) << outcome.error->toStdString();
}

TEST_F(RunnerTest, DestroyingTheRunnerKillsItsProgramAndFailsTheRun) {
    writeScript("linger", "echo $$ > pid\nexec sleep 60\n");
    Outcome outcome;
    {
        CommandRunner runner("./linger");
        collect(runner.run(), &outcome);
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists("pid") && QFile("pid").size() > 0; }, 10000));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.done; }, 10000));
    EXPECT_TRUE(outcome.error.has_value());
    QFile pidFile("pid");
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const QString pid = QString::fromUtf8(pidFile.readAll()).trimmed();
    ASSERT_FALSE(pid.isEmpty());
    EXPECT_FALSE(processAlive(pid)) << "process " << pid.toStdString() << " still alive";
}

TEST_F(RunnerTest, DestroyedBeforeStartStartsNothing) {
    Outcome outcome;
    {
        CommandRunner runner("touch started");
        collect(runner.run(), &outcome);
    }
    // Ended with the runner, not on a later turn of the event loop, which may never come.
    ASSERT_TRUE(outcome.done);
    EXPECT_TRUE(outcome.error.has_value());
    QTest::qWait(200);
    EXPECT_FALSE(QFile::exists("started"));
}

#ifndef Q_OS_WIN
// Redirects this process's standard output into a file while alive.
class StdoutToFile {
  public:
    explicit StdoutToFile(const QString& path) {
        std::fflush(stdout);
        _saved = dup(STDOUT_FILENO);
        _file.setFileName(path);
        _file.open(QIODevice::WriteOnly);
        dup2(_file.handle(), STDOUT_FILENO);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        dup2(_saved, STDOUT_FILENO);
        close(_saved);
    }

  private:
    int _saved = -1;
    QFile _file;
};

TEST_F(RunnerTest, CopiesOutputAsItArrives) {
    writeScript("talk", "echo first\nwhile [ ! -e go ]; do sleep 0.05; done\necho second\n");
    const QString captured = scratchPath() + "/captured.txt";
    const auto capturedText = [&] {
        QFile file(captured);
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    };
    Outcome outcome;
    {
        StdoutToFile redirect(captured);
        CommandRunner runner("./talk");
        collect(runner.run(), &outcome);
        // "first" shows while the program is still waiting to print "second".
        EXPECT_TRUE(QTest::qWaitFor([&] { return capturedText().contains("first"); }, 10000));
        EXPECT_FALSE(outcome.done);
        QFile go("go");
        go.open(QIODevice::WriteOnly);
        go.close();
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.done; }, 10000));
    }
    // The echo line comes before the program's output.
    EXPECT_EQ(capturedText(), "$ ./talk\nfirst\nsecond\n");
    ASSERT_EQ(outcome.records.size(), 1u);
    EXPECT_EQ(outcome.records[0].stdoutText, "first\nsecond\n");
}

// A command that prints without end cannot make the runner keep more than its limit.
TEST_F(RunnerTest, KeptOutputStopsAtItsLimit) {
    Outcome outcome;
    {
        StdoutToFile redirect(scratchPath() + "/copied.bin");
        outcome = runToEnd("head -c 5000000 /dev/zero");
    }
    ASSERT_FALSE(outcome.error);
    ASSERT_EQ(outcome.records.size(), 1u);
    EXPECT_EQ(outcome.records[0].stdoutText.size(), CommandRunner::kMaximumKeptOutput);
}
#endif

// A program that keeps running and keeps printing: its lines reach the log as they come, a long
// one cut, and the runner keeps none of it.
TEST_F(RunnerTest, ProgramOutputAsLogLinesIsNotKept) {
    writeScript("chatty", "echo first\n"
                          "printf 'second\\r\\nthird\\n' >&2\n"
                          "head -c 100000 /dev/zero | tr '\\0' x; echo\n"
                          "echo last\n"
                          "exec sleep 60\n");
    LogCapture log;
    process::RunOptions options;
    options.output = process::ProgramOutput::LogLines;
    options.logPrefix = "[p] ";
    CommandRunner runner("./chatty", nullptr, options);
    Outcome outcome;
    collect(runner.run(), &outcome);
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.lines.contains("[p] last"); }, 10000))
        << log.lines.join("\n").left(500).toStdString();
    const QString cutLine = "[p] " + QString(CommandRunner::kMaximumLogLineLength, 'x') + " [cut]";
    EXPECT_TRUE(log.lines.contains("[p] first"));
    EXPECT_EQ(log.lines.indexOf("[p] second") + 1, log.lines.indexOf("[p] third"));
    EXPECT_EQ(log.lines.count(cutLine), 1);
    EXPECT_LT(log.lines.indexOf(cutLine), log.lines.indexOf("[p] last"));
    EXPECT_FALSE(outcome.done);
    runner.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.done; }, 10000));
}

TEST_F(RunnerTest, LogLinesOfAProgramThatEndsLeaveTheRecordEmpty) {
    LogCapture log;
    process::RunOptions options;
    options.output = process::ProgramOutput::LogLines;
    CommandRunner runner("printf 'a\\nunfinished'", nullptr, options);
    Outcome outcome;
    collect(runner.run(), &outcome);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.done; }, 10000));
    ASSERT_FALSE(outcome.error);
    ASSERT_EQ(outcome.records.size(), 1u);
    EXPECT_EQ(outcome.records[0].stdoutText, "");
    EXPECT_EQ(log.lines.mid(1), QStringList({"a", "unfinished"}));
}

#ifdef Q_OS_LINUX
// The parent is killed outright (no code of it runs): a tied program ends with it, another does not.
TEST_F(RunnerTest, TiedProgramEndsWhenItsParentIsKilled) {
    writeScript("linger", "echo $$ > pid.tmp && mv pid.tmp pid\nexec sleep 60\n");
    for (const bool tied : {true, false}) {
        SCOPED_TRACE(tied ? "tied" : "not tied");
        QFile::remove("pid");
        QProcess parent;
        parent.setProgram(QCoreApplication::applicationFilePath());
        parent.setArguments({tied ? "--parent-tied" : "--parent-untied", "./linger"});
        parent.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists("pid"); }, 20000));
        QFile pidFile("pid");
        ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
        const QString pid = QString::fromUtf8(pidFile.readAll()).trimmed();
        ASSERT_TRUE(processAlive(pid));
        parent.kill();
        ASSERT_TRUE(parent.waitForFinished(10000));
        const bool ended = QTest::qWaitFor([&] { return !processAlive(pid); }, 3000);
        EXPECT_EQ(ended, tied) << "program " << pid.toStdString();
        if (!ended)
            ::kill(pid.toInt(), SIGKILL);
    }
}
#endif

QCoro::Task<> outputOf(QString commandLine, QString* text, bool* done) {
    *text = CommandRunner::outputText(co_await process::runCommand(std::move(commandLine)));
    *done = true;
}

TEST_F(RunnerTest, RunCommandGivesTheRecords) {
    bool done = false;
    QString text;
    outputOf("printf 'a\\nb\\n'", &text, &done);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
    EXPECT_EQ(text, "a\nb");
}

} // namespace
