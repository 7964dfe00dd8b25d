// A browser phone for tests and demos. It speaks the mirror's signaling protocol the way the
// smartphone app does, through the phone page's signaling module (server/phone/signaling_client.js):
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
//   turn, turnUser, turnPassword   a TURN server for the calls (default none)
//   relay    1: use relayed candidates only (iceTransportPolicy "relay")
//   channel  1: each call this page offers opens a data channel "phone" (logged when open, closed)
//   camera   fake    (default) the browser's fake camera
//            pattern a canvas of known content instead: four quadrants, red top left, green top
//                    right, blue bottom left, white bottom right
//   codecs   video codecs the page may send, e.g. H264 (setCodecPreferences; default: all)
//   mdns     1: every host candidate except 127.0.0.1 goes out under a ".local" name, as a
//            browser without camera permission sends them
//   link     APP,PHONE: the ports of an impairment relay that every packet of the calls crosses
//            (impaired_link.js)
//
// Console lines (read by tests) all start with "PHONE ". window.phone offers bye(), close() and
// state() for a test driving the page.
'use strict';

const {SignalingClient, PeerCall} = window.MirrorSignaling;

const params = new URLSearchParams(location.search);
const serverUrl = params.get('server');
const selfId = params.get('id') || String(Math.floor(100000 + Math.random() * 900000));
const clientName = params.get('name') || 'phone';
const mode = params.get('mode') || 'auto';
const wantWidth = Number(params.get('width') || 640);
const wantHeight = Number(params.get('height') || 480);
const wantFps = Number(params.get('fps') || 30);
const iceServers = params.get('turn') ?
    [{urls: params.get('turn'), username: params.get('turnUser'), credential: params.get('turnPassword')}] : [];
const iceTransportPolicy = params.get('relay') === '1' ? 'relay' : 'all';
const cameraKind = params.get('camera') || 'fake';
const opensChannel = params.get('channel') === '1';
const codecNames = params.get('codecs') ? params.get('codecs').toUpperCase().split(',') : null;
const hideAddresses = params.get('mdns') === '1';
const linkPorts = params.get('link') ? params.get('link').split(',').map(Number) : null;
let patternWidth = wantWidth;
let patternHeight = wantHeight;

const pattern = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]]; // TL, TR, BL, BR

// A video track of the pattern, painted again every frame so that the encoder keeps sending.
function patternTrack() {
  const canvas = document.createElement('canvas');
  canvas.width = wantWidth;
  canvas.height = wantHeight;
  const context = canvas.getContext('2d');
  const paint = () => {
    // window.phone.turn() changes the size: the picture turns as a phone held the other way.
    if (canvas.width !== patternWidth || canvas.height !== patternHeight) {
      canvas.width = patternWidth;
      canvas.height = patternHeight;
    }
    const w = canvas.width;
    const h = canvas.height;
    pattern.forEach((colour, i) => {
      context.fillStyle = 'rgb(' + colour.join(',') + ')';
      context.fillRect((i % 2) * w / 2, Math.floor(i / 2) * h / 2, w / 2, h / 2);
    });
  };
  paint();
  setInterval(paint, 1000 / wantFps);
  return canvas.captureStream(wantFps).getVideoTracks()[0];
}

function log(text) { console.log('PHONE ' + text); }

let call = null;
let localStream = null;
let seenFirstPeers = false;
let framesReceived = 0;

const client = new SignalingClient({
  url: serverUrl,
  id: selfId,
  name: clientName,
  userAgent: navigator.userAgent,
  log: log,
});

async function camera() {
  if (!localStream && cameraKind === 'pattern') {
    const microphone = await navigator.mediaDevices.getUserMedia({audio: true});
    localStream = new MediaStream([...microphone.getAudioTracks(), patternTrack()]);
  } else if (!localStream) {
    localStream = await navigator.mediaDevices.getUserMedia({
      audio: true,
      video: {width: {exact: wantWidth}, height: {exact: wantHeight}, frameRate: wantFps},
    });
  }
  return localStream;
}

