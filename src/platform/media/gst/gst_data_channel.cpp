/*
 * Turns the signals of a webrtcbin data channel into calls of onmessage and onstatechange. Each
 * signal handler converts its value on the emitting thread and posts a closure, which looks the
 * object up through a weak pointer before it calls the hook. close() and detach() share the
 * _closed flag, so "close" is emitted at most once and late closures do nothing. detach() also
 * disconnects the handlers and gives up the channel reference, and the destructor relies on it.
 */
#include "platform/media/gst/gst_data_channel.h"

namespace media::gst {

namespace {
// What a streaming-thread callback knows: where to post, and whom to call if still there.
struct ChannelCallbackContext {
    std::shared_ptr<MainThreadPoster> poster;
    std::weak_ptr<GstDataChannel> channel;
};
void deleteContext(gpointer data, GClosure*) {
    delete static_cast<ChannelCallbackContext*>(data);
}
} // namespace

std::shared_ptr<GstDataChannel> GstDataChannel::create(GstWebRTCDataChannel* channel,
                                                       std::shared_ptr<MainThreadPoster> poster) {
    // Signals are connected in a second step because weak_from_this() is still empty inside the
    // constructor. Contexts made there would find no object to call.
    auto result = std::shared_ptr<GstDataChannel>(new GstDataChannel(channel, std::move(poster)));
    result->connectSignals();
    return result;
}

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<MainThreadPoster> poster)
    : _channel(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))), _poster(std::move(poster)) {
    gchar* label = nullptr;
    // g_object_get() hands out a copy of the string, hence the g_free() below. A null label
    // becomes an empty QString.
    g_object_get(_channel, "label", &label, nullptr);
    _label = QString::fromUtf8(label);
    g_free(label);
}

GstDataChannel::~GstDataChannel() {
    detach();
}

void GstDataChannel::detach() {
    if (!_channel)
        return;
    // Handlers go first, so the state changes that the "close" below causes are no longer posted.
    for (gulong handler : _handlers)
        g_signal_handler_disconnect(_channel, handler);
    _handlers.clear();
    if (!_closed) {
        _closed = true;
        g_signal_emit_by_name(_channel, "close");
    }
    gst_object_unref(_channel);
    _channel = nullptr;
}

QString GstDataChannel::stateName(GstWebRTCDataChannelState state) {
    switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
        return QStringLiteral("connecting");
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        return QStringLiteral("open");
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
        return QStringLiteral("closing");
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
        return QStringLiteral("closed");
    default:
        return QStringLiteral("new");
    }
}

void GstDataChannel::connectSignals() {
    // Each connection gets a context of its own, which deleteContext frees when the handler is
    // disconnected. The pointer in it is weak because a strong one would make a cycle through the
    // channel's handler, and the destructor would never run.
    auto context = [this] { return new ChannelCallbackContext{_poster, weak_from_this()}; };

    _handlers.push_back(g_signal_connect_data(
        _channel, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
            auto* context = static_cast<ChannelCallbackContext*>(data);
            QString message = QString::fromUtf8(text);
            context->poster->post([channel = context->channel, message] {
                // Checked when the closure runs, not when it is posted: a message can already be
                // queued when close() is called, and it is then dropped.
                if (auto self = channel.lock(); self && !self->_closed && self->onmessage)
                    self->onmessage(message);
            });
        }),
        context(), deleteContext, GConnectFlags(0)));

    _handlers.push_back(g_signal_connect_data(
        _channel, "notify::ready-state",
        G_CALLBACK(+[](GstWebRTCDataChannel* channel, GParamSpec*, gpointer data) {
            auto* context = static_cast<ChannelCallbackContext*>(data);
            GstWebRTCDataChannelState state;
            g_object_get(channel, "ready-state", &state, nullptr);
            QString name = stateName(state);
            context->poster->post([channel = context->channel, name] {
                if (auto self = channel.lock(); self && !self->_closed && self->onstatechange)
                    self->onstatechange(name);
            });
        }),
        context(), deleteContext, GConnectFlags(0)));
}

QCoro::Task<> GstDataChannel::close() {
    if (_closed || !_channel)
        co_return;
    // Only the flag changes here. The handlers and the channel reference stay until detach() or
    // the destructor, which see the flag and do not emit "close" again.
    _closed = true;
    g_signal_emit_by_name(_channel, "close");
}

} // namespace media::gst
