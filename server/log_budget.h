#pragma once
// How many log lines one client may cause: a few per window, the rest counted and reported as
// "N more suppressed" once the window is over, so a flooding client cannot fill the log or slow the server
// down with writes.

#include <QString>

#include <chrono>
#include <functional>

namespace server {

class LogBudget {
  public:
    static constexpr int linesPerWindow = 40;
    static constexpr std::chrono::milliseconds window{10000};

    using Writer = std::function<void(const QString&)>;

    // Writes line through write, or counts it when this window's lines are spent. now: a monotonic clock;
    // who: the client, for the line that reports the suppressed count.
    void log(std::chrono::milliseconds now, const QString& who, const QString& line, const Writer& write);
    // Reports what was suppressed and not yet reported (when the client goes).
    void flush(const QString& who, const Writer& write);

  private:
    std::chrono::milliseconds _windowStart{-window};
    int _written = 0;
    int _suppressed = 0;
};

} // namespace server
