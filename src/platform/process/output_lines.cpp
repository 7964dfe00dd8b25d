/*
 * Splits bytes into lines one at a time, keeping the unfinished line and the CR state between
 * pieces, so a break may fall anywhere, even between CR and LF.
 */
#include "platform/process/output_lines.h"

namespace process {

OutputLines::OutputLines(qsizetype maximumLineLength, LineHandler handler)
    : _maximumLineLength(maximumLineLength), _handler(std::move(handler)) {}

void OutputLines::feed(const QByteArray& bytes) {
    for (const char byte : bytes) {
        if (_afterCr) {
            _afterCr = false;
            if (byte == '\n')
                continue;
        }
        if (byte == '\n' || byte == '\r') {
            _afterCr = byte == '\r';
            _endLine();
        } else if (_pending.size() < _maximumLineLength) {
            _pending.append(byte);
        } else {
            // With a limit of 3, "abc\n" arrives whole, while "abcd\n" gives "abc" with the cut
            // flag set.
            _cut = true;
        }
    }
}

void OutputLines::finish() {
    if (!_pending.isEmpty() || _cut)
        _endLine();
}

void OutputLines::_endLine() {
    const QByteArray line = std::exchange(_pending, QByteArray());
    const bool cut = std::exchange(_cut, false);
    if (_handler)
        _handler(line, cut);
}

} // namespace process
