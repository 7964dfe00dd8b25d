#pragma once
// A TLS server on 127.0.0.1 whose answers the test writes by hand: it records what a client sends
// and hands the request header to the test once it is complete. Also decodes the WebSocket frames
// a client sends and builds the frames a server sends.

#include "tls_identity.h"

#include <QByteArray>
#include <QList>
#include <QSslServer>
#include <QSslSocket>

#include <functional>
#include <vector>

class ScriptedTlsServer {
  public:
    explicit ScriptedTlsServer(const TlsIdentity& identity);
    ~ScriptedTlsServer();

    quint16 port() const { return _server.serverPort(); }
    // Called once per connection, when the request header (up to its empty line) has arrived.
    std::function<void(QSslSocket* client, const QByteArray& requestHeader)> onRequest;

    // Every byte the first client sent after TLS was set up (request header included).
    QByteArray received() const { return _received; }
    // The bytes after the request header.
    QByteArray receivedAfterHeader() const;
    QSslSocket* client() const { return _clients.isEmpty() ? nullptr : _clients.first(); }
    int connectionCount() const { return int(_clients.size()); }
    bool clientDisconnected() const { return _clientDisconnected; }

  private:
    QSslServer _server;
    QList<QSslSocket*> _clients;
    QByteArray _received;
    qsizetype _headerLength = -1;
    bool _clientDisconnected = false;
};

namespace frames {

struct Frame {
    int opcode = 0;
    bool masked = false;
    QByteArray payload; // unmasked
};

// A server frame (unmasked, final).
QByteArray serverFrame(int opcode, const QByteArray& payload);
QByteArray serverText(const QByteArray& text);
// A close frame with the code and reason in its payload.
QByteArray serverClose(quint16 code, const QByteArray& reason);
// Splits complete client frames; an incomplete tail is left out.
std::vector<Frame> decode(const QByteArray& bytes);

constexpr int text = 0x1;
constexpr int close = 0x8;

} // namespace frames

// "HTTP/1.1 101 Switching Protocols" with the upgrade headers (and no Sec-WebSocket-Accept).
QByteArray switchingProtocolsResponse(const QByteArray& extraHeaders = {});
