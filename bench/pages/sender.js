// Benchmark sender: draws a 1280x720 (or `size`) canvas at 30 fps carrying its clock as a time code
// (time_code.js), and streams it over WebRTC to every other client of the signaling server:
// it offers a call to each ("offer" with media "video", as the phone does when the PC waits), and
// answers the offer of a client that calls it (the PC inviting a phone that was there first).
//
// Query parameters:
//   server   wss URL of the signaling socket (required)
//   id       own client id (default 100001)
//   codec    vp8 (default) or h264: the only video codec offered
//   offerTo  comma-separated ids: offer only to these and wait for the others' offers
//            (default: offer to every client)
//   browser  <peer id>:<own id>: a second client of the page, with its own id, streams to that peer
//            (and offers to it); the first one leaves it alone. The server lets each client be in one
//            call, so this is how one page streams its one canvas to two receivers at once.
//   fps      frames drawn per second (default 30)
//   size     the canvas: 1280x720 (default) or another <width>x<height>, e.g. 1920x1080
//   still    draw one frame for this time (ms since the epoch) and nothing else: for a screenshot
//   trace    1: log the encoder's size, target, the bandwidth estimate and the reason it sends less
//            at every poll ("SENDER trace peer=<id> at=<ms> ..."), to see how a call starts
//   audio    the phone sends sound too, as a phone app does: "after" (the picture's track is added
//            first) or "before" (the sound's first); the default, none, sends the picture only.
//            The sound is the fake microphone (--use-fake-device-for-media-stream), or a tone made
//            by WebAudio when the browser has no microphone.
//   link     peer:OURPORT:THEIRPORT,... the call with each peer crosses that impairment relay
//            (tests/support/phone/impaired_link.js); "*" stands for every peer not listed
//
// Console lines start with "SENDER ". Besides progress, "SENDER size peer=<id> <w>x<h> at=<ms>"
// each time the encoder's frame size towards a peer changes (polled every 100 ms).
'use strict';

const params = new URLSearchParams(location.search);
const serverUrl = params.get('server');
const selfId = params.get('id') || '100001';
const codec = (params.get('codec') || 'vp8').toLowerCase();
const fps = Number(params.get('fps') || 30);
const offerTo = params.has('offerTo') ? params.get('offerTo').split(',').filter((id) => id) : null;
const audioOrder = params.get('audio') || 'none';
const trace = params.get('trace') === '1';
const links = new Map(); // peer id (or "*") -> [our port, their port]
for (const entry of (params.get('link') || '').split(',').filter((text) => text)) {
  const [peer, ours, theirs] = entry.split(':');
  links.set(peer, [Number(ours), Number(theirs)]);
}
// Routes a new call through its relay, if it has one (before any candidate is gathered).
function routeThroughLink(entry, peerId) {
  const ports = links.get(peerId) || links.get('*');
  if (!ports) return;
  entry.link = new window.ImpairedLink(ports[0], ports[1]);
  entry.link.route(entry.pc);
}

function log(text) { console.log('SENDER ' + text); }

const canvas = document.getElementById('frame');
const [canvasWidth, canvasHeight] = (params.get('size') || '1280x720').split('x').map(Number);
if (canvasWidth > 0 && canvasHeight > 0) {
  canvas.width = canvasWidth;
  canvas.height = canvasHeight;
}
const ctx = canvas.getContext('2d');
const stream = canvas.captureStream(0); // a frame exactly when requestFrame() is called
const track = stream.getVideoTracks()[0];

// The bottom half moves like a camera picture would, so the encoder has real work to do.
function drawScene(ms) {
  const w = canvas.width;
  const h = canvas.height;
  const top = h / 2;
  const phase = (ms % 8000) / 8000;
  const gradient = ctx.createLinearGradient(0, top, w, h);
  gradient.addColorStop(0, 'hsl(' + Math.round(phase * 360) + ',70%,45%)');
  gradient.addColorStop(1, 'hsl(' + Math.round(phase * 360 + 180) + ',70%,45%)');
  ctx.fillStyle = gradient;
  ctx.fillRect(0, top, w, h - top);
  for (let i = 0; i < 6; i++) {
    const angle = phase * 2 * Math.PI * (i % 2 ? 1 : -1) + i;
    const x = w / 2 + Math.cos(angle) * (w / 3);
    const y = top + (h - top) / 2 + Math.sin(angle * 1.3) * ((h - top) / 3);
    ctx.beginPath();
    ctx.fillStyle = 'hsl(' + (i * 60) + ',80%,60%)';
    ctx.arc(x, y, 30 + 10 * i, 0, 2 * Math.PI);
    ctx.fill();
  }
  ctx.fillStyle = '#ffffff';
  ctx.font = '48px monospace';
  ctx.fillText(new Date(ms).toISOString(), 40, h - 40);
}