function countFrames(video) {
  const onFrame = (now, metadata) => {
    framesReceived++;
    if (framesReceived === 1 || framesReceived % 30 === 0)
      log('frames=' + framesReceived + ' size=' + metadata.width + 'x' + metadata.height);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

function newCall(peerId, sessionId) {
  endCall();
  call = new PeerCall(client, peerId, sessionId, {iceServers: iceServers, iceTransportPolicy: iceTransportPolicy});
  const pc = call.pc;
  if (linkPorts) {
    call.link = new window.ImpairedLink(linkPorts[0], linkPorts[1]);
    call.link.route(pc);
  }
  pc.oniceconnectionstatechange = () => log('ice=' + pc.iceConnectionState);
  pc.ontrack = (event) => {
    log('track kind=' + event.track.kind);
    if (event.track.kind !== 'video') return;
    const video = document.getElementById('remote');
    video.srcObject = event.streams[0] || new MediaStream([event.track]);
    video.play().catch((error) => log('error play ' + error));
    countFrames(video);
  };
  return call;
}

// Limits the codecs of the transceiver that sends the picture, as a phone that encodes only those.
function limitCodecs(pc, sender) {
  if (!codecNames) return;
  const transceiver = pc.getTransceivers().find((t) => t.sender === sender);
  const codecs = RTCRtpSender.getCapabilities('video').codecs.filter((codec) => {
    const name = codec.mimeType.split('/')[1].toUpperCase();
    return codecNames.includes(name) || name === 'RTX';
  });
  transceiver.setCodecPreferences(codecs);
  log('codecs ' + codecNames.join(','));
}

async function addCamera(pc) {
  const stream = await camera();
  for (const track of stream.getTracks()) {
    const sender = pc.addTrack(track, stream);
    if (track.kind === 'video') {
      limitCodecs(pc, sender);
      // Keep the picture at the camera's size while the bandwidth estimate ramps up.
      const parameters = sender.getParameters();
      parameters.degradationPreference = 'maintain-resolution';
      sender.setParameters(parameters).catch(() => {});
    }
  }
}

async function startCall(peerId) {
  const current = newCall(peerId, client.sessionIdFor(peerId));
  if (opensChannel) {
    const channel = current.pc.createDataChannel('phone');
    channel.onopen = () => log('channel open');
    channel.onclose = () => log('channel closed');
  }
  await addCamera(current.pc);
  await current.offer('video');
  log('offer sent to=' + peerId + ' session=' + current.sessionId);
}

async function answerCall(data) {
  log('offer received from=' + data.from + ' session=' + data.session_id);
  const current = newCall(data.from, data.session_id);
  await current.acceptOffer(data.description, addCamera);
  log('answer sent to=' + data.from + ' session=' + data.session_id);
}

function endCall() {
  if (!call) return;
  call.close(false);
  log('call ended session=' + call.sessionId);
  call = null;
}

// A random ".local" name instead of the address of each host candidate but the loopback one.
if (hideAddresses) {
  const sendCandidate = client.sendCandidate.bind(client);
  client.sendCandidate = (to, sessionId, candidate) => {
    const fields = candidate.candidate.split(' ');
    if (fields.length > 7 && fields[7] === 'host' && fields[4] !== '127.0.0.1') {
      const bytes = crypto.getRandomValues(new Uint8Array(16));
      fields[4] = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('') + '.local';
      log('candidate hidden as ' + fields[4]);
    }
    return sendCandidate(to, sessionId, {
      sdpMLineIndex: candidate.sdpMLineIndex, sdpMid: candidate.sdpMid, candidate: fields.join(' '),
    });
  };
}

client.onPeers = async (peers) => {
  const ids = peers.map((peer) => peer.id);
  log('peers=' + ids.join(','));
  const others = ids.filter((id) => id !== selfId);
  const firstList = !seenFirstPeers;
  seenFirstPeers = true;
  const wantsToCall = mode === 'offer' || (mode === 'auto' && firstList);
  if (wantsToCall && !call && others.length > 0) await startCall(others[0]);
};
client.onOffer = answerCall;
client.onAnswer = async (data) => {
  if (call && data.session_id === call.sessionId) {
    await call.acceptAnswer(data.description);
    log('answer received session=' + data.session_id);
  }
};
client.onCandidate = async (data) => {
  if (!call || data.session_id !== call.sessionId) return;
  const candidate = call.link ? call.link.incoming(data.candidate) : data.candidate;
  if (candidate) await call.addRemoteCandidate(candidate);
};
client.onBye = (data) => {
  log('bye received session=' + data.session_id);
  if (call && data.session_id === call.sessionId) endCall();
};
client.onLeave = (id) => {
  log('leave received id=' + id);
  if (call && id === call.peerId) endCall();
};

window.phone = {
  // Hangs up the current call with "bye", as the app's hang-up button does.
  bye() {
    if (!call) return false;
    const sessionId = call.sessionId;
    call.close(true);
    call = null;
    log('bye sent session=' + sessionId);
    return true;
  },
  // Leaves the server; the server tells the others with "leave".
  close() {
    endCall();
    client.stop();
  },
  // Turns the pattern camera: its picture becomes width x height from the next frame on.
  turn(width, height) {
    patternWidth = width;
    patternHeight = height;
    return true;
  },
  state() {
    return {id: selfId, inCall: !!call, sessionId: call ? call.sessionId : null, frames: framesReceived};
  },
  // The MIME type of the codec the picture is sent in ("video/H264"), or null before it is sent.
  async sentVideoCodec() {
    if (!call || !call.pc) return null;
    const stats = await call.pc.getStats();
    for (const report of stats.values())
      if (report.type === 'outbound-rtp' && report.kind === 'video' && report.codecId)
        return stats.get(report.codecId).mimeType;
    return null;
  },
  // The candidate types ("host", "srflx", "relay") of the selected pair, or null without one.
  async selectedPair() {
    if (!call || !call.pc) return null;
    const stats = await call.pc.getStats();
    for (const report of stats.values()) {
      if (report.type !== 'transport' || !report.selectedCandidatePairId) continue;
      const pair = stats.get(report.selectedCandidatePairId);
      return {local: stats.get(pair.localCandidateId).candidateType,
              remote: stats.get(pair.remoteCandidateId).candidateType};
    }
    return null;
  },
};

if (serverUrl) client.start();
else log('error no server parameter');
