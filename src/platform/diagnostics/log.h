#pragma once
// Plain log lines on standard output: no level, no time stamp. Tests read them through an observer.

#include <QString>

#include <functional>

namespace diagnostics {

void logLine(const QString& line);

using LogObserver = std::function<void(const QString& line)>;
// Replaces the observer (an empty function removes it). Lines still go to standard output.
void setLogObserver(LogObserver observer);

} // namespace diagnostics
