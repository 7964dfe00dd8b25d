#pragma once
// How deeply JSON text nests arrays and objects, strings skipped: measured before the text is decoded,
// since decoding recurses once per level.

#include <QString>

#include <algorithm>

namespace server {

inline int jsonNestingDepth(const QString& text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const QChar character : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (character == u'\\')
                escaped = true;
            else if (character == u'"')
                inString = false;
        } else if (character == u'"') {
            inString = true;
        } else if (character == u'[' || character == u'{') {
            deepest = std::max(deepest, ++depth);
        } else if (character == u']' || character == u'}') {
            --depth;
        }
    }
    return deepest;
}

} // namespace server
