/*
 * Turns bytes handed over by the caller into an upgrade verdict, then into text messages and close
 * details, and sends outgoing frames through the supplied write function. Input gathers in one
 * buffer: the response header is cut off its front first, and what remains is read by wslay, whose
 * context exists only after a successful upgrade. The static callbacks receive the object as their
 * user pointer and link wslay to that buffer, the write function and the message list. Outgoing
 * frames and wslay's own replies are queued first and written by a flush.
 */
#include "view/src/utils/websocket_client_protocol.h"

#include "platform/diagnostics/log.h"

#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <cstring>
#include <utility>

WebSocketClientProtocol::WebSocketClientProtocol(WriteFunction write) : _write(std::move(write)) {}

WebSocketClientProtocol::~WebSocketClientProtocol() {
    if (_context)
        wslay_event_context_free(_context);
}

void WebSocketClientProtocol::append(const QByteArray& bytes) {
    _inbound.append(bytes);
}

WebSocketClientProtocol::Handshake WebSocketClientProtocol::readHandshakeResponse() {
    // The header has been cut from the buffer by the time there is a verdict on its status, so
    // parsing again would take frame bytes for a status line.
    if (_handshake != Handshake::Incomplete)
        return _handshake;
    const qsizetype headerEnd = _inbound.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (_inbound.size() > maxResponseHeaderBytes) {
            _handshakeFailure = QStringLiteral("WebSocket handshake failed: response header too large");
            _handshake = Handshake::Failed;
        }
        return _handshake;
    }
    const QByteArray statusLine = _inbound.left(_inbound.indexOf("\r\n"));
    // The 4 is the blank-line terminator. With "HTTP/1.1 101 X" the terminator starts at 14, so 18
    // bytes go and byte 18 becomes the first frame byte.
    _inbound.remove(0, headerEnd + 4);
    // Only the status is looked at.
    const QList<QByteArray> statusParts = statusLine.split(' ');
    if (statusParts.size() < 2 || !statusParts[0].startsWith("HTTP/") || statusParts[1] != "101") {
        _handshakeFailure = QStringLiteral("WebSocket handshake failed: ") + QString::fromUtf8(statusLine);
        _handshake = Handshake::Failed;
        return _handshake;
    }
    // The three null slots are wslay's per-frame callbacks; _onMessage sees only whole messages,
    // with fragments already joined.
    static const wslay_event_callbacks callbacks{&WebSocketClientProtocol::_recv,
                                                 &WebSocketClientProtocol::_send,
                                                 &WebSocketClientProtocol::_genmask,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 &WebSocketClientProtocol::_onMessage};
    if (wslay_event_context_client_init(&_context, &callbacks, this) != 0) {
        _context = nullptr;
        _handshakeFailure = QStringLiteral("WebSocket handshake failed: cannot set up framing");
        _handshake = Handshake::Failed;
        return _handshake;
    }
    wslay_event_config_set_max_recv_msg_length(_context, maxMessageBytes);
    _handshake = Handshake::Upgraded;
    return _handshake;
}

bool WebSocketClientProtocol::readFrames() {
    if (!_context)
        return false;
    // wslay pulls bytes through _recv until that reports WOULDBLOCK, calling _onMessage on the
    // way. Its replies are only queued here.
    if (wslay_event_recv(_context) != 0)
        return false;
    // Has to come before the 1009 check, because wslay records a close frame and its code as sent
    // only once it is written.
    const bool flushed = _flush();
    // wslay refuses an oversized message by sending close 1009; nothing more is read from a server
    // that sends one.
    if (wslay_event_get_close_sent(_context) &&
        wslay_event_get_status_code_sent(_context) == WSLAY_CODE_MESSAGE_TOO_BIG) {
        diagnostics::logLine(QStringLiteral("SimpleWebSocket: a message larger than %1 bytes; dropping the "
                                            "connection")
                                 .arg(maxMessageBytes));
        return false;
    }
    return flushed;
}

bool WebSocketClientProtocol::isOpen() const {
    return _context && !wslay_event_get_close_sent(_context) && !wslay_event_get_close_received(_context);
}

bool WebSocketClientProtocol::closingHandshakeDone() const {
    // Both tests are needed: after the server's close frame wslay stops reading while its reply
    // may still be queued.
    return _context && !wslay_event_want_read(_context) && !wslay_event_want_write(_context);
}

