#pragma once
// The HTTPS front of the server: the WebSocket upgrade on /ws, handed to the SignalingHub, the same
// signaling over plain requests on /signal (HttpsSignaling), TURN credentials on
// GET /api/turn?service=turn&username=U, and the phone page's files.

#include "https_signaling.h"
#include "phone_page_files.h"
#include "signaling_hub.h"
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
                    LivenessSettings liveness, QObject* parent = nullptr);
    ~SignalingServer() override;

    // Starts listening; gives the port (the real one when 0 was asked for), or 0 when the port cannot be
    // used.
    quint16 listen(const QHostAddress& address, quint16 port);

  private:
    QHttpServerResponse answerTurnRequest(const QHttpServerRequest& request) const;

    QHttpServer _http;
    SignalingHub _hub;
    TurnCredentials _turn;
    LivenessSettings _liveness;
    PhonePageFiles _phonePage{PhonePageFiles::defaultFolder()};
    // Declared after the hub: its clients go before the hub does.
    HttpsSignaling _httpsSignaling{_http, _hub, _liveness};
};

} // namespace server
