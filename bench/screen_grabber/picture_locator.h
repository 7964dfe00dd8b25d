#pragma once
// Finds where a receiver shows the sender's 16:9 picture inside its window: both receivers fit
// the picture to their view ("contain"), so it spans the window's width (or height) and only its
// offset along the other axis is unknown (title bars, toolbars, letterboxing). The offset is the
// one at which the time code reads back as a time near now.

#include <QImage>
#include <QRect>

#include <cstdint>
#include <optional>

class PictureLocator {
  public:
    // Picture aspect ratio of the sender (1280x720).
    static constexpr int aspectWidth = 16;
    static constexpr int aspectHeight = 9;

    // The picture's rectangle in `window`'s (32-bit pixels) coordinates, or nothing when no offset reads a
    // time within `toleranceMs` of `nowMs`.
    static std::optional<QRect> locate(const QImage& window, std::int64_t nowMs, std::int64_t toleranceMs);

    // The size a contained 16:9 picture takes in a view of this size.
    static QSize containedSize(QSize view);
};
