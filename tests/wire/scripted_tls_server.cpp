/*
 * Accepts TLS connections on a loopback port chosen by the system and gathers each client's bytes
 * until its request header is complete, then calls onRequest. All of this runs from Qt signals, so
 * a test has to keep the event loop running and set onRequest before the header arrives. Only the
 * first client's bytes, header length and disconnection are recorded. The frame functions keep no
 * state: some build what a test sends back, and decode() reads what receivedAfterHeader() returns.
 */
#include "scripted_tls_server.h"

#include <QSslConfiguration>

#include <gtest/gtest.h>

ScriptedTlsServer::ScriptedTlsServer(const TlsIdentity& identity) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(identity.certificate);
    configuration.setPrivateKey(identity.key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    _server.setSslConfiguration(configuration);
    QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, &_server, [this] {
        while (auto* socket = qobject_cast<QSslSocket*>(_server.nextPendingConnection())) {
            const bool first = _clients.isEmpty();
            _clients.append(socket);
            // Shared pointers, because the lambda is copied into the connection and also called
            // directly below; both copies must see the same header and flag.
            auto header = std::make_shared<QByteArray>();
            auto handedOver = std::make_shared<bool>(false);
            const auto readAvailable = [this, socket, first, header, handedOver] {
                const QByteArray bytes = socket->readAll();
                if (first)
                    _received += bytes;
                if (*handedOver)
                    return;
                header->append(bytes);
                // Searches everything gathered so far, as the empty line can be split between two
                // reads.
                const qsizetype end = header->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                *handedOver = true;
                // Keeps the empty line and cuts off whatever came after it in the same read; for
                // the first client those bytes remain in _received.
                header->truncate(end + 4);
                if (first)
                    _headerLength = end + 4;
                if (onRequest)
                    onRequest(socket, *header);
            };
            QObject::connect(socket, &QSslSocket::readyRead, socket, readAvailable);
            QObject::connect(socket, &QSslSocket::disconnected, socket, [this, first] {
                if (first)
                    _clientDisconnected = true;
            });
            // Bytes that arrived while the TLS handshake finished raise no further readyRead.
            if (socket->bytesAvailable() > 0)
                readAvailable();
        }
    });
    if (!_server.listen(QHostAddress::LocalHost, 0))
        ADD_FAILURE() << "ScriptedTlsServer: cannot listen: " << _server.errorString().toStdString();
}

ScriptedTlsServer::~ScriptedTlsServer() {
    // This is QObject::disconnect(), which drops the signal connections and does not close the
    // socket. The sockets are destroyed with _server, after the other members, and a late
    // disconnected signal would otherwise write to a member already gone.
    for (QSslSocket* socket : _clients)
        socket->disconnect();
}

QByteArray ScriptedTlsServer::receivedAfterHeader() const {
    return _headerLength < 0 ? QByteArray() : _received.mid(_headerLength);
}

namespace frames {

QByteArray serverFrame(int opcode, const QByteArray& payload) {
    QByteArray frame;
    frame.append(char(0x80 | opcode));
    const qsizetype length = payload.size();
    // Lengths up to 125 fit in the second byte; 126 and 127 announce a 16-bit or 64-bit length,
    // high byte first. A payload of 300 bytes gives 126, 1, 44.
    if (length < 126) {
        frame.append(char(length));
    } else if (length < 65536) {
        frame.append(char(126));
        frame.append(char(length >> 8));
        frame.append(char(length & 0xff));
    } else {
        frame.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((quint64(length) >> shift) & 0xff));
    }
    return frame + payload;
}

QByteArray serverText(const QByteArray& text) {
    return serverFrame(frames::text, text);
}

QByteArray serverClose(quint16 code, const QByteArray& reason) {
    QByteArray payload;
    // High byte first: code 1000 becomes 0x03 0xE8.
    payload.append(char(code >> 8));
    payload.append(char(code & 0xff));
    return serverFrame(frames::close, payload + reason);
}

std::vector<Frame> decode(const QByteArray& bytes) {
    std::vector<Frame> result;
    qsizetype at = 0;
    while (bytes.size() - at >= 2) {
        Frame frame;
        frame.opcode = uchar(bytes[at]) & 0x0f;
        frame.masked = (uchar(bytes[at + 1]) & 0x80) != 0;
        quint64 length = uchar(bytes[at + 1]) & 0x7f;
        qsizetype position = at + 2;
        const int extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (bytes.size() - position < extended)
            break;
        if (extended) {
            length = 0;
            for (int i = 0; i < extended; ++i)
                length = (length << 8) | uchar(bytes[position + i]);
            position += extended;
        }
        QByteArray mask;
        if (frame.masked) {
            if (bytes.size() - position < 4)
                break;
            mask = bytes.mid(position, 4);
            position += 4;
        }
        // Compared unsigned and before the cast, so a huge announced length counts as an
        // incomplete frame and ends the decoding.
        if (quint64(bytes.size() - position) < length)
            break;
        frame.payload = bytes.mid(position, qsizetype(length));
        for (qsizetype i = 0; frame.masked && i < frame.payload.size(); ++i)
            frame.payload[i] = char(frame.payload[i] ^ mask[i % 4]);
        result.push_back(frame);
        at = position + qsizetype(length);
    }
    return result;
}

} // namespace frames

// Each extra header must bring its own line end, as only the closing empty line is added after
// them.
QByteArray switchingProtocolsResponse(const QByteArray& extraHeaders) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           extraHeaders + "\r\n";
}
