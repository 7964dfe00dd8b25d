// Benchmark receiver in the browser: answers the sender's offer, shows the video over the whole
// window and, for every frame presented (requestVideoFrameCallback), reads the sender's time code
// from that frame.
//
// Query parameters:
//   server   wss URL of the signaling socket (required)
//   id       own client id (default 200002)
//
// Console lines start with "RECEIVER ". Once a second one line
//   "RECEIVER frames <sender_ms> <shown_ms> <width> <height> <presented_frames>;..."
// lists the frames seen by the callback since the last one: the time code (-1 when unreadable),
// the expected display time, both in milliseconds since the epoch, and the browser's count of
// frames presented so far (the callback may skip frames when the page is busy; the count does not).
'use strict';

const params = new URLSearchParams(location.search);
const serverUrl = params.get('server');
const selfId = params.get('id') || '200002';

function log(text) { console.log('RECEIVER ' + text); }

const video = document.getElementById('remote');
// The frame's top half scaled down to 8 x 8 pixels per cell: enough to read, cheap to copy back.
const probe = document.createElement('canvas');
probe.width = TimeCode.COLUMNS * 8;
probe.height = TimeCode.ROWS * 8;
const probeContext = probe.getContext('2d', {willReadFrequently: true});
let samples = [];

function onFrame(now, metadata) {
  const shownMs = performance.timeOrigin + metadata.expectedDisplayTime;
  let code = -1;
  if (metadata.width > 0 && metadata.height > 0) {
    probeContext.drawImage(video, 0, 0, metadata.width, metadata.height / 2, 0, 0, probe.width, probe.height);
    const read = TimeCode.read(probeContext.getImageData(0, 0, probe.width, probe.height).data, probe.width,
                               probe.height);
    if (read !== null) code = read;
  }
  samples.push(code + ' ' + shownMs.toFixed(3) + ' ' + metadata.width + ' ' + metadata.height + ' ' +
               metadata.presentedFrames);
  video.requestVideoFrameCallback(onFrame);
}

setInterval(() => {
  if (samples.length === 0) return;
  log('frames ' + samples.join(';'));
  samples = [];
}, 1000);

let pc = null;
let sessionId = null;
let peerId = null;
let remoteSet = false;
let pending = [];
let socket = null;

function send(type, data) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({type: type, data: data}));
}

async function addCandidate(candidate) {
  const init = {candidate: candidate.candidate};
  if (candidate.sdpMid !== null && candidate.sdpMid !== undefined) init.sdpMid = candidate.sdpMid;
  if (candidate.sdpMLineIndex !== null && candidate.sdpMLineIndex !== undefined)
    init.sdpMLineIndex = candidate.sdpMLineIndex;
  try {
    await pc.addIceCandidate(init);
  } catch (error) {
    log('error candidate ' + error);
  }
}

async function answer(data) {
  if (pc) pc.close();
  pc = new RTCPeerConnection({iceServers: []});
  sessionId = data.session_id;
  peerId = data.from;
  remoteSet = false;
  pending = [];
  pc.onicecandidate = (event) => {
    if (!event.candidate || !event.candidate.candidate) return;
    send('candidate', {
      to: peerId,
      from: selfId,
      candidate: {
        sdpMLineIndex: event.candidate.sdpMLineIndex,
        sdpMid: event.candidate.sdpMid,
        candidate: event.candidate.candidate,
      },
      session_id: sessionId,
    });
  };
  pc.oniceconnectionstatechange = () => log('ice state=' + pc.iceConnectionState);
  pc.ontrack = (event) => {
    if (event.track.kind !== 'video') return;
    video.srcObject = event.streams[0] || new MediaStream([event.track]);
    video.play().catch((error) => log('error play ' + error));
    video.requestVideoFrameCallback(onFrame);
    log('track');
  };
  await pc.setRemoteDescription(data.description);
  await pc.setLocalDescription(await pc.createAnswer());
  send('answer', {
    to: peerId,
    from: selfId,
    description: {sdp: pc.localDescription.sdp, type: pc.localDescription.type},
    session_id: sessionId,
  });
  remoteSet = true;
  for (const candidate of pending) await addCandidate(candidate);
  pending = [];
  log('answer sent session=' + sessionId);
}

async function onMessage(message) {
  const data = message.data;
  switch (message.type) {
  case 'offer':
    await answer(data);
    break;
  case 'candidate':
    if (data.session_id !== sessionId) break;
    if (remoteSet) await addCandidate(data.candidate);
    else pending.push(data.candidate);
    break;
  }
}

function connect() {
  if (!serverUrl) {
    log('error no server parameter');
    return;
  }
  socket = new WebSocket(serverUrl);
  let queue = Promise.resolve(); // one message after another
  socket.onopen = () => {
    log('connected id=' + selfId);
    send('new', {name: 'bench-receiver', id: selfId, user_agent: navigator.userAgent});
  };
  socket.onmessage = (event) => {
    queue = queue.then(() => onMessage(JSON.parse(event.data))).catch((error) => log('error ' + error));
  };
  socket.onclose = (event) => log('socket closed code=' + event.code);
}

connect();
