#include "picture_locator.h"

#include "time_code.h"

#include <cstdlib>

QSize PictureLocator::containedSize(QSize view) {
    if (view.width() * aspectHeight <= view.height() * aspectWidth)
        return {view.width(), view.width() * aspectHeight / aspectWidth};
    return {view.height() * aspectWidth / aspectHeight, view.height()};
}

std::optional<QRect> PictureLocator::locate(const QImage& window, std::int64_t nowMs,
                                            std::int64_t toleranceMs) {
    // Title bars make the view a little shorter than the window, never so short (in the windows
    // measured, 4:3) that the picture would stop spanning the width.
    if (window.depth() != 32)
        return std::nullopt;
    const QSize full = containedSize(window.size());
    const bool spansWidth = full.width() == window.width();
    const int slack = spansWidth ? window.height() - full.height() : window.width() - full.width();
    for (int offset = 0; offset <= slack; ++offset) {
        const QRect picture = spansWidth ? QRect(QPoint(0, offset), full) : QRect(QPoint(offset, 0), full);
        const QImage codeArea(window.constScanLine(picture.top()) + picture.left() * 4, picture.width(),
                              picture.height() / 2, window.bytesPerLine(), window.format());
        const auto code = TimeCode::readCodeArea(codeArea);
        if (code && std::llabs(*code - nowMs) <= toleranceMs)
            return picture;
    }
    return std::nullopt;
}
