// The WebSocket client's reader: the input is what the server sends, the handshake response and then
// frames, arriving in pieces. Its first byte sets how: the low five bits give the piece size (0: all
// at once), 0x20 makes the transport take only half of each write, 0x40 sends a text message once
// open, 0x80 starts the closing handshake from our side once open.
// Checked on the way: no decoded message is larger than the reader allows, and a connection whose
// closing handshake is done is no longer open.

#include "fuzz_support.h"

#include "view/src/utils/websocket_client_protocol.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "websocket reader: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::startApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    const qsizetype pieceSize = (flags & 0x1f) ? (flags & 0x1f) : qsizetype(size);
    const bool partialWrites = flags & 0x20;
    const bool sendWhenOpen = flags & 0x40;
    const bool closeWhenOpen = flags & 0x80;

    WebSocketClientProtocol protocol([partialWrites](const char*, qint64 length) {
        return partialWrites && length > 1 ? length / 2 : length;
    });
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    bool acted = false;
    for (qsizetype offset = 0; offset < stream.size(); offset += pieceSize) {
        protocol.append(stream.mid(offset, pieceSize));
        const auto handshake = protocol.readHandshakeResponse();
        if (handshake == WebSocketClientProtocol::Handshake::Failed)
            return 0;
        if (handshake == WebSocketClientProtocol::Handshake::Incomplete)
            continue;
        if (!acted && protocol.isOpen()) {
            acted = true;
            if (sendWhenOpen && !protocol.sendText(QByteArrayLiteral("{\"type\":\"keepalive\",\"data\":{}}")))
                fail("an open connection did not send");
            if (closeWhenOpen)
                protocol.sendClose();
        }
        const bool fine = protocol.readFrames();
        for (const QString& message : protocol.takeMessages())
            if (std::size_t(message.toUtf8().size()) > WebSocketClientProtocol::maxMessageBytes)
                fail("a message above the limit was delivered");
        if (protocol.closingHandshakeDone() && protocol.isOpen())
            fail("open after the closing handshake");
        if (!fine)
            return 0;
    }
    return 0;
}
