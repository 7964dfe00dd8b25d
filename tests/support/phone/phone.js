// A browser phone for tests and demos. It speaks the mirror's signaling protocol the way the
// smartphone app does:
//   - registers with "new" (id, name, user_agent) as soon as the socket opens;
//   - calls: sends an "offer" with its camera to the first other client it sees in "peers";
//   - answers: takes an "offer", adds its camera with addTrack and sends an "answer";
//   - exchanges "candidate" messages, ends the call on "bye" or on "leave" of its peer.
//
// Query parameters:
//   server   wss URL of the signaling socket, e.g. wss://127.0.0.1:8086/ws (required)
//   id       own client id (default: six random digits)
//   name     client label (default "phone")
//   mode     auto   (default) call the clients listed in the first "peers" after joining, else wait
//            offer  call the first other client whenever it is not in a call
//            answer never call, only answer
//   width, height, fps   camera size asked for (default 640x480 at 30)
//   camera   fake    (default) the browser's fake camera
//            pattern a canvas of known content instead: four quadrants, red top left, green top
//                    right, blue bottom left, white bottom right (window.phone.pattern names them)
//
// Console lines (read by tests) all start with "PHONE ". window.phone offers bye(), close() and
// state() for a test driving the page.
'use strict';

const params = new URLSearchParams(location.search);
const serverUrl = params.get('server');
const selfId = params.get('id') || String(Math.floor(100000 + Math.random() * 900000));
const clientName = params.get('name') || 'phone';
const mode = params.get('mode') || 'auto';
const wantWidth = Number(params.get('width') || 640);
const wantHeight = Number(params.get('height') || 480);
const wantFps = Number(params.get('fps') || 30);
const cameraKind = params.get('camera') || 'fake';

const pattern = [
  {where: 'top left', colour: [255, 0, 0]},
  {where: 'top right', colour: [0, 255, 0]},
  {where: 'bottom left', colour: [0, 0, 255]},
  {where: 'bottom right', colour: [255, 255, 255]},
];

// A video track of the pattern, painted again every frame so that the encoder keeps sending.
function patternTrack() {
  const canvas = document.createElement('canvas');
  canvas.width = wantWidth;
  canvas.height = wantHeight;
  const context = canvas.getContext('2d');
  const halfWidth = wantWidth / 2, halfHeight = wantHeight / 2;
  const paint = () => {
    pattern.forEach((quadrant, i) => {
      context.fillStyle = 'rgb(' + quadrant.colour.join(',') + ')';
      context.fillRect((i % 2) * halfWidth, Math.floor(i / 2) * halfHeight, halfWidth, halfHeight);
    });
  };
  paint();
  setInterval(paint, 1000 / wantFps);
  return canvas.captureStream(wantFps).getVideoTracks()[0];
}

function log(text) { console.log('PHONE ' + text); }

const call = {
  pc: null,
  peerId: null,
  sessionId: null,
  pendingCandidates: [],
  remoteDescriptionSet: false,
  localStream: null,
};
let socket = null;
let seenFirstPeers = false;
let framesReceived = 0;
let firstFrameTime = 0;

function send(type, data) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  socket.send(JSON.stringify({type: type, data: data}));
}

async function camera() {
  if (!call.localStream && cameraKind === 'pattern') {
    const microphone = await navigator.mediaDevices.getUserMedia({audio: true});
    call.localStream = new MediaStream([...microphone.getAudioTracks(), patternTrack()]);
  } else if (!call.localStream) {
    call.localStream = await navigator.mediaDevices.getUserMedia({
      audio: true,
      video: {width: {exact: wantWidth}, height: {exact: wantHeight}, frameRate: wantFps},
    });
  }
  return call.localStream;
}

