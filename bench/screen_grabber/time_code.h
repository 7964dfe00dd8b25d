#pragma once
// Reads the benchmark sender's time code from a received frame. The layout (bench/pages/time_code.js
// draws it): the top half of the frame is a grid of 16 x 4 black/white cells, white = 1, read left
// to right and top to bottom: 48 bits of the sender's clock in milliseconds since the epoch (most
// significant bit first), then 16 bits of CRC-16/CCITT-FALSE over those six bytes.

#include <QImage>

#include <cstdint>
#include <optional>

class TimeCode {
  public:
    static constexpr int columns = 16;
    static constexpr int rows = 4;

    // The sender's time in ms, or nothing when a cell is too close to grey or the CRC does not match.
    static std::optional<std::int64_t> read(const QImage& frame);
    // The same from the frame's top half alone (what the screen grabber fetches).
    static std::optional<std::int64_t> readCodeArea(const QImage& topHalf);

    static std::uint16_t crc16(const std::uint8_t* bytes, int count);
};
