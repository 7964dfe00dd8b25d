// The phone page: a phone browser as the mirror's camera. It registers with the signaling server it
// was loaded from (same origin, so one certificate acceptance covers page and socket), then calls the
// PC it finds there or answers the PC's call, whichever comes first, and sends the camera picture.
// When the PC ends the call itself (its display time is over), the page waits for its user to tap
// "もう一度映す": a phone left on its stand must not take the mirror from the next person.
// Progress goes to the console as lines starting with "PHONE ".
'use strict';

(function () {
  const {SignalingClient, PeerCall, randomClientId} = window.MirrorSignaling;

  const STATES = {
    connecting: {text: '接続中', className: 'connecting'},
    sending: {text: '映像を送信中', className: 'sending'},
    disconnected: {text: '切断されました', className: 'disconnected'},
  };
  // A PC that registers after this page invites it; if it has not within this time, it is called.
  const LATE_PC_CALL_DELAY_MS = 4000;
  // Only the PC's own client, which the server marks "pc": true, is called or answered: anyone on the same
  // network may register, under any id.
  let pcIds = new Set();
  // The pairing secret that the PC's QR code puts after "#": the browser never sends it in a request. It
  // marks this page as the one that scanned the code.
  const pairingSecret = decodeURIComponent(location.hash.replace(/^#/, ''));

  const statusView = document.getElementById('status');
  const detailView = document.getElementById('detail');
  const preview = document.getElementById('preview');
  const switchButton = document.getElementById('switch-camera');
  const resolutionSelect = document.getElementById('resolution');
  const againButton = document.getElementById('again');

  function log(text) { console.log('PHONE ' + text); }

  function show(state, detail) {
    statusView.textContent = STATES[state].text;
    statusView.className = STATES[state].className;
    detailView.textContent = detail || '';
    log('state=' + STATES[state].text);
  }

  const choice = {
    facing: readChoice('facing', ['environment', 'user'], 'environment'),
    height: Number(readChoice('height', ['720', '1080'], '720')),
  };
  resolutionSelect.value = String(choice.height);

  function readChoice(key, allowed, fallback) {
    try {
      const value = localStorage.getItem('mirror.' + key);
      return allowed.includes(value) ? value : fallback;
    } catch (error) {
      return fallback;
    }
  }
  function keepChoice(key, value) {
    try {
      localStorage.setItem('mirror.' + key, String(value));
    } catch (error) { /* private mode: the choice lasts for this visit */ }
  }

  let camera = null; // the MediaStream being sent
  let call = null;   // the PeerCall with the PC
  let iceServers = [];
  let seenPeersSinceOpen = false;
  let away = false;  // hidden or closed: no camera, no socket
  let lastPeers = []; // the latest peer list
  let latePcTimers = new Map(); // PC id -> timer of its time to invite this page
  let endedByPc = false; // the PC ended the call: nothing until the user taps or comes back

  async function openCamera() {
    if (camera) return camera;
    const width = Math.round((choice.height * 16) / 9);
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: false, // the mirror shows the picture only; no microphone prompt
      video: {
        facingMode: {ideal: choice.facing},
        width: {ideal: width},
        height: {ideal: choice.height},
        frameRate: {ideal: 30},
      },
    });
    if (away) { // the page was hidden while the user was asked
      stream.getTracks().forEach((track) => track.stop());
      throw new Error('page hidden');
    }
    camera = stream;
    // Ended while the page shows (the phone took the camera for a moment): taken back at once.
    stream.getVideoTracks()[0].addEventListener('ended', () => {
      if (camera === stream && document.visibilityState === 'visible')
        cameraBack().catch((error) => log('error camera ' + error));
    });
    preview.srcObject = stream;
    preview.classList.toggle('front', choice.facing === 'user');
    preview.play().catch(() => {});
    const settings = stream.getVideoTracks()[0].getSettings();
    log('camera ' + settings.width + 'x' + settings.height + ' facing=' + choice.facing);
    return stream;
  }

  function closeCamera() {
    if (camera) camera.getTracks().forEach((track) => track.stop());
    camera = null;
    preview.srcObject = null;
  }

  // A new camera (other side or size) replaces the picture of a running call without a new offer.
  async function reopenCamera() {
    closeCamera();
    const stream = await openCamera();
    if (!call) return;
    const track = stream.getVideoTracks()[0];
    const sender = call.pc.getSenders().find((s) => s.track === null || (s.track && s.track.kind === 'video'));
    if (sender) await sender.replaceTrack(track);
  }

  async function addCamera(pc) {
    const stream = await openCamera();
    for (const track of stream.getTracks()) {
      const sender = pc.addTrack(track, stream);
      // Keep the picture at the camera's size while the bandwidth estimate ramps up.
      try {
        const parameters = sender.getParameters();
        parameters.degradationPreference = 'maintain-resolution';
        await sender.setParameters(parameters);
      } catch (error) { /* not every browser lets this be set */ }
    }
  }

  function newCall(peerId, sessionId) {
    endCall(false);
    const current = new PeerCall(client, peerId, sessionId, {iceServers: iceServers});
    call = current;
    current.pc.onconnectionstatechange = () => {
      const state = current.pc.connectionState;
      log('connection=' + state);
      if (call !== current) return;
      if (state === 'connected') show('sending');
      else if (state === 'failed') {
        endCall(true);
        show('disconnected', 'PCとの映像がとぎれました');
      }
    };
    show('connecting', 'PCとつないでいます');
    return current;
  }

  function endCall(sayBye) {
    if (!call) return;
    const ended = call;
    call = null;
    ended.close(sayBye);
    log((sayBye ? 'bye sent' : 'call ended') + ' session=' + ended.sessionId);
  }

  async function callPc(peerId) {
    const current = newCall(peerId, client.sessionIdFor(peerId));
    await addCamera(current.pc);
    await current.offer('video');
    if (call === current) log('offer sent to=' + peerId + ' session=' + current.sessionId);
  }

  async function answerPc(data) {
    if (typeof data.from !== 'string' || typeof data.session_id !== 'string' || !data.description) return;
    // Nobody else's offer, and none at all while a call runs: it would take the camera or drop the call.
    if (!pcIds.has(data.from) || (call && call.pc.connectionState === 'connected')) {
      log('offer refused from=' + data.from);
      return;
    }
    log('offer received from=' + data.from + ' session=' + data.session_id);
    const current = newCall(data.from, data.session_id);
    await current.acceptOffer(data.description, addCamera);
    if (call === current) log('answer sent to=' + data.from + ' session=' + data.session_id);
  }

  async function fetchIceServers(id) {
    try {
      const reply = await fetch('/api/turn?service=turn&username=' + encodeURIComponent(id), {cache: 'no-store'});
      const body = await reply.json();
      if (Array.isArray(body.uris) && body.uris.length > 0 && body.username && body.password)
        iceServers = [{urls: body.uris, username: body.username, credential: body.password}];
    } catch (error) { /* host candidates suffice on the LAN */ }
  }

  const client = new SignalingClient({
    url: 'wss://' + location.host + '/ws',
    // Where the socket does not open (iOS with this server's own certificate), the same messages
    // go over HTTPS; "?transport=https" in the page's address uses HTTPS from the start.
    httpsUrl: 'https://' + location.host + '/signal',
    transport: new URLSearchParams(location.search).get('transport') === 'https' ? 'https' : 'auto',
    id: () => randomClientId('b'),
    name: 'ブラウザ',
    userAgent: 'browser ' + navigator.userAgent,
    pairing: pairingSecret,
    reconnect: {firstDelayMs: 1000, maxDelayMs: 8000},
    log: log,
  });

  client.onOpen = (id) => {
    seenPeersSinceOpen = false;
    lastPeers = [];
    forgetLatePcs();
    show('connecting', 'PCを待っています');
  };
  client.onClose = () => {
    endCall(false);
    if (!away) show('disconnected', '再接続しています…');
  };
  function listedPc(peers, id) {
    return peers.find((peer) => peer && peer.pc === true && (id === undefined || peer.id === id));
  }
  function mayCall() { return !call && !away && !endedByPc && client.connected; }
  function forgetLatePcs() {
    latePcTimers.forEach((timer) => clearTimeout(timer));
    latePcTimers = new Map();
  }

  // Right after joining, a PC already there is called. A PC that comes later invites this page
  // itself (both calling at once would cross); it is called only if it has not within a few seconds.
  client.onPeers = async (peers) => {
    if (!Array.isArray(peers)) return;
    const firstList = !seenPeersSinceOpen;
    seenPeersSinceOpen = true;
    // The server hands relay credentials only to registered clients: asked once registered.
    if (firstList) await fetchIceServers(client.id);
    pcIds = new Set(peers.filter((peer) => peer && peer.pc === true).map((peer) => peer.id));
    const earlier = lastPeers;
    lastPeers = peers;
    log('peers=' + peers.map((peer) => peer.id).join(','));
    if (firstList) {
      const pc = listedPc(peers);
      if (pc && mayCall()) await callPc(pc.id);
      return;
    }
    for (const peer of peers) {
      if (!listedPc([peer]) || listedPc(earlier, peer.id) || latePcTimers.has(peer.id)) continue;
      latePcTimers.set(peer.id, setTimeout(() => {
        if (listedPc(lastPeers, peer.id) && mayCall()) {
          log('calling late pc=' + peer.id);
          callPc(peer.id).catch((error) => log('error call ' + error));
        }
      }, LATE_PC_CALL_DELAY_MS));
    }
  };
  client.onOffer = (data) => {
    if (away) return undefined;
    if (endedByPc) { // turned down: the PC goes on to the next person
      log('offer refused session=' + data.session_id);
      if (typeof data.session_id === 'string' && pcIds.has(data.from)) client.sendBye(data.session_id);
      return undefined;
    }
    return answerPc(data);
  };
  client.onAnswer = async (data) => {
    if (call && data.session_id === call.sessionId) {
      await call.acceptAnswer(data.description);
      log('answer received session=' + data.session_id);
    }
  };
  client.onCandidate = async (data) => {
    if (call && data.session_id === call.sessionId) await call.addRemoteCandidate(data.candidate);
  };
  client.onBye = (data) => {
    if (!call || data.session_id !== call.sessionId) return;
    log('bye received session=' + data.session_id);
    endCall(false);
    endedByPc = true;
    againButton.hidden = false;
    show('disconnected', 'PCが通話を終えました');
  };
  client.onLeave = (id) => {
    if (!call || id !== call.peerId) return;
    log('leave received id=' + id);
    endCall(false);
    show('disconnected', 'PCが接続を終えました');
  };

  // The screen stays on while the page shows; the lock ends by itself when the page is hidden.
  let wakeLock = null;
  async function keepScreenOn() {
    if (!('wakeLock' in navigator) || wakeLock || document.visibilityState !== 'visible') return;
    try {
      wakeLock = await navigator.wakeLock.request('screen');
      wakeLock.addEventListener('release', () => { wakeLock = null; });
    } catch (error) { /* refused (battery saver, no user gesture yet): retried on the next tap */ }
  }

  // A phone mutes or ends the camera of a hidden page (a locked screen, another app in front).
  // Shown again, the page takes the camera anew and puts it into the running call (replaceTrack):
  // the call goes on, and a new call or a reload would make some phones ask for the camera again.
  async function cameraBack() {
    const track = camera && camera.getVideoTracks()[0];
    if (!track || (track.readyState === 'live' && !track.muted)) return;
    log('camera ' + (track.readyState === 'ended' ? 'ended' : 'muted') + ', opened again');
    await reopenCamera();
    if (call) log('camera replaced session=' + call.sessionId);
  }

  // Closed (or left for another page): say goodbye to the PC, leave the server and free the camera.
  function goAway(reason) {
    if (away) return;
    away = true;
    log('page ' + reason);
    endCall(true);
    forgetLatePcs();
    client.stop();
    closeCamera();
    show('disconnected');
  }

  async function comeBack() {
    if (!away) return;
    away = false;
    await begin();
  }

  // The user wants the mirror again: the PC the page last saw is called.
  function callAgain() {
    endedByPc = false;
    againButton.hidden = true;
    log('again tapped');
    const pc = listedPc(lastPeers);
    if (pc && mayCall()) callPc(pc.id).catch((error) => log('error call ' + error));
    else show('connecting', 'PCを待っています');
  }

  async function begin() {
    endedByPc = false;
    againButton.hidden = true;
    show('connecting');
    keepScreenOn();
    try {
      await openCamera();
    } catch (error) {
      log('error camera ' + error);
      if (!away) show('disconnected', 'カメラを使えません。ブラウザの設定でカメラを許可して下さい');
      return;
    }
    if (!away) client.start();
  }

  // Hidden, the page keeps its call: the PC shows its last picture as stalled until it comes back.
  document.addEventListener('visibilitychange', () => {
    log('page ' + document.visibilityState);
    if (document.visibilityState !== 'visible') return;
    keepScreenOn(); // the lock ended when the page was hidden
    if (away) comeBack();
    else cameraBack().catch((error) => log('error camera ' + error));
  });
  window.addEventListener('pagehide', () => goAway('closed'));
  window.addEventListener('pageshow', (event) => { if (event.persisted) comeBack(); });
  document.addEventListener('click', keepScreenOn);
  againButton.addEventListener('click', callAgain);

  switchButton.addEventListener('click', () => {
    choice.facing = choice.facing === 'environment' ? 'user' : 'environment';
    keepChoice('facing', choice.facing);
    reopenCamera().catch((error) => log('error camera ' + error));
  });
  resolutionSelect.addEventListener('change', () => {
    choice.height = Number(resolutionSelect.value) === 1080 ? 1080 : 720;
    keepChoice('height', choice.height);
    reopenCamera().catch((error) => log('error camera ' + error));
  });

  begin();
})();