let framesDrawn = 0;
let nextFrameAt = performance.now();
const still = params.get('still');
function drawFrame() {
  const ms = Date.now();
  TimeCode.draw(ctx, canvas.width, canvas.height, ms);
  drawScene(ms);
  track.requestFrame();
  framesDrawn++;
  // Keep to the frame grid; a timer that fires late skips the missed frames rather than bursting.
  nextFrameAt += 1000 / fps;
  const now = performance.now();
  if (nextFrameAt < now) nextFrameAt = now;
  setTimeout(drawFrame, nextFrameAt - now);
}
if (still !== null) {
  TimeCode.draw(ctx, canvas.width, canvas.height, Number(still));
  drawScene(Number(still));
} else {
  drawFrame();
}

// The sound track, when asked for: the fake microphone, else a 440 Hz tone.
async function openSound() {
  if (audioOrder === 'none') return null;
  try {
    const microphone = await navigator.mediaDevices.getUserMedia({audio: true, video: false});
    log('sound from the microphone');
    stream.addTrack(microphone.getAudioTracks()[0]);
    return microphone.getAudioTracks()[0];
  } catch (error) {
    const context = new AudioContext();
    const oscillator = context.createOscillator();
    const destination = context.createMediaStreamDestination();
    oscillator.frequency.value = 440;
    oscillator.connect(destination);
    oscillator.start();
    log('sound from a tone (' + error + ')');
    stream.addTrack(destination.stream.getAudioTracks()[0]);
    return destination.stream.getAudioTracks()[0];
  }
}
const soundReady = openSound();

// Adds the page's tracks to a connection in the order asked for.
async function addTracks(connection) {
  const sound = await soundReady;
  const tracks = sound === null ? [track] : audioOrder === 'before' ? [sound, track] : [track, sound];
  for (const each of tracks) connection.addTrack(each, stream);
}

const {SignalingClient, PeerCall} = window.MirrorSignaling;
const calls = new Map(); // peer id -> PeerCall

function preferCodec(transceiver) {
  const wanted = codec === 'h264' ? 'video/h264' : 'video/vp8';
  const codecs = RTCRtpSender.getCapabilities('video').codecs.filter((c) => c.mimeType.toLowerCase() === wanted);
  if (codecs.length === 0) {
    log('error codec ' + wanted + ' not available');
    return;
  }
  transceiver.setCodecPreferences(codecs);
}

function callOf(sessionId) {
  for (const entry of calls.values())
    if (entry.sessionId === sessionId) return entry;
  return null;
}

function endCall(entry) {
  if (!entry) return;
  entry.close(false);
  calls.delete(entry.peerId);
  log('call ended peer=' + entry.peerId);
}

// One registered client of the page: it calls the peers that offersTo accepts and answers the
// offers of those that serves accepts. The server lets a client be in one call only, so a page
// that streams to two receivers at once registers twice.
function startClient(clientId, serves, offersTo) {
  const client = new SignalingClient({url: serverUrl, id: clientId, name: 'bench-sender', userAgent: navigator.userAgent, log: log});

  async function call(peerId) {
    const entry = new PeerCall(client, peerId, client.sessionIdFor(peerId), {iceServers: []});
    calls.set(peerId, entry);
    routeThroughLink(entry, peerId);
    const pc = entry.pc;
    pc.oniceconnectionstatechange = () => log('ice peer=' + peerId + ' state=' + pc.iceConnectionState);
    await addTracks(pc);
    preferCodec(pc.getTransceivers().find((t) => t.sender.track === track));
    await entry.offer('video');
    log('offer sent to=' + peerId);
  }

  client.onPeers = async (peers) => {
    for (const peer of peers)
      if (serves(peer.id) && offersTo(peer.id) && !calls.has(peer.id)) await call(peer.id);
  };
  client.onOffer = async (data) => {
    if (!serves(data.from)) return;
    endCall(calls.get(data.from));
    const entry = new PeerCall(client, data.from, data.session_id, {iceServers: []});
    calls.set(data.from, entry);
    routeThroughLink(entry, data.from);
    const pc = entry.pc;
    pc.oniceconnectionstatechange = () => log('ice peer=' + data.from + ' state=' + pc.iceConnectionState);
    await entry.acceptOffer(data.description, async (connection) => {
      await addTracks(connection);
      const video = connection.getTransceivers().find((t) => t.sender.track === track);
      if (video) preferCodec(video);
    });
    log('answer sent to=' + data.from);
  };
  client.onAnswer = async (data) => {
    const entry = callOf(data.session_id);
    if (!entry) return;
    await entry.acceptAnswer(data.description);
    log('answer received session=' + data.session_id);
  };
  client.onCandidate = async (data) => {
    const entry = callOf(data.session_id);
    const candidate = entry && entry.link ? entry.link.incoming(data.candidate) : data.candidate;
    if (entry && candidate) await entry.addRemoteCandidate(candidate);
  };
  client.onBye = (data) => endCall(callOf(data.session_id));
  client.onLeave = (id) => {
    if (serves(id)) endCall(calls.get(id));
  };
  return client;
}

