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
    const auto pictureAt = [&](int offset) {
        return spansWidth ? QRect(QPoint(0, offset), full) : QRect(QPoint(offset, 0), full);
    };
    const auto readsNow = [&](int offset) {
        const QRect picture = pictureAt(offset);
        const QImage codeArea(window.constScanLine(picture.top()) + picture.left() * 4, picture.width(),
                              picture.height() / 2, window.bytesPerLine(), window.format());
        const auto code = TimeCode::readCodeArea(codeArea);
        return code && std::llabs(*code - nowMs) <= toleranceMs;
    };
    // The code reads over a band of offsets (each cell is sampled in its middle half): the
    // picture lies in the middle of the band, where reading has the most margin either way.
    for (int first = 0; first <= slack; ++first) {
        if (!readsNow(first))
            continue;
        int last = first;
        while (last < slack && readsNow(last + 1))
            ++last;
        return pictureAt((first + last + 1) / 2);
    }
    return std::nullopt;
}
