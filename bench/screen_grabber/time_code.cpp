/*
 * Decodes a grid of black and white cells into a 48-bit time, or gives nothing when a cell or the
 * checksum is in doubt. read wraps the top half of a full frame without copying and passes it to
 * readCodeArea, which packs the cells into eight bytes and checks the first six against the last
 * two with crc16. No state is kept between calls.
 */
#include "time_code.h"

#include <array>
#include <cmath>

namespace {
constexpr int bitCount = TimeCode::columns * TimeCode::rows;
// A cell whose mean luma is closer than this to mid-grey is unreadable (a frame caught mid-change).
constexpr double greyMargin = 48.0;
// Points sampled across the middle half of each cell, per direction.
constexpr int samplesPerSide = 6;

} // namespace

std::uint16_t TimeCode::crc16(const std::uint8_t* bytes, int count) {
    std::uint16_t crc = 0xffff;
    for (int i = 0; i < count; ++i) {
        crc ^= std::uint16_t(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
    }
    return crc;
}

std::optional<std::int64_t> TimeCode::read(const QImage& frame) {
    if (frame.height() < 2)
        return std::nullopt;
    // A view of the top half, sharing the frame's pixels.
    const QImage topHalf(frame.constBits(), frame.width(), frame.height() / 2, frame.bytesPerLine(),
                         frame.format());
    return readCodeArea(topHalf);
}

std::optional<std::int64_t> TimeCode::readCodeArea(const QImage& frame) {
    if (frame.width() < columns * 4 || frame.height() < rows * 4)
        return std::nullopt;
    const double cellWidth = double(frame.width()) / columns;
    const double cellHeight = double(frame.height()) / rows;
    std::array<std::uint8_t, 8> bytes{};
    for (int i = 0; i < bitCount; ++i) {
        // In a 1280-pixel-wide frame a cell is 80 wide, so its samples fall between 23 and 56
        // pixels from its left edge, clear of blurred borders.
        const double left = (i % columns) * cellWidth + cellWidth / 4.0;
        const double top = (i / columns) * cellHeight + cellHeight / 4.0;
        double sum = 0.0;
        for (int sy = 0; sy < samplesPerSide; ++sy) {
            for (int sx = 0; sx < samplesPerSide; ++sx) {
                const int x = int(left + (sx + 0.5) * cellWidth / 2.0 / samplesPerSide);
                const int y = int(top + (sy + 0.5) * cellHeight / 2.0 / samplesPerSide);
                const QRgb pixel = frame.pixel(x, y);
                sum += 0.299 * qRed(pixel) + 0.587 * qGreen(pixel) + 0.114 * qBlue(pixel);
            }
        }
        const double mean = sum / (samplesPerSide * samplesPerSide);
        // A mean of 80 or less reads as 0 and 176 or more as 1; one cell in between rejects the
        // whole code.
        if (std::abs(mean - 128.0) < greyMargin)
            return std::nullopt;
        if (mean > 128.0)
            bytes[i / 8] |= std::uint8_t(0x80 >> (i % 8));
    }
    // An all-black grid fails here: crc16 starts from 0xffff, so six zero bytes don't give a zero
    // checksum.
    if (crc16(bytes.data(), 6) != ((bytes[6] << 8) | bytes[7]))
        return std::nullopt;
    std::int64_t ms = 0;
    for (int i = 0; i < 6; ++i)
        ms = (ms << 8) | bytes[i];
    return ms;
}