// "browser=<peer>:<own id>": that peer is served by a second client of the page, with that id.
const [browserPeer, browserClientId] = (params.get('browser') || ':').split(':');
function startClients() {
  const ownIds = [selfId, browserClientId];
  const main = startClient(
      selfId, (id) => !ownIds.includes(id) && id !== browserPeer,
      (id) => offerTo === null || offerTo.includes(id));
  // The second registers once the first has: a PC that invites the first phone in its list then
  // finds the first.
  if (browserPeer && browserClientId) {
    const onPeers = main.onPeers;
    let second = null;
    main.onPeers = async (peers) => {
      if (!second) {
        second = startClient(browserClientId, (id) => id === browserPeer, () => true);
        second.start();
      }
      await onPeers(peers);
    };
  }
  main.start();
}

// What the sender's side of each call looks like: the encoder's size, rate and target, and how long
// packets waited in the pacer (a queue there shows up as receive latency on that call).
const lastStats = new Map();
async function logSendStats() {
  for (const [peerId, entry] of calls) {
    const report = await entry.pc.getStats();
    report.forEach((stat) => {
      if (stat.type !== 'outbound-rtp' || stat.kind !== 'video') return;
      const last = lastStats.get(peerId) || {packetsSent: 0, totalPacketSendDelay: 0};
      const packets = stat.packetsSent - last.packetsSent;
      const delayMs = packets > 0 ? ((stat.totalPacketSendDelay - last.totalPacketSendDelay) / packets) * 1000 : 0;
      lastStats.set(peerId, stat);
      log('stats peer=' + peerId + ' size=' + stat.frameWidth + 'x' + stat.frameHeight + ' fps=' +
          (stat.framesPerSecond || 0) + ' target_kbps=' + Math.round((stat.targetBitrate || 0) / 1000) +
          ' pacer_ms=' + delayMs.toFixed(1) + ' limited_by=' + stat.qualityLimitationReason);
    });
  }
}

function logTrace(peerId, report) {
  let available = 0;
  report.forEach((stat) => {
    if (stat.type === 'candidate-pair' && stat.nominated && stat.availableOutgoingBitrate)
      available = stat.availableOutgoingBitrate;
  });
  report.forEach((stat) => {
    if (stat.type !== 'outbound-rtp') return;
    log('trace peer=' + peerId + ' at=' + Date.now() + ' kind=' + stat.kind + ' size=' + (stat.frameWidth || 0) +
        'x' + (stat.frameHeight || 0) + ' target_kbps=' + Math.round((stat.targetBitrate || 0) / 1000) +
        ' available_kbps=' + Math.round(available / 1000) + ' sent_bytes=' + stat.bytesSent +
        ' limited_by=' + stat.qualityLimitationReason);
  });
}

// The encoder's frame size towards each peer, logged when it changes: when full size was reached.
// window.sendLimits keeps, per peer, why the encoder last sent less than it was given and for how
// long each reason held it back (seconds): a low bandwidth estimate, or a machine too slow to encode.
const lastSize = new Map();
window.sendLimits = {};
async function logSizeChanges() {
  for (const [peerId, entry] of calls) {
    const report = await entry.pc.getStats();
    if (trace) logTrace(peerId, report);
    report.forEach((stat) => {
      if (stat.type !== 'outbound-rtp' || stat.kind !== 'video' || !stat.frameWidth) return;
      window.sendLimits[peerId] = {
        size: stat.frameWidth + 'x' + stat.frameHeight,
        reason: stat.qualityLimitationReason,
        seconds: stat.qualityLimitationDurations || {},
      };
      const size = stat.frameWidth + 'x' + stat.frameHeight;
      if (lastSize.get(peerId) === size) return;
      lastSize.set(peerId, size);
      log('size peer=' + peerId + ' ' + size + ' at=' + Date.now());
    });
  }
}

if (still === null) {
  setInterval(() => log('frames drawn=' + framesDrawn + ' at=' + Date.now()), 2000);
  setInterval(() => logSizeChanges().catch((error) => log('error stats ' + error)), 100);
  setInterval(() => logSendStats().catch((error) => log('error stats ' + error)), 5000);
  // The sound is ready before the page registers: a PC that waits for its call invites a client
  // that has not called within a few seconds.
  if (serverUrl) soundReady.then(startClients);
  else log('error no server parameter');
}
