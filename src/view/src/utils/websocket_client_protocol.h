#pragma once
// The client end of the WebSocket protocol over a byte stream, without any I/O of its own: it reads
// the server's handshake response, then decodes frames (wslay, client side: masked frames, at most
// 1 MiB a message) and writes what it has to send through a write function. SimpleWebSocket feeds
// it the bytes of its TLS connection; anything else (a fuzzer) may feed it any bytes.
//
//   WebSocketClientProtocol protocol([](const char*, qint64 length) { return length; });
//   protocol.append(responseBytes);
//   if (protocol.readHandshakeResponse() == WebSocketClientProtocol::Handshake::Upgraded) {
//       protocol.append(frameBytes);
//       protocol.readFrames();
//       protocol.takeMessages(); protocol.closeCode(); protocol.closeReason();
//   }

#include <QByteArray>
#include <QString>

#include <wslay/wslay.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

class WebSocketClientProtocol {
  public:
    // Writes bytes to the transport; gives how many it took, or -1 when it cannot write.
    using WriteFunction = std::function<qint64(const char* data, qint64 length)>;

    // A message larger than this ends the connection (close code 1009).
    static constexpr std::size_t maxMessageBytes = 1024 * 1024;
    // A handshake response header larger than this is not a WebSocket server talking.
    static constexpr qsizetype maxResponseHeaderBytes = 64 * 1024;

    enum class Handshake { Incomplete, Upgraded, Failed };

    explicit WebSocketClientProtocol(WriteFunction write);
    ~WebSocketClientProtocol();
    WebSocketClientProtocol(const WebSocketClientProtocol&) = delete;
    WebSocketClientProtocol& operator=(const WebSocketClientProtocol&) = delete;

    // Bytes that arrived from the server, kept until they are read.
    void append(const QByteArray& bytes);

    // Reads the handshake response from what has arrived. Upgraded once its header is complete and
    // its status is 101 (nothing else is checked; Sec-WebSocket-Accept is not verified); the bytes
    // after the header stay as the first frame bytes. Failed: handshakeFailure() says why. Once
    // decided, the answer does not change.
    Handshake readHandshakeResponse();
    QString handshakeFailure() const { return _handshakeFailure; }

    // After Upgraded: decodes every complete frame that has arrived, and writes what wslay answers
    // by itself (pong, close reply). False when the stream breaks the protocol or a message is too
    // large: the connection is to be dropped.
    bool readFrames();
    // Text messages decoded so far, oldest first; emptied by the call.
    std::vector<QString> takeMessages() { return std::exchange(_messages, {}); }
    // From the server's close frame; none where it sent none.
    std::optional<int> closeCode() const { return _closeCode; }
    std::optional<QString> closeReason() const { return _closeReason; }

    // Upgraded and no close frame sent or received.
    bool isOpen() const;
    // Both close frames are through and nothing is left to write: the transport may be closed.
    bool closingHandshakeDone() const;
    bool closeSent() const;
    // One masked text frame; false when not open or not written.
    bool sendText(const QByteArray& utf8);
    // A close frame without status code or reason (once).
    void sendClose();

  private:
    bool _flush();
    static ssize_t _recv(wslay_event_context_ptr, uint8_t* buffer, size_t length, int, void* user);
    static ssize_t _send(wslay_event_context_ptr, const uint8_t* data, size_t length, int, void* user);
    static int _genmask(wslay_event_context_ptr, uint8_t* buffer, size_t length, void*);
    static void _onMessage(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* message, void* user);

    WriteFunction _write;
    Handshake _handshake = Handshake::Incomplete;
    QString _handshakeFailure;
    wslay_event_context_ptr _context = nullptr;
    QByteArray _inbound;
    qsizetype _inboundOffset = 0;
    std::vector<QString> _messages;
    std::optional<int> _closeCode;
    std::optional<QString> _closeReason;
};
