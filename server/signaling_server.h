#pragma once
// The HTTPS front of the server: the WebSocket upgrade on /ws, handed to the SignalingHub, the same
// signaling over plain requests on /signal (HttpsSignaling), TURN credentials on
// GET /api/turn?service=turn&username=U, and the phone page's files. Connections enter through the
// TlsListener, which applies the limits of the transport edge. An upgrade from the network whose Origin
// is not this server's own page is refused: once a phone has accepted the certificate, any other page
// it opens could otherwise talk to the server. Native clients send no Origin and are let in, and so is
// anything from loopback (this PC's own browsers and test pages, which may be local files).

#include "https_signaling.h"
#include "phone_page_files.h"
#include "signaling_hub.h"
#include "tls_listener.h"
#include "turn_credentials.h"
#include "web_socket_connection.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QSslCertificate>
#include <QSslKey>

namespace server {

class SignalingServer : public QObject {
    Q_OBJECT
  public:
    SignalingServer(const QSslCertificate& certificate, const QSslKey& privateKey, TurnSettings turn,
                    LivenessSettings liveness, HubSettings hub = {}, SourceFilter sources = SourceFilter(),
                    QObject* parent = nullptr);

    // Whether a WebSocket upgrade with these Origin and Host headers, from this address, comes from a client
    // we serve.
    static bool isAllowedOrigin(const QByteArray& origin, const QByteArray& host, const QHostAddress& from);
    ~SignalingServer() override;

    // Starts listening; gives the port (the real one when 0 was asked for), or 0 when the port cannot be
    // used.
    quint16 listen(const QHostAddress& address, quint16 port);

  private:
    QHttpServerResponse answerTurnRequest(const QHttpServerRequest& request) const;

    QHttpServer _http;
    QSslConfiguration _tls;
    SourceFilter _sources;
    TlsListener* _listener = nullptr; // owned by _http once listening
    SignalingHub _hub;
    TurnCredentials _turn;
    LivenessSettings _liveness;
    PhonePageFiles _phonePage{PhonePageFiles::defaultFolder()};
    // Declared after the hub: its clients go before the hub does.
    HttpsSignaling _httpsSignaling{_http, _hub, _liveness};
};

} // namespace server
