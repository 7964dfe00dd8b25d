// Benchmark receiver in the browser: answers the sender's offer and shows the video over the
// whole window, doing nothing else per frame, so that what it costs is what showing a call in a
// browser costs. The bench reads the time code off the screen (bench/screen_grabber).
//
// Query parameters:
//   server   wss URL of the signaling socket (required)
//   id       own client id (default 200002)
//
// Console lines start with "RECEIVER ": progress, and "RECEIVER size <w>x<h> at=<ms>" each time
// the received picture changes size.
'use strict';

const params = new URLSearchParams(location.search);
const serverUrl = params.get('server');
const selfId = params.get('id') || '200002';

function log(text) { console.log('RECEIVER ' + text); }

const video = document.getElementById('remote');
video.addEventListener('resize', () => log('size ' + video.videoWidth + 'x' + video.videoHeight + ' at=' + Date.now()));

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