bool WebSocketClientProtocol::closeSent() const {
    return _context && wslay_event_get_close_sent(_context);
}

bool WebSocketClientProtocol::sendText(const QByteArray& utf8) {
    if (!isOpen())
        return false;
    wslay_event_msg message{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(utf8.constData()),
                            size_t(utf8.size())};
    // wslay copies the payload, so utf8 need not outlive the call. It refuses the message once a
    // close frame is queued.
    if (wslay_event_queue_msg(_context, &message) != 0)
        return false;
    return _flush();
}

void WebSocketClientProtocol::sendClose() {
    if (!_context || wslay_event_get_close_sent(_context))
        return;
    wslay_event_queue_close(_context, 0, nullptr, 0); // no status code, no reason
    _flush();
}

// Needs a context; each caller checks for one first.
bool WebSocketClientProtocol::_flush() {
    if (wslay_event_send(_context) == 0)
        return true;
    diagnostics::logLine(QStringLiteral("SimpleWebSocket: cannot write a frame"));
    return false;
}

ssize_t WebSocketClientProtocol::_recv(wslay_event_context_ptr context, uint8_t* buffer, size_t length, int,
                                       void* user) {
    auto* self = static_cast<WebSocketClientProtocol*>(user);
    const qsizetype available = self->_inbound.size() - self->_inboundOffset;
    if (available <= 0) {
        // WOULDBLOCK tells wslay that the input has run out for now, so a half-received frame is
        // resumed after the next append.
        wslay_event_set_error(context, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    const qsizetype count = std::min<qsizetype>(available, qsizetype(length));
    std::memcpy(buffer, self->_inbound.constData() + self->_inboundOffset, size_t(count));
    self->_inboundOffset += count;
    // Reads advance an offset instead of shifting the buffer: 10 bytes read 4 at a time return 4,
    // 4 and 2, then both are reset. Without the reset, consumed bytes would pile up.
    if (self->_inboundOffset == self->_inbound.size()) {
        self->_inbound.clear();
        self->_inboundOffset = 0;
    }
    return count;
}

ssize_t WebSocketClientProtocol::_send(wslay_event_context_ptr context, const uint8_t* data, size_t length,
                                       int, void* user) {
    auto* self = static_cast<WebSocketClientProtocol*>(user);
    const qint64 written =
        self->_write ? self->_write(reinterpret_cast<const char*>(data), qint64(length)) : -1;
    if (written < 0) {
        // Makes wslay_event_send fail, which _flush reports as false. A short count is no error:
        // wslay keeps the rest of the frame.
        wslay_event_set_error(context, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    return ssize_t(written);
}

int WebSocketClientProtocol::_genmask(wslay_event_context_ptr, uint8_t* buffer, size_t length, void*) {
    for (size_t i = 0; i < length; ++i)
        buffer[i] = uint8_t(QRandomGenerator::system()->bounded(256));
    return 0;
}

void WebSocketClientProtocol::_onMessage(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* message,
                                         void* user) {
    auto* self = static_cast<WebSocketClientProtocol*>(user);
    const char* bytes = reinterpret_cast<const char*>(message->msg);
    switch (message->opcode) {
    case WSLAY_TEXT_FRAME:
        // Runs inside wslay_event_recv, so the text is copied and stored for takeMessages rather
        // than delivered from here.
        self->_messages.push_back(QString::fromUtf8(bytes, qsizetype(message->msg_length)));
        break;
    case WSLAY_BINARY_FRAME:
        diagnostics::logLine(
            QStringLiteral("SimpleWebSocket: binary message of %1 bytes dropped").arg(message->msg_length));
        break;
    case WSLAY_CONNECTION_CLOSE:
        // The code is the payload's first two bytes, the reason whatever follows them.
        if (message->msg_length >= 2) {
            // Big-endian: bytes 0x03 0xE8 give 3 * 256 + 232 = 1000. The casts keep a signed char
            // from turning 0xE8 negative.
            self->_closeCode = (uint8_t(bytes[0]) << 8) | uint8_t(bytes[1]);
            // A payload of exactly two bytes gives an empty reason, not an absent one.
            self->_closeReason = QString::fromUtf8(bytes + 2, qsizetype(message->msg_length - 2));
        }
        break;
    default:
        break; // ping and pong are answered by wslay
    }
}
