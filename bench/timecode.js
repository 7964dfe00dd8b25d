// The sender's clock drawn into the picture: 44 blocks of 24x24 pixels along the top edge, one bit
// each (white = 1), most significant first: the wall-clock time in milliseconds when the frame was drawn.
'use strict';
const TIMECODE_BITS = 44;
const TIMECODE_BLOCK = 24;

function drawTimecode(context, ms) {
  for (let bit = 0; bit < TIMECODE_BITS; bit++) {
    const on = Math.floor(ms / Math.pow(2, TIMECODE_BITS - 1 - bit)) % 2 === 1;
    context.fillStyle = on ? '#fff' : '#000';
    context.fillRect(bit * TIMECODE_BLOCK, 0, TIMECODE_BLOCK, TIMECODE_BLOCK);
  }
}

// pixels: RGBA of the top rows of a frame scaled to 1280 wide.
function readTimecode(pixels, width) {
  let ms = 0;
  for (let bit = 0; bit < TIMECODE_BITS; bit++) {
    const x = bit * TIMECODE_BLOCK + TIMECODE_BLOCK / 2;
    const y = TIMECODE_BLOCK / 2;
    const i = (y * width + x) * 4;
    ms = ms * 2 + (pixels[i + 1] > 128 ? 1 : 0);
  }
  return ms;
}

function signaling(serverUrl, selfId, onMessage) {
  const socket = new WebSocket(serverUrl);
  const send = (type, data) => socket.send(JSON.stringify({type: type, data: data}));
  let queue = Promise.resolve();
  socket.onopen = () => send('new', {name: 'bench', id: selfId, user_agent: navigator.userAgent});
  socket.onmessage = (event) => {
    queue = queue.then(() => onMessage(JSON.parse(event.data), send)).catch((e) => console.log('BENCH error ' + e));
  };
  return send;
}
