// The mirror's signaling in the browser, shared by the phone page and the test and benchmark pages.
// A classic script (no module loader, no build step): it defines window.MirrorSignaling with
//
//   SignalingClient  the connection to the signaling server: registers with "new" on every open,
//                    hands received messages over one after another, writes the messages of a phone
//                    (member order as the app writes them) and, if asked, reconnects after a drop.
//                    A WebSocket, or the same messages over plain HTTPS requests (HttpsSocket) where
//                    the socket does not open: iOS refuses a WebSocket to a certificate no
//                    authority vouches for, even once the user has accepted the page.
//   HttpsSocket      the HTTPS transport, with the part of the WebSocket interface the client uses.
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

  const CONNECTING = 0;
  const OPEN = 1;
  const CLOSING = 2;
  const CLOSED = 3;
  // A WebSocket that has not opened by then is taken as refused.
  const WEBSOCKET_OPEN_TIMEOUT_MS = 3000;
  // The server answers a poll at once: the next one follows after this pause when nothing came.
  const POLL_INTERVAL_MS = 250;
  // While messages come by the event stream, nothing else would show the server that the page is still
  // there: a keepalive goes out this often (the server drops a client that asks nothing for 15 s).
  const STREAM_KEEPALIVE_MS = 5000;

  // The server's /signal requests behind readyState, send(), close(), onopen, onmessage({data}) and
  // onclose({code}). Messages go out one after another, in order, and come by the server's event stream
  // as they are sent (polling where the stream cannot be opened). Closing sends what is still
  // waiting together with the leave, in one request that may outlive the page (keepalive): a "bye"
  // written as the page goes away still arrives, and the others hear of the departure at once.
  class HttpsSocket {
    constructor(baseUrl, log) {
      this.baseUrl = baseUrl;
      this.log = log || (() => {});
      this.readyState = CONNECTING;
      this.token = null;
      this.outbox = [];
      this.sending = false;
      this.onopen = null;
      this.onmessage = null;
      this.onclose = null;
      this.open();
    }

    async open() {
      try {
        const reply = await fetch(this.baseUrl + '/open', {method: 'POST', cache: 'no-store'});
        if (!reply.ok) throw new Error('status ' + reply.status);
        this.token = (await reply.json()).token;
        if (typeof this.token !== 'string') throw new Error('no token');
      } catch (error) {
        this.finish(1006);
        return;
      }
      if (this.readyState !== CONNECTING) {
        this.leave([]); // closed while opening
        return;
      }
      this.readyState = OPEN;
      if (this.onopen) this.onopen();
      if (typeof global.EventSource === 'function') this.stream();
      else this.poll();
    }

    // Messages as the server sends them. A stream that never opens gives way to polling; one that drops
    // is opened again by the browser, and what came meanwhile waits at the server.
    stream() {
      const events = new global.EventSource(this.url('/events'));
      this.events = events;
      let opened = false;
      events.onopen = () => {
        if (!opened) this.log('https messages by event stream');
        opened = true;
        clearInterval(this.keepaliveTimer);
        this.keepaliveTimer = setInterval(() => this.send('{"type":"keepalive","data":{}}'), STREAM_KEEPALIVE_MS);
      };
      events.onmessage = (event) => {
        if (this.readyState === OPEN && this.onmessage) this.onmessage({data: event.data});
      };
      events.addEventListener('closed', (event) => {
        this.stopStream();
        this.finish(Number(event.data) || 1006);
      });
      events.onerror = () => {
        if (events.readyState !== global.EventSource.CLOSED && opened) return; // the browser retries
        this.stopStream();
        if (this.readyState !== OPEN) return;
        if (opened) {
          this.finish(1006); // the server no longer knows this client
        } else {
          this.log('https messages by polling');
          this.poll();
        }
      };
    }

    stopStream() {
      clearInterval(this.keepaliveTimer);
      if (this.events) this.events.close();
      this.events = null;
    }

    async poll() {
      while (this.readyState === OPEN) {
        let body;
        try {
          const reply = await fetch(this.url(''), {cache: 'no-store'});
          if (!reply.ok) throw new Error('status ' + reply.status);
          body = await reply.json();
        } catch (error) {
          this.finish(1006);
          return;
        }
        if (this.readyState !== OPEN) return;
        const messages = Array.isArray(body.messages) ? body.messages : [];
        for (const text of messages) if (this.onmessage) this.onmessage({data: text});
        if (body.closed) {
          this.finish(body.closed);
          return;
        }
        if (messages.length === 0) await new Promise((resolve) => setTimeout(resolve, POLL_INTERVAL_MS));
      }
    }

    send(text) {
      if (this.readyState !== OPEN) return;
      this.outbox.push(text);
      this.flush();
    }

    async flush() {
      if (this.sending) return;
      this.sending = true;
      while (this.outbox.length > 0 && this.readyState === OPEN) {
        const text = this.outbox.shift();
        try {
          const reply = await fetch(this.url(''), {method: 'POST', body: text, cache: 'no-store',
            headers: {'Content-Type': 'text/plain;charset=UTF-8'}});
          if (!reply.ok) throw new Error('status ' + reply.status);
        } catch (error) {
          this.finish(1006);
        }
      }
      this.sending = false;
    }

    close(code) {
      if (this.readyState === CLOSING || this.readyState === CLOSED) return;
      const wasOpen = this.readyState === OPEN;
      this.readyState = CLOSING;
      this.stopStream();
      if (!wasOpen) return; // open() leaves once it has its token
      this.leave(this.outbox.splice(0)).then(() => this.finish(code || 1000));
    }

    leave(lastMessages) {
      return fetch(this.url('/close'), {method: 'POST', cache: 'no-store', keepalive: true,
        body: JSON.stringify(lastMessages), headers: {'Content-Type': 'text/plain;charset=UTF-8'}})
        .catch(() => {});
    }

    finish(code) {
      if (this.readyState === CLOSED) return;
      this.stopStream();
      this.readyState = CLOSED;
      if (this.onclose) this.onclose({code: code});
    }

    url(path) {
      return this.baseUrl + path + '?token=' + encodeURIComponent(this.token);
    }
  }

  class SignalingClient {
    // options:
    //   url              wss URL of the signaling socket
    //   httpsUrl         URL of the server's HTTPS signaling (https://<host>/signal); absent: none
    //   transport        'auto' (default): the WebSocket, and HTTPS from the first socket that has
    //                    not opened within 3 s or failed before opening on; 'https': HTTPS only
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
    get connected() { return !!this.socket && this.socket.readyState === OPEN; }

    start() {
      if (this.running) return;
      this.running = true;
      this.connect();
    }

    // Closes the socket and stops reconnecting. Messages already written still go out first.
    stop() {
      this.running = false;
      clearTimeout(this.openTimer);
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
      if (this.socket) this.socket.close(1000);
      this.socket = null;
    }

    connect() {
      const id = typeof this.options.id === 'function' ? this.options.id() : this.options.id;
      const socket = this.openSocket();
      this.socket = socket;
      let opened = false;
      socket.onopen = () => {
        if (socket !== this.socket) return;
        opened = true;
        clearTimeout(this.openTimer);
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
        clearTimeout(this.openTimer);
        if (socket !== this.socket && this.socket !== null) return;
        this.log('socket closed code=' + event.code);
        this.socket = null;
        const fallBack = !opened && this.options.httpsUrl && !this.useHttps && !(socket instanceof HttpsSocket);
        if (fallBack) {
          // Refused or never answered: HTTPS from now on, at once.
          this.useHttps = true;
          this.log('transport https after the websocket did not open');
          if (this.running) this.connect();
          return;
        }
        this.call('onClose', event);
        if (this.running) this.scheduleReconnect();
      };
    }

    openSocket() {
      const options = this.options;
      if (options.httpsUrl && (options.transport === 'https' || this.useHttps || typeof global.WebSocket !== 'function')) {
        this.useHttps = true;
        this.log('transport https');
        return new HttpsSocket(options.httpsUrl, this.log);
      }
      const socket = new global.WebSocket(options.url);
      if (options.httpsUrl) {
        this.openTimer = setTimeout(() => {
          if (socket.readyState === CONNECTING) socket.close();
        }, WEBSOCKET_OPEN_TIMEOUT_MS);
      }
      return socket;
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

  global.MirrorSignaling = {
    SignalingClient: SignalingClient, HttpsSocket: HttpsSocket, PeerCall: PeerCall, randomClientId: randomClientId,
  };
})(window);
