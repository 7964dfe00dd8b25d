/*
 * Windows roll over only inside log, so a suppressed count waits for the next call or an explicit
 * flush.
 */
#include "log_budget.h"

namespace server {

void LogBudget::log(std::chrono::milliseconds now, const QString& who, const QString& line,
                    const Writer& write) {
    // _windowStart begins at -window, so a first call at 0 passes: 0 + 10000 >= 10000.
    if (now - _windowStart >= window) {
        flush(who, write);
        _windowStart = now;
        _written = 0;
    }
    if (_written < linesPerWindow) {
        ++_written;
        write(line);
    } else {
        ++_suppressed;
    }
}

void LogBudget::flush(const QString& who, const Writer& write) {
    if (_suppressed == 0)
        return;
    // Not counted in _written, so this report comes on top of the 40 lines.
    write(QStringLiteral("%1: %2 more suppressed").arg(who).arg(_suppressed));
    _suppressed = 0;
}

} // namespace server
