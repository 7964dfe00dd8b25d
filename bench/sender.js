// Sends a 1280x720, 30 fps canvas carrying its own clock to every other client of the server.
'use strict';
const params = new URLSearchParams(location.search);
const selfId = params.get('id') || '900000';
const canvas = document.getElementById('canvas');
const context = canvas.getContext('2d');
let frame = 0;
function draw() {
  frame++;
  context.fillStyle = `hsl(${frame % 360}, 60%, 40%)`;
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.fillStyle = '#ddd';
  context.fillRect((frame * 8) % canvas.width, 200, 120, 320); // motion for the encoder
  drawTimecode(context, Date.now());
}
setInterval(draw, 1000 / 30);
draw();
const stream = canvas.captureStream(30);
const calls = {};

signaling(params.get('server'), selfId, async (message, send) => {
  const data = message.data;
  if (message.type === 'peers') {
    for (const peer of data) {
      if (peer.id === selfId || calls[peer.id]) continue;
      const sessionId = selfId + '-' + peer.id;
      const pc = new RTCPeerConnection({iceServers: []});
      calls[peer.id] = pc;
      pc.onicecandidate = (event) => {
        if (!event.candidate || !event.candidate.candidate) return;
        send('candidate', {to: peer.id, from: selfId, session_id: sessionId, candidate: {
          sdpMLineIndex: event.candidate.sdpMLineIndex, sdpMid: event.candidate.sdpMid,
          candidate: event.candidate.candidate}});
      };
      for (const track of stream.getTracks()) pc.addTrack(track, stream);
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      send('offer', {to: peer.id, from: selfId, session_id: sessionId, media: 'video',
                     description: {sdp: pc.localDescription.sdp, type: 'offer'}});
      console.log('BENCH offer to=' + peer.id);
    }
  } else if (message.type === 'answer') {
    const peerId = data.session_id.split('-')[1];
    if (calls[peerId]) await calls[peerId].setRemoteDescription(data.description);
  } else if (message.type === 'candidate') {
    const pc = calls[data.from];
    if (pc) await pc.addIceCandidate(data.candidate).catch(() => {});
  }
});
