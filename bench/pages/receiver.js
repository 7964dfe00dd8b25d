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

const {SignalingClient, PeerCall} = window.MirrorSignaling;
const client = new SignalingClient({url: serverUrl, id: selfId, name: 'bench-receiver', userAgent: navigator.userAgent, log: log});
let call = null;

client.onOffer = async (data) => {
  if (call) call.close(false);
  call = new PeerCall(client, data.from, data.session_id, {iceServers: []});
  const pc = call.pc;
  pc.oniceconnectionstatechange = () => log('ice state=' + pc.iceConnectionState);
  pc.ontrack = (event) => {
    if (event.track.kind !== 'video') return;
    video.srcObject = event.streams[0] || new MediaStream([event.track]);
    video.play().catch((error) => log('error play ' + error));
    video.requestVideoFrameCallback(onFrame);
    log('track');
  };
  await call.acceptOffer(data.description);
  log('answer sent session=' + data.session_id);
};
client.onCandidate = async (data) => {
  if (call && data.session_id === call.sessionId) await call.addRemoteCandidate(data.candidate);
};

if (serverUrl) client.start();
else log('error no server parameter');
