#pragma once
// The server's log: plain lines on standard output, flushed at once so a supervising process sees them.

#include <QString>

namespace server {

void logLine(const QString& line);

// Text that came from a client, made safe for one log line: control characters become '?', and very long
// texts are cut.
QString printable(const QString& clientText);

} // namespace server