function countFrames(video) {
  const onFrame = (now, metadata) => {
    framesReceived++;
    if (framesReceived === 1) firstFrameTime = performance.now();
    if (framesReceived === 1 || framesReceived % 30 === 0)
      log('frames=' + framesReceived + ' size=' + metadata.width + 'x' + metadata.height);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

function makePeerConnection(peerId, sessionId) {
  endCall();
  const pc = new RTCPeerConnection({iceServers: []});
  call.pc = pc;
  call.peerId = peerId;
  call.sessionId = sessionId;
  call.pendingCandidates = [];
  call.remoteDescriptionSet = false;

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
  pc.oniceconnectionstatechange = () => log('ice=' + pc.iceConnectionState);
  pc.ontrack = (event) => {
    log('track kind=' + event.track.kind);
    if (event.track.kind !== 'video') return;
    const video = document.getElementById('remote');
    video.srcObject = event.streams[0] || new MediaStream([event.track]);
    video.play().catch((error) => log('error play ' + error));
    countFrames(video);
  };
  return pc;
}

async function addCamera(pc) {
  const stream = await camera();
  for (const track of stream.getTracks()) {
    const sender = pc.addTrack(track, stream);
    if (track.kind === 'video') {
      // Keep the picture at the camera's size while the bandwidth estimate ramps up.
      const parameters = sender.getParameters();
      parameters.degradationPreference = 'maintain-resolution';
      sender.setParameters(parameters).catch(() => {});
    }
  }
}

async function flushCandidates() {
  call.remoteDescriptionSet = true;
  for (const candidate of call.pendingCandidates) await addCandidate(candidate);
  call.pendingCandidates = [];
}

async function addCandidate(candidate) {
  const init = {candidate: candidate.candidate};
  if (candidate.sdpMid !== null && candidate.sdpMid !== undefined) init.sdpMid = candidate.sdpMid;
  if (candidate.sdpMLineIndex !== null && candidate.sdpMLineIndex !== undefined)
    init.sdpMLineIndex = candidate.sdpMLineIndex;
  if (init.sdpMid === undefined && init.sdpMLineIndex === undefined) init.sdpMLineIndex = 0;
  try {
    await call.pc.addIceCandidate(init);
  } catch (error) {
    log('error candidate ' + error);
  }
}

async function startCall(peerId) {
  const sessionId = selfId + '-' + peerId;
  const pc = makePeerConnection(peerId, sessionId);
  await addCamera(pc);
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  send('offer', {
    to: peerId,
    from: selfId,
    description: {sdp: pc.localDescription.sdp, type: pc.localDescription.type},
    session_id: sessionId,
    media: 'video',
  });
  log('offer sent to=' + peerId + ' session=' + sessionId);
}

async function answerCall(data) {
  log('offer received from=' + data.from + ' session=' + data.session_id);
  const pc = makePeerConnection(data.from, data.session_id);
  await pc.setRemoteDescription(data.description);
  await addCamera(pc);
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  send('answer', {
    to: data.from,
    from: selfId,
    description: {sdp: pc.localDescription.sdp, type: pc.localDescription.type},
    session_id: data.session_id,
  });
  log('answer sent to=' + data.from + ' session=' + data.session_id);
  await flushCandidates();
}

function endCall() {
  if (call.pc) {
    call.pc.close();
    log('call ended session=' + call.sessionId);
  }
  call.pc = null;
  call.peerId = null;
  call.sessionId = null;
  call.pendingCandidates = [];
  call.remoteDescriptionSet = false;
}

async function onMessage(message) {
  const data = message.data;
  switch (message.type) {
  case 'peers': {
    const ids = data.map((peer) => peer.id);
    log('peers=' + ids.join(','));
    const others = ids.filter((id) => id !== selfId);
    const firstList = !seenFirstPeers;
    seenFirstPeers = true;
    const wantsToCall = mode === 'offer' || (mode === 'auto' && firstList);
    if (wantsToCall && !call.pc && others.length > 0) await startCall(others[0]);
    break;
  }
  case 'offer':
    await answerCall(data);
    break;
  case 'answer':
    if (call.pc && data.session_id === call.sessionId) {
      await call.pc.setRemoteDescription(data.description);
      log('answer received session=' + data.session_id);
      await flushCandidates();
    }
    break;
  case 'candidate':
    if (!call.pc || data.session_id !== call.sessionId) break;
    if (call.remoteDescriptionSet) await addCandidate(data.candidate);
    else call.pendingCandidates.push(data.candidate);
    break;
  case 'bye':
    log('bye received session=' + data.session_id);
    if (data.session_id === call.sessionId) endCall();
    break;
  case 'leave':
    log('leave received id=' + data);
    if (data === call.peerId) endCall();
    break;
  }
}

function connect() {
  if (!serverUrl) {
    log('error no server parameter');
    return;
  }
  socket = new WebSocket(serverUrl);
  // Messages are handled one after another, as the app's event loop does.
  let queue = Promise.resolve();
  socket.onopen = () => {
    log('connected id=' + selfId);
    send('new', {name: clientName, id: selfId, user_agent: navigator.userAgent});
  };
  socket.onmessage = (event) => {
    queue = queue.then(() => onMessage(JSON.parse(event.data)))
                 .catch((error) => log('error ' + error));
  };
  socket.onclose = (event) => log('socket closed code=' + event.code);
  socket.onerror = () => log('error socket');
}

window.phone = {
  // Hangs up the current call with "bye", as the app's hang-up button does.
  bye() {
    if (!call.sessionId) return false;
    send('bye', {session_id: call.sessionId, from: selfId});
    log('bye sent session=' + call.sessionId);
    endCall();
    return true;
  },
  // Leaves the server; the server tells the others with "leave".
  close() {
    endCall();
    if (socket) socket.close();
  },
  pattern: pattern,
  state() {
    return {id: selfId, inCall: !!call.pc, sessionId: call.sessionId, frames: framesReceived};
  },
};

connect();
