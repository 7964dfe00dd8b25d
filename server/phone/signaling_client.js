// The mirror's signaling in the browser, shared by the phone page and the test and benchmark pages.
// A classic script (no module loader, no build step): it defines window.MirrorSignaling with
//
//   SignalingClient  the WebSocket to the signaling server: registers with "new" on every open,
//                    hands received messages over one after another, writes the messages of a phone
//                    (member order as the app writes them) and, if asked, reconnects after a drop.
//   PeerCall         one call with one other client: its RTCPeerConnection, the candidates sent and
//                    the remote ones held back until the remote description is set.
//   randomClientId   "<prefix>" followed by 8 random digits and lower-case letters.
'use strict';

(function (global) {
  const ID_ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';

  function randomClientId(prefix) {
    const bytes = new Uint8Array(8);
    global.crypto.getRandomValues(bytes);
    let id = prefix;
    // 252 is the largest multiple of 36 below 256: re-draw above it to keep every letter equally likely.
    for (let i = 0; i < bytes.length; i++) {
      let value = bytes[i];
      while (value >= 252) value = global.crypto.getRandomValues(new Uint8Array(1))[0];
      id += ID_ALPHABET[value % 36];
    }
    return id;
  }

  class SignalingClient {
    // options:
    //   url              wss URL of the signaling socket
    //   id               this client's id, or a function giving the id for each new connection
    //   name, userAgent  what "new" says about this client
    //   pairing          the pairing secret from the PC's QR code, presented in "new" (never logged)
    //   reconnect        {firstDelayMs, maxDelayMs} to reconnect after a drop; absent: never
    //   log              function(text) for progress lines
    // Handlers (set what you need): onOpen(id), onClose(event), onPeers(peers), onOffer(data),
    // onAnswer(data), onCandidate(data), onBye(data), onLeave(id). A handler may be async; the next
    // message waits for it.
    constructor(options) {
      this.options = options;
      this.socket = null;
      this.currentId = null;
      this.running = false;
      this.failedAttempts = 0;
      this.reconnectTimer = null;
      this.queue = Promise.resolve();
      this.log = options.log || (() => {});
    }

    get id() { return this.currentId; }
    get connected() { return !!this.socket && this.socket.readyState === WebSocket.OPEN; }

    start() {
      if (this.running) return;
      this.running = true;
      this.connect();
    }

    // Closes the socket and stops reconnecting. Messages already written still go out first.
    stop() {
      this.running = false;
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
      if (this.socket) this.socket.close(1000);
      this.socket = null;
    }

    connect() {
      const id = typeof this.options.id === 'function' ? this.options.id() : this.options.id;
      const socket = new WebSocket(this.options.url);
      this.socket = socket;
      socket.onopen = () => {
        if (socket !== this.socket) return;
        this.failedAttempts = 0;
        this.currentId = id;
        this.log('connected id=' + id);
        const registration = {name: this.options.name, id: id, user_agent: this.options.userAgent};
        if (this.options.pairing) registration.pairing = this.options.pairing;
        this.send('new', registration);
        this.call('onOpen', id);
      };
      socket.onmessage = (event) => {
        if (socket !== this.socket) return;
        this.queue = this.queue.then(() => this.dispatch(event.data)).catch((error) => this.log('error ' + error));
      };
      socket.onclose = (event) => {
        if (socket !== this.socket && this.socket !== null) return;
        this.log('socket closed code=' + event.code);
        this.socket = null;
        this.call('onClose', event);
        if (this.running) this.scheduleReconnect();
      };
    }

    scheduleReconnect() {
      const reconnect = this.options.reconnect;
      if (!reconnect) {
        this.running = false;
        return;
      }
      const delay = Math.min(reconnect.maxDelayMs, reconnect.firstDelayMs * 2 ** this.failedAttempts);
      this.failedAttempts++;
      this.log('reconnect in ' + delay + ' ms');
      this.reconnectTimer = setTimeout(() => {
        this.reconnectTimer = null;
        if (this.running) this.connect();
      }, delay);
    }

    async dispatch(text) {
      let message;
      try {
        message = JSON.parse(text);
      } catch (error) {
        this.log('error not JSON');
        return;
      }
      if (message === null || typeof message !== 'object') return;
      const handlers = {
        peers: 'onPeers', offer: 'onOffer', answer: 'onAnswer', candidate: 'onCandidate', bye: 'onBye',
        leave: 'onLeave',
      };
      const handler = handlers[message.type];
      if (handler) await this.call(handler, message.data);
    }

    call(handler, argument) {
      return typeof this[handler] === 'function' ? this[handler](argument) : undefined;
    }

    // Writes one message; nothing while the socket is not open.
    send(type, data) {
      if (!this.connected) return false;
      this.socket.send(JSON.stringify({type: type, data: data}));
      return true;
    }

    sendOffer(to, sessionId, description, media) {
      return this.send('offer', {
        to: to,
        from: this.currentId,
        description: {sdp: description.sdp, type: description.type},
        session_id: sessionId,
        media: media,
      });
    }

    sendAnswer(to, sessionId, description) {
      return this.send('answer', {
        to: to,
        from: this.currentId,
        description: {sdp: description.sdp, type: description.type},
        session_id: sessionId,
      });
    }

    sendCandidate(to, sessionId, candidate) {
      return this.send('candidate', {
        to: to,
        from: this.currentId,
        candidate: {sdpMLineIndex: candidate.sdpMLineIndex, sdpMid: candidate.sdpMid, candidate: candidate.candidate},
        session_id: sessionId,
      });
    }

    sendBye(sessionId) {
      return this.send('bye', {session_id: sessionId, from: this.currentId});
    }

    // The id of a call this client starts: "<own id>-<peer id>" (the server routes "bye" by it).
    sessionIdFor(peerId) {
      return this.currentId + '-' + peerId;
    }
  }

  class PeerCall {
    constructor(client, peerId, sessionId, configuration) {
      this.client = client;
      this.peerId = peerId;
      this.sessionId = sessionId;
      this.pc = new RTCPeerConnection(configuration || {iceServers: []});
      this.remoteDescriptionSet = false;
      this.pendingCandidates = [];
      this.closed = false;
      this.pc.onicecandidate = (event) => {
        if (!event.candidate || !event.candidate.candidate) return;
        client.sendCandidate(peerId, sessionId, event.candidate);
      };
    }

    // Sends an offer for what has been added to the connection so far.
    async offer(media) {
      await this.pc.setLocalDescription(await this.pc.createOffer());
      if (this.closed) return;
      this.client.sendOffer(this.peerId, this.sessionId, this.pc.localDescription, media || 'video');
    }

    // Takes the peer's offer, lets addMedia add tracks (addTrack: the offer's transceivers are then
    // reused), and sends the answer.
    async acceptOffer(description, addMedia) {
      await this.pc.setRemoteDescription(description);
      if (addMedia) await addMedia(this.pc);
      if (this.closed) return;
      await this.pc.setLocalDescription(await this.pc.createAnswer());
      if (this.closed) return;
      this.client.sendAnswer(this.peerId, this.sessionId, this.pc.localDescription);
      await this.remoteDescriptionArrived();
    }

    async acceptAnswer(description) {
      await this.pc.setRemoteDescription(description);
      await this.remoteDescriptionArrived();
    }

    async addRemoteCandidate(candidate) {
      if (!candidate || typeof candidate !== 'object') return;
      if (!this.remoteDescriptionSet) {
        this.pendingCandidates.push(candidate);
        return;
      }
      const init = {candidate: candidate.candidate};
      if (candidate.sdpMid !== null && candidate.sdpMid !== undefined) init.sdpMid = candidate.sdpMid;
      if (candidate.sdpMLineIndex !== null && candidate.sdpMLineIndex !== undefined)
        init.sdpMLineIndex = candidate.sdpMLineIndex;
      if (init.sdpMid === undefined && init.sdpMLineIndex === undefined) init.sdpMLineIndex = 0;
      try {
        await this.pc.addIceCandidate(init);
      } catch (error) {
        this.client.log('error candidate ' + error);
      }
    }

    async remoteDescriptionArrived() {
      this.remoteDescriptionSet = true;
      const pending = this.pendingCandidates;
      this.pendingCandidates = [];
      for (const candidate of pending) await this.addRemoteCandidate(candidate);
    }

    // Sends "bye" for this call (when asked) and closes the connection.
    close(sayBye) {
      if (this.closed) return;
      if (sayBye) this.client.sendBye(this.sessionId);
      this.closed = true;
      this.pc.close();
    }
  }

  global.MirrorSignaling = {SignalingClient: SignalingClient, PeerCall: PeerCall, randomClientId: randomClientId};
})(window);
