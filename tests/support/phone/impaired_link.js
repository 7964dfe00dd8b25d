// Routes one call's ICE through an impairment relay on 127.0.0.1 (tests/support/impairment_relay.h):
// the other side hears of our first UDP candidate only, moved to 127.0.0.1:ourPort (the relay's
// socket that stands for us), and we take its first UDP candidate only, moved to
// 127.0.0.1:theirPort (the relay's socket that stands for it). Every packet of the call then
// crosses the relay. Used by the test phone and the benchmark sender.
'use strict';

(function () {
  // A UDP candidate of the first component moved to 127.0.0.1:port, or null.
  function moved(candidate, port) {
    const fields = candidate.split(' ');
    if (fields.length < 8 || fields[1] !== '1' || fields[2].toLowerCase() !== 'udp') return null;
    fields[4] = '127.0.0.1';
    fields[5] = String(port);
    return fields.join(' ');
  }

  class ImpairedLink {
    constructor(ourPort, theirPort) {
      this.ourPort = ourPort;
      this.theirPort = theirPort;
      this.sent = false;
      this.taken = false;
    }

    // Wraps the peer connection's candidate hook (set it first): one candidate goes out, moved.
    route(pc) {
      const send = pc.onicecandidate;
      pc.onicecandidate = (event) => {
        if (!event.candidate || !event.candidate.candidate || this.sent) return;
        const candidate = moved(event.candidate.candidate, this.ourPort);
        if (!candidate) return;
        this.sent = true;
        send({candidate: {candidate: candidate, sdpMid: event.candidate.sdpMid,
                          sdpMLineIndex: event.candidate.sdpMLineIndex}});
      };
    }

    // The other side's candidate as we take it, or null for one that would bypass the relay.
    incoming(candidate) {
      if (!candidate || !candidate.candidate) return candidate;
      const line = moved(candidate.candidate, this.theirPort);
      if (!line || this.taken) return null;
      this.taken = true;
      return Object.assign({}, candidate, {candidate: line});
    }
  }

  window.ImpairedLink = ImpairedLink;
})();
