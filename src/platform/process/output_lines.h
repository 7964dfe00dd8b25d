#pragma once
// Cuts a program's output, as it arrives in pieces, into lines without keeping more than one line:
// a line longer than the limit is handed on cut, and the rest of it is dropped. What a program
// that never stops printing sends therefore costs at most one line of memory.

#include <QByteArray>

#include <functional>

namespace process {

class OutputLines {
  public:
    // Gets each line without its line end; `cut` when the line was longer than the limit.
    using LineHandler = std::function<void(const QByteArray& line, bool cut)>;

    OutputLines(qsizetype maximumLineLength, LineHandler handler);

    // Lines end at LF, CRLF or CR.
    void feed(const QByteArray& bytes);
    // Hands on an unfinished last line, if any (the program has ended).
    void finish();

  private:
    void _endLine();

    qsizetype _maximumLineLength;
    LineHandler _handler;
    QByteArray _pending;
    bool _cut = false;     // the current line has passed the limit
    bool _afterCr = false; // a CR ended the last line: an LF right after it belongs to it
};

} // namespace process
