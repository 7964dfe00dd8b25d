#pragma once
// The other end of a call as the server sees it: a WebSocket client on the test side that
// registers under its own id, records what it receives and sends what the test tells it to.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>
#include <QWebSocket>

class TestPeer {
  public:
    TestPeer(const QString& id, quint16 port, const QString& certificatePath) : id(id) {
        QFile file(certificatePath);
        file.open(QIODevice::ReadOnly);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromData(file.readAll(), QSsl::Pem));
        _socket.setSslConfiguration(tls);
        QObject::connect(&_socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            received.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
        });
        QObject::connect(&_socket, &QWebSocket::connected, [this] {
            send("new", {{"name", "test peer"}, {"id", this->id}, {"user_agent", "test"}});
        });
        _socket.open(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(port)));
    }

    void send(const QString& type, const QJsonObject& data) {
        _socket.sendTextMessage(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"type", type}, {"data", data}}).toJson(QJsonDocument::Compact)));
    }
    void close() { _socket.close(); }

    // Waits for a received message of this type at index >= from; gives its data.
    std::optional<QJsonObject> waitFor(const QString& type, int timeoutMs = 15000, int from = 0) {
        std::optional<QJsonObject> found;
        (void)QTest::qWaitFor(
            [&] {
                for (int i = from; i < int(received.size()); ++i)
                    if (received[i]["type"].toString() == type) {
                        found = received[i];
                        return true;
                    }
                return false;
            },
            timeoutMs);
        return found;
    }
    int count(const QString& type) const {
        return int(std::count_if(received.begin(), received.end(), [&](const QJsonObject& message) {
            return message["type"].toString() == type;
        }));
    }
    // Waits until the server lists `otherId` among the clients.
    bool waitForPeer(const QString& otherId, int timeoutMs = 15000) {
        return QTest::qWaitFor(
            [&] {
                for (const auto& message : received)
                    if (message["type"].toString() == "peers")
                        for (const auto& peer : message["data"].toArray())
                            if (peer.toObject()["id"].toString() == otherId)
                                return true;
                return false;
            },
            timeoutMs);
    }

    // An offer for a video call to `to`, under the session id "<id>-<to>".
    QString offer(const QString& to) {
        const QString sessionId = id + "-" + to;
        send("offer", {{"to", to},
                       {"from", id},
                       {"description", QJsonObject{{"sdp", "v=0 test offer"}, {"type", "offer"}}},
                       {"session_id", sessionId},
                       {"media", "video"}});
        return sessionId;
    }

    const QString id;
    std::vector<QJsonObject> received;

  private:
    QWebSocket _socket;
};
