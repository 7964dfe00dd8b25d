#include "platform/process/command_runner.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstring>

// The tie test runs this program again as the parent of a program, then kills it.
static int runParentScenario(const char* commandLine, bool tie) {
    process::RunOptions options;
    options.tieToThisProcess = tie;
    process::CommandRunner runner(QString::fromLocal8Bit(commandLine), nullptr, options);
    [](process::CommandRunner& runner) -> QCoro::Task<> {
        try {
            co_await runner.run();
        } catch (...) {
        }
    }(runner);
    return QCoreApplication::exec();
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 3 &&
        (std::strcmp(argv[1], "--parent-tied") == 0 || std::strcmp(argv[1], "--parent-untied") == 0))
        return runParentScenario(argv[2], std::strcmp(argv[1], "--parent-tied") == 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
