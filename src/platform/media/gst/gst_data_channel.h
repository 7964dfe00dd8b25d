#pragma once
// A data channel the peer opened, wrapping webrtcbin's GstWebRTCDataChannel. Its message and
// state hooks run on the Qt thread; none runs after close() or after the peer connection closed.

#ifndef GST_USE_UNSTABLE_API // webrtcbin's library is marked unstable; 1.22 is what we build on
#define GST_USE_UNSTABLE_API
#endif
#include "platform/media/gst/main_thread_poster.h"
#include "platform/media/media_engine.h"

#include <gst/webrtc/webrtc.h>

#include <memory>

namespace media::gst {

class GstDataChannel : public RTCDataChannel, public std::enable_shared_from_this<GstDataChannel> {
  public:
    // Takes a reference to the channel. poster is the peer connection's (shut when it closes).
    static std::shared_ptr<GstDataChannel> create(GstWebRTCDataChannel* channel,
                                                  std::shared_ptr<MainThreadPoster> poster);
    ~GstDataChannel() override;

    QString label() const override { return _label; }
    QCoro::Task<> close() override;
    // Closes the channel and lets go of it for good. Its peer connection calls this before it
    // releases its pipeline: webrtcbin's channels reach back into the webrtcbin that made them, so
    // a channel closed after it is gone touches freed memory. close() then does nothing.
    void detach();

  private:
    GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<MainThreadPoster> poster);
    void connectSignals();
    static QString stateName(GstWebRTCDataChannelState state);

    GstWebRTCDataChannel* _channel;
    std::shared_ptr<MainThreadPoster> _poster;
    QString _label;
    bool _closed = false;
    std::vector<gulong> _handlers;
};

} // namespace media::gst
