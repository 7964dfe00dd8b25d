// Answers the sender's offer receive-only and reports, for each presented frame, the time from the
// sender's drawing to the presentation (requestVideoFrameCallback) as "BENCH frame <ms> <w>x<h>".
'use strict';
const params = new URLSearchParams(location.search);
const selfId = params.get('id') || '800000';
const video = document.getElementById('remote');
const probe = document.getElementById('probe').getContext('2d', {willReadFrequently: true});
let pc = null;
const early = [];

function onFrame(now, metadata) {
  probe.drawImage(video, 0, 0, 1280, 1280 * metadata.height / metadata.width);
  const pixels = probe.getImageData(0, 0, 1280, 24).data;
  const sent = readTimecode(pixels, 1280);
  const presented = performance.timeOrigin + now;
  console.log('BENCH frame ' + (presented - sent).toFixed(1) + ' ' + metadata.width + 'x' + metadata.height);
  video.requestVideoFrameCallback(onFrame);
}

signaling(params.get('server'), selfId, async (message, send) => {
  const data = message.data;
  if (message.type === 'offer') {
    pc = new RTCPeerConnection({iceServers: []});
    pc.onicecandidate = (event) => {
      if (!event.candidate || !event.candidate.candidate) return;
      send('candidate', {to: data.from, from: selfId, session_id: data.session_id, candidate: {
        sdpMLineIndex: event.candidate.sdpMLineIndex, sdpMid: event.candidate.sdpMid,
        candidate: event.candidate.candidate}});
    };
    pc.ontrack = (event) => {
      if (event.track.kind !== 'video') return;
      video.srcObject = event.streams[0];
      video.play().catch(() => {});
      video.requestVideoFrameCallback(onFrame);
    };
    await pc.setRemoteDescription(data.description);
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    send('answer', {to: data.from, from: selfId, session_id: data.session_id,
                    description: {sdp: pc.localDescription.sdp, type: 'answer'}});
    for (const candidate of early) await pc.addIceCandidate(candidate).catch(() => {});
  } else if (message.type === 'candidate') {
    if (pc) await pc.addIceCandidate(data.candidate).catch(() => {});
    else early.push(data.candidate);
  }
});
