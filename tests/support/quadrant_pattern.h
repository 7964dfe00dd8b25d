#pragma once
// A picture of known content for the phone's camera: four quadrants, red top left, green top right,
// blue bottom left, white bottom right (the test phone page draws the same with camera=pattern).
// A garbled picture (planes swapped, a wrong stride, a stale or black frame) fails the check where
// a "the picture differs from the background" check would pass.

#include <QColor>
#include <QFile>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace kavelo::testing {

struct Quadrant {
    const char* where;
    double x, y; // the quadrant's middle, as a share of the picture
    QColor colour;
};

inline const std::array<Quadrant, 4>& quadrantPattern() {
    static const std::array<Quadrant, 4> quadrants{{
        {"top left", 0.25, 0.25, QColor(255, 0, 0)},
        {"top right", 0.75, 0.25, QColor(0, 255, 0)},
        {"bottom left", 0.25, 0.75, QColor(0, 0, 255)},
        {"bottom right", 0.75, 0.75, QColor(255, 255, 255)},
    }};
    return quadrants;
}

// Checks each quadrant of `picture` (in image coordinates) around its middle.
inline void expectQuadrantPattern(const QImage& image, const QRect& picture) {
    for (const Quadrant& q : quadrantPattern()) {
        SCOPED_TRACE(q.where);
        const QPoint middle(picture.left() + int(q.x * picture.width()),
                            picture.top() + int(q.y * picture.height()));
        for (const QPoint offset : {QPoint(0, 0), QPoint(-20, -20), QPoint(20, 20)}) {
            const QColor seen = image.pixelColor(middle + offset);
            const int distance =
                std::max({std::abs(seen.red() - q.colour.red()), std::abs(seen.green() - q.colour.green()),
                          std::abs(seen.blue() - q.colour.blue())});
            EXPECT_LE(distance, 60) << "at " << (middle + offset).x() << "," << (middle + offset).y()
                                    << " seen " << seen.name().toStdString() << ", expected "
                                    << q.colour.name().toStdString();
        }
    }
}

// Writes the pattern as a YUV4MPEG2 (4:2:0, BT.601 limited range) file of a few frames, for
// Chromium's --use-file-for-fake-video-capture, which plays it in a loop. The quadrants meet in the
// middle, so Chromium's cropping to the page's aspect ratio keeps them where the check looks.
inline bool writeQuadrantPatternY4m(const QString& path, QSize size = {640, 480}, int frames = 2) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const int w = size.width(), h = size.height();
    QByteArray frame;
    frame.reserve(w * h * 3 / 2);
    // Y, U, V of each quadrant's colour.
    const auto yuv = [](const QColor& c) {
        const double r = c.red(), g = c.green(), b = c.blue();
        return std::array<char, 3>{char(16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256),
                                   char(128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256),
                                   char(128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256)};
    };
    const auto quadrantAt = [](int x, int y, int width, int height) {
        return (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
    };
    for (int plane = 0; plane < 3; ++plane) {
        const int pw = plane == 0 ? w : w / 2, ph = plane == 0 ? h : h / 2;
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x)
                frame.append(yuv(quadrantPattern()[size_t(quadrantAt(x, y, pw, ph))].colour)[size_t(plane)]);
    }
    file.write(QStringLiteral("YUV4MPEG2 W%1 H%2 F30:1 Ip A1:1 C420jpeg\n").arg(w).arg(h).toLatin1());
    for (int i = 0; i < frames; ++i) {
        file.write("FRAME\n");
        file.write(frame);
    }
    return file.error() == QFile::NoError;
}

} // namespace kavelo::testing
