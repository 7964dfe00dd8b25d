/*
 * Writes log lines to standard output as UTF-8, flushing after each, and offers a helper that
 * makes client text fit for one such line.
 */
#include "server_log.h"

#include <cstdio>

namespace server {

void logLine(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    // Written by length, so a NUL inside the line does not cut it short.
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString printable(const QString& clientText) {
    constexpr qsizetype maximumLength = 120;
    QString text = clientText.left(maximumLength);
    for (QChar& character : text) {
        if (character.category() == QChar::Other_Control || character == QChar::LineSeparator ||
            character == QChar::ParagraphSeparator)
            character = '?';
    }
    // The mark comes on top of the limit: 130 units become 120 and three dots.
    if (clientText.size() > maximumLength)
        text += QStringLiteral("...");
    return text;
}

} // namespace server
