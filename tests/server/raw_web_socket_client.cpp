/*
 * Speaks the client side of WebSocket directly over a TLS socket, so that tests decide about each
 * byte sent. A connection is made first, then either raw bytes are written or the upgrade request
 * is sent and its answer read up to the blank line. Frames the server sends afterwards stay in the
 * socket's buffer until a reading method takes them. The close code must therefore be asked for
 * before any such read, since it looks at the front of that buffer.
 */
#include "raw_web_socket_client.h"

#include "support/test_server.h"

#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTest>

// The server is kept by reference and must outlive the client.
RawWebSocketClient::RawWebSocketClient(const TestServer& server, QString host)
    : _server(server), _host(host.isEmpty() ? server.host() : std::move(host)) {}

bool RawWebSocketClient::connectTls() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(_server.certificatePath()));
    _socket.setSslConfiguration(configuration);
    _socket.connectToHostEncrypted(_host, _server.port());
    return _socket.waitForEncrypted(20000);
}

void RawWebSocketClient::write(const QByteArray& bytes) {
    _socket.write(bytes);
    _socket.flush();
}

bool RawWebSocketClient::open(const QByteArray& extraHeaders) {
    if (!connectTls())
        return false;
    // An IPv6 address needs brackets in the Host header, to set its colons apart from the port's:
    // "fd00::1" becomes "[fd00::1]".
    const QString host = _host.contains(':') ? '[' + _host + ']' : _host;
    _socket.write(QStringLiteral("GET /ws HTTP/1.1\r\n"
                                 "Host: %1:%2\r\n"
                                 "Upgrade: websocket\r\n"
                                 "Connection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Sec-WebSocket-Version: 13\r\n")
                      .arg(host)
                      .arg(_server.port())
                      .toLatin1() +
                  extraHeaders + "\r\n");
    // Reads the answer to the upgrade and nothing after it: what the server sends later stays unread.
    QByteArray answer;
    const bool upgraded = QTest::qWaitFor(
        [&] {
            // One byte at a time, because a larger read could swallow the start of a frame sent
            // right behind the answer.
            while (!answer.contains("\r\n\r\n") && _socket.bytesAvailable() > 0)
                answer += _socket.read(1);
            return answer.contains("\r\n\r\n") || !isConnected();
        },
        20000);
    // Kept on refusal too, so that a test can examine a 403.
    _answer = answer;
    return upgraded && answer.startsWith("HTTP/1.1 101");
}

void RawWebSocketClient::sendText(const QByteArray& utf8) {
    QByteArray frame;
    frame.append(char(0x81)); // final fragment, text
    // The length takes one of three forms: up to 125 in the second byte itself, up to 65535 in two
    // further bytes, beyond that in eight, high byte first. 300 bytes give 126, 0x01, 0x2c. The
    // added 0x80 says that the frame is masked.
    if (utf8.size() < 126) {
        frame.append(char(0x80 | utf8.size()));
    } else if (utf8.size() <= 0xffff) {
        frame.append(char(0x80 | 126));
        frame.append(char(utf8.size() >> 8));
        frame.append(char(utf8.size() & 0xff));
    } else {
        frame.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((quint64(utf8.size()) >> shift) & 0xff));
    }
    const quint32 mask = QRandomGenerator::global()->generate();
    const char maskBytes[4] = {char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask)};
    frame.append(maskBytes, 4);
    // The four mask bytes repeat over the text, in the same order in which they were sent.
    for (qsizetype i = 0; i < utf8.size(); ++i)
        frame.append(char(utf8[i] ^ maskBytes[i % 4]));
    _socket.write(frame);
    _socket.flush();
}

bool RawWebSocketClient::waitForDisconnected(int timeoutMs) {
    return QTest::qWaitFor([this] { return _socket.state() == QAbstractSocket::UnconnectedState; },
                           timeoutMs);
}

int RawWebSocketClient::firstCloseCode() {
    // Peeking leaves the frame for later reads. This does not wait: with fewer than four bytes
    // there, the result is 0.
    const QByteArray frame = _socket.peek(4);
    if (frame.size() < 4 || quint8(frame[0]) != 0x88 || (quint8(frame[1]) & 0x7f) < 2)
        return 0;
    // The code follows the two header bytes, high byte first: 0x03 0xf0 is 1008.
    return (quint8(frame[2]) << 8) | quint8(frame[3]);
}

QByteArray RawWebSocketClient::readUntilContains(const QByteArray& text, int timeoutMs) {
    QByteArray received;
    QTest::qWaitFor(
        [&] {
            received += _socket.readAll();
            return received.contains(text) || _socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    return received;
}

QByteArray RawWebSocketClient::readUntilClosed(int timeoutMs) {
    QByteArray received;
    QTest::qWaitFor(
        [&] {
            received += _socket.readAll();
            return _socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    // The last read collects what arrived between the final check and the end of the wait.
    return received + _socket.readAll();
}
