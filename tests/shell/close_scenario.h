#pragma once
// The application side of the close test: the root window with a given server command line,
// closed once the server program runs; the process's exit code is the application's.

#include <QString>

inline constexpr const char* kCloseScenarioFlag = "--close-scenario";

int runCloseScenario(const QString& serverCommandLine);
