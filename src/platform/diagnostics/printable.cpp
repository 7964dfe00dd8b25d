/*
 * Copies network text character by character, replacing those that could break or disturb a log
 * line with visible escapes.
 */
#include "platform/diagnostics/printable.h"

namespace diagnostics {

QString printable(const QString& networkText) {
    QString text;
    text.reserve(networkText.size());
    for (const QChar character : networkText) {
        if (character == '\n') {
            text += QStringLiteral("\\n");
        } else if (character == '\r') {
            text += QStringLiteral("\\r");
        } else if (character == '\t') {
            text += QStringLiteral("\\t");
        } else if (character.category() == QChar::Other_Control || character == QChar::LineSeparator ||
                   character == QChar::ParagraphSeparator) {
            text += QStringLiteral("\\u%1").arg(character.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            text += character;
        }
    }
    return text;
}

} // namespace diagnostics
