// The time code drawn into the sender's frames and read back by the receivers.
//
// The top half of the frame is a grid of 16 x 4 big black/white cells, read left to right, top to
// bottom, white = 1: 48 bits of the sender's clock (Date.now(), milliseconds, most significant
// bit first), then 16 bits of CRC-16/CCITT-FALSE over those six bytes. Cells of 80 x 90 pixels at
// 1280 x 720 survive lossy coding and a sender that scales down to 320 x 180 on the way.
// bench/screen_grabber/time_code.cpp reads the same layout.
'use strict';

const TimeCode = (() => {
  const COLUMNS = 16;
  const ROWS = 4;
  const BITS = COLUMNS * ROWS;
  const TWO_24 = 16777216;

  function crc16(bytes) {
    let crc = 0xffff;
    for (const byte of bytes) {
      crc ^= byte << 8;
      for (let i = 0; i < 8; i++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
    }
    return crc;
  }

  function timeBytes(ms) {
    const high = Math.floor(ms / TWO_24);
    const low = ms % TWO_24;
    return [(high >> 16) & 255, (high >> 8) & 255, high & 255, (low >> 16) & 255, (low >> 8) & 255, low & 255];
  }

  // The 64 bits for a time, as an array of 0/1.
  function bitsFor(ms) {
    const bytes = timeBytes(ms);
    const crc = crc16(bytes);
    const all = bytes.concat([crc >> 8, crc & 255]);
    const bits = [];
    for (const byte of all)
      for (let i = 7; i >= 0; i--) bits.push((byte >> i) & 1);
    return bits;
  }

  // Draws the code for `ms` into the top half of a width x height frame.
  function draw(ctx, width, height, ms) {
    const bits = bitsFor(ms);
    const cellWidth = width / COLUMNS;
    const cellHeight = height / 2 / ROWS;
    for (let i = 0; i < BITS; i++) {
      ctx.fillStyle = bits[i] ? '#ffffff' : '#000000';
      ctx.fillRect(Math.round((i % COLUMNS) * cellWidth), Math.round(Math.floor(i / COLUMNS) * cellHeight),
                   Math.ceil(cellWidth), Math.ceil(cellHeight));
    }
  }

  // Reads a code from RGBA pixels of the frame's top half scaled to columns*k x rows*k (k >= 4):
  // the mean luma of each cell's middle is compared with mid-grey; a cell too close to grey, or a
  // CRC mismatch, gives null.
  function read(rgba, width, height) {
    const cellWidth = width / COLUMNS;
    const cellHeight = height / ROWS;
    const bits = [];
    for (let i = 0; i < BITS; i++) {
      const x0 = Math.floor((i % COLUMNS) * cellWidth + cellWidth / 4);
      const x1 = Math.ceil((i % COLUMNS + 1) * cellWidth - cellWidth / 4);
      const y0 = Math.floor(Math.floor(i / COLUMNS) * cellHeight + cellHeight / 4);
      const y1 = Math.ceil((Math.floor(i / COLUMNS) + 1) * cellHeight - cellHeight / 4);
      let sum = 0;
      let count = 0;
      for (let y = y0; y < y1; y++) {
        for (let x = x0; x < x1; x++) {
          const p = (y * width + x) * 4;
          sum += 0.299 * rgba[p] + 0.587 * rgba[p + 1] + 0.114 * rgba[p + 2];
          count++;
        }
      }
      const mean = sum / count;
      if (Math.abs(mean - 128) < 48) return null;
      bits.push(mean > 128 ? 1 : 0);
    }
    const bytes = [];
    for (let b = 0; b < 8; b++) {
      let byte = 0;
      for (let i = 0; i < 8; i++) byte = (byte << 1) | bits[b * 8 + i];
      bytes.push(byte);
    }
    if (crc16(bytes.slice(0, 6)) !== ((bytes[6] << 8) | bytes[7])) return null;
    const high = (bytes[0] << 16) | (bytes[1] << 8) | bytes[2];
    const low = (bytes[3] << 16) | (bytes[4] << 8) | bytes[5];
    return high * TWO_24 + low;
  }

  return {COLUMNS, ROWS, draw, read, bitsFor};
})();
