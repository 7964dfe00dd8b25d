#pragma once
// The server's TCP port, where every connection enters: it does TLS and applies the limits that must hold
// before a connection costs anything, counted per connection and in bytes. A connection from an address
// outside the allowed sources is closed at once (logged once per address); one address may hold only a few
// connections, and part of all connections is kept for loopback, so nobody on the network can shut the PC's
// own client and test phones out; a connection that is not a WebSocket and has sent no request for the
// upgrade timeout is closed (one that keeps asking, as the phone page's HTTPS signaling does, stays); a
// request announcing a body larger than the limit is answered 413 and closed before it is read. Connections
// are handed to QHttpServer, which routes requests and upgrades /ws.
//
// One kind of request QHttpServer cannot answer: a response that stays open (server-sent events), since its
// responder keeps a bare pointer to a socket that may go at any time. A GET of the event stream path is taken
// away from QHttpServer before it reads a byte of it, and the connection from then on belongs to the stream
// handler, which answers on the socket itself; it still counts against the connection limits.

#include "source_filter.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>

#include <chrono>
#include <functional>
#include <map>

namespace server {

struct ListenerLimits {
    int maximumConnections = 100; // TLS connections, upgraded or not
    int keptForLoopback = 20;     // of those, how many only loopback may use
    int maximumPerAddress = 8;    // for each address other than loopback
    std::chrono::milliseconds upgradeTimeout{10000};
    qint64 maximumRequestBodyBytes = 64 * 1024;
};

class TlsListener : public QTcpServer {
    Q_OBJECT
  public:
    TlsListener(QSslConfiguration tls, SourceFilter sources, ListenerLimits limits = {},
                QObject* parent = nullptr);

    // The connection from this peer has become a WebSocket: it may stay beyond the upgrade timeout.
    void upgraded(const QHostAddress& address, quint16 port);

    // Takes the socket of a GET of path (the request head read, nothing else) with the request target (path
    // and query). The socket stays a child of the listener and is deleted when its connection ends; the
    // handler watches it with a QPointer or its destroyed() signal.
    using EventStreamHandler = std::function<void(QSslSocket* socket, const QByteArray& target)>;
    void setEventStreamHandler(QByteArray path, EventStreamHandler handler);

  protected:
    void incomingConnection(qintptr descriptor) override;

  private:
    struct Connection {
        QPointer<QSslSocket> socket;
        QHostAddress address;
        quint16 port = 0;
        bool upgradeRequested = false; // from here on its bytes are WebSocket frames
        bool handedOver = false;       // a WebSocket now
        QElapsedTimer sinceLastRequest;
    };

    // Closes the connection once it has been idle for the upgrade timeout without becoming a WebSocket.
    void watchIdle(QSslSocket* socket, std::chrono::milliseconds wait);

    // Why a connection from this address is refused now, or an empty text.
    QString refusal(const QHostAddress& address) const;
    void inspectRequest(QSslSocket* socket);
    // Hands the connection to the event stream handler when its request is a GET of the stream path.
    bool takeEventStream(QSslSocket* socket, const QByteArray& head, qsizetype headEnd);
    void refuseRequest(QSslSocket* socket, const QByteArray& status, const QString& reason);

    QSslConfiguration _tls;
    SourceFilter _sources;
    ListenerLimits _limits;
    std::map<QSslSocket*, Connection> _connections; // keys only compared: the socket may be gone
    QSet<QString> _loggedSources;                   // refused sources already logged
    QByteArray _eventStreamPath;
    EventStreamHandler _eventStreamHandler;
};

} // namespace server
