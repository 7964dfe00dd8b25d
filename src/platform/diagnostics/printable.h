#pragma once
// Text from the network made safe for one log line: a peer's newline would otherwise start a line of its
// own, one that could pass for any other (a "[server] " line among them).

#include <QString>

namespace diagnostics {

// Newline, carriage return and tab as \n, \r and \t; every other control character, and the Unicode line
// and paragraph separators, as \u followed by four hexadecimal digits. Everything else is kept.
QString printable(const QString& networkText);

} // namespace diagnostics
