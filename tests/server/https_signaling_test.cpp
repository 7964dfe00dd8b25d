// Signaling over plain HTTPS requests (the fallback for browsers that refuse the WebSocket) against the real
// server: such a client meets WebSocket clients in the same hub, is relayed to and from unchanged, leaves
// like any other, and is dropped when it stops asking.

#include "raw_web_socket_client.h"
#include "signaling_test_client.h"
#include "support/test_server.h"

#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>

using Json = nlohmann::ordered_json;

namespace {

// One client of /signal, trusting only the server's certificate.
class HttpsSignalingClient {
  public:
    explicit HttpsSignalingClient(const TestServer& server) : _server(server) {}

    struct Answer {
        int status = 0;
        Json body;
    };

    Answer request(const QByteArray& method, const QString& path, const QByteArray& body = {}) {
        QNetworkRequest request(
            QUrl(QStringLiteral("https://%1:%2%3").arg(_server.host()).arg(_server.port()).arg(path)));
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(QSslCertificate::fromPath(_server.certificatePath()));
        request.setSslConfiguration(configuration);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain;charset=UTF-8");
        QNetworkReply* reply = _network.sendCustomRequest(request, method, body);
        EXPECT_TRUE(QTest::qWaitFor([reply] { return reply->isFinished(); }, 20000));
        Answer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = Json::parse(reply->readAll().toStdString(), nullptr, false);
        reply->deleteLater();
        return answer;
    }

    bool open() {
        const Answer answer = request("POST", "/signal/open");
        if (answer.status != 200 || !answer.body.contains("token"))
            return false;
        token = QString::fromStdString(answer.body["token"].get<std::string>());
        return true;
    }
    int send(const Json& message) {
        return request("POST", "/signal?token=" + token, QByteArray::fromStdString(message.dump())).status;
    }
    // Polls until a message arrives (or the server says the client is closed); nothing after 20 s.
    std::optional<Json> next() {
        for (int attempt = 0; attempt < 80; ++attempt) {
            if (_received.empty()) {
                const Answer answer = request("GET", "/signal?token=" + token);
                if (answer.status != 200)
                    return std::nullopt;
                for (const auto& text : answer.body["messages"])
                    _received.push_back(Json::parse(text.get<std::string>()));
                if (answer.body.contains("closed"))
                    closedWith = answer.body["closed"].get<int>();
            }
            if (!_received.empty()) {
                Json message = _received.front();
                _received.pop_front();
                return message;
            }
            if (closedWith)
                return std::nullopt;
            QTest::qWait(250);
        }
        return std::nullopt;
    }
    std::optional<Json> nextOfType(const std::string& type) {
        for (auto message = next(); message; message = next())
            if ((*message)["type"] == type)
                return message;
        return std::nullopt;
    }

    QString token;
    std::optional<int> closedWith;

  private:
    const TestServer& _server;
    QNetworkAccessManager _network;
    std::deque<Json> _received;
};

Json joinMessage(const std::string& id) {
    return {{"type", "new"}, {"data", {{"name", "ブラウザ"}, {"id", id}, {"user_agent", "browser https"}}}};
}

// A request for the client's event stream, written by hand on a TLS connection of its own from host.
std::unique_ptr<RawWebSocketClient> openStream(const TestServer& server, const QString& token,
                                               const QString& host = {}) {
    auto stream = std::make_unique<RawWebSocketClient>(server, host);
    if (!stream->connectTls())
        return nullptr;
    stream->write("GET /signal/events?token=" + token.toLatin1() +
                  " HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
    return stream;
}

// The frames that the "message" events of a stream carry, in order: each event's "data:" lines joined with
// line feeds, as a browser's EventSource joins them.
std::vector<QByteArray> eventFrames(const QByteArray& stream) {
    std::vector<QByteArray> frames;
    const qsizetype head = stream.indexOf("\r\n\r\n");
    QList<QByteArray> dataLines;
    bool named = false;
    for (const QByteArray& line : stream.mid(head < 0 ? 0 : head + 4).split('\n')) {
        if (line.isEmpty()) {
            if (!dataLines.isEmpty() && !named)
                frames.push_back(dataLines.join('\n'));
            dataLines.clear();
            named = false;
        } else if (line.startsWith("data: ")) {
            dataLines.push_back(line.mid(6));
        } else if (line.startsWith("event: ")) {
            named = true;
        }
    }
    return frames;
}

// An address of this machine that the server does not take for loopback (unique-local IPv6), or nothing.
QString lanAddress() {
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
        if (address.protocol() == QAbstractSocket::IPv6Protocol && address.isUniqueLocalUnicast())
            return address.toString();
    return {};
}

} // namespace

// The event stream hands each message over as it comes, with no poll in between; a frame with line breaks
// between its JSON tokens arrives as it was sent.
TEST(HttpsSignaling, AnEventStreamHandsOverMessagesAsTheyCome) {
    TestServer server;
    HttpsSignalingClient phone(server);
    ASSERT_TRUE(phone.open());
    ASSERT_EQ(phone.send(joinMessage("b0phone00")), 200);
    auto stream = openStream(server, phone.token);
    ASSERT_TRUE(stream);
    const QByteArray first = stream->readUntilContains("b0phone00", 10000);
    EXPECT_TRUE(first.startsWith("HTTP/1.1 200 OK\r\n")) << first.toStdString();
    EXPECT_TRUE(first.contains("Content-Type: text/event-stream\r\n")) << first.toStdString();
    EXPECT_TRUE(first.contains("Cache-Control: no-store\r\n")) << first.toStdString();
    const auto waited = eventFrames(first);
    ASSERT_EQ(waited.size(), 1u) << first.toStdString();
    EXPECT_EQ(Json::parse(waited[0].toStdString())["type"], "peers");

    SignalingTestClient pc(server);
    ASSERT_TRUE(pc.open() && pc.join("123456"));
    const QByteArray listed = stream->readUntilContains("123456", 10000);
    const auto peers = eventFrames("\r\n\r\n" + listed);
    ASSERT_EQ(peers.size(), 1u) << listed.toStdString();
    EXPECT_EQ(Json::parse(peers[0].toStdString())["data"].size(), 2u);

    const QString offer =
        QStringLiteral("{\"type\":\"offer\",\n\"data\":{\"to\":\"b0phone00\",\"from\":\"123456\",\n"
                       "\"description\":{\"sdp\":\"v=0\",\"type\":\"offer\"},"
                       "\"session_id\":\"123456-b0phone00\",\"media\":\"video\"}}");
    pc.sendText(offer);
    const QByteArray relayed = stream->readUntilContains("media", 10000);
    const auto frames = eventFrames("\r\n\r\n" + relayed);
    ASSERT_EQ(frames.size(), 1u) << relayed.toStdString();
    EXPECT_EQ(frames[0], offer.toUtf8());
    EXPECT_TRUE(stream->isConnected());

    // A token nobody holds gets no stream.
    auto unknown = openStream(server, "00112233445566778899aabbccddeeff");
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->readUntilClosed(10000).startsWith("HTTP/1.1 404"));
}

// Streams that go away free their connections (one address holds only a few at a time), and the client they
// served leaves once it stops asking, as a polling one does.
TEST(HttpsSignaling, StreamsThatGoAwayLeaveNothingBehind) {
    TestServer server(
        {"--address", "" /* all interfaces */, "--ping-interval", "500", "--idle-timeout", "1500"});
    const QString lan = lanAddress();
    ASSERT_FALSE(lan.isEmpty()) << "this test needs a unique-local IPv6 address on this machine";
    SignalingTestClient pc(server);
    ASSERT_TRUE(pc.open() && pc.join("123456"));
    HttpsSignalingClient phone(server);
    ASSERT_TRUE(phone.open());
    ASSERT_EQ(phone.send(joinMessage("b0phone00")), 200);
    ASSERT_TRUE(pc.next()); // the list with the phone

    for (int i = 0; i < 12; ++i) {
        auto stream = openStream(server, phone.token, lan);
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->readUntilContains("\r\n\r\n", 10000).startsWith("HTTP/1.1 200"))
            << "stream " << i << " refused:\n"
            << server.output().toStdString();
        stream->abort();
        QTest::qWait(50);
    }
    const auto leave = pc.next();
    ASSERT_TRUE(leave) << "the client of the streams was never dropped";
    EXPECT_EQ(leave->dump(), R"({"type":"leave","data":"b0phone00"})");
    EXPECT_TRUE(server.output().contains("no request for 1.5 s")) << server.output().toStdString();
}

// What waits in a stream that is not read counts against the client's queue: it is dropped at the limit.
TEST(HttpsSignaling, AStreamThatIsNotReadIsDroppedAtTheQueueLimit) {
    TestServer server;
    SignalingTestClient pc(server);
    ASSERT_TRUE(pc.open() && pc.join("123456"));
    HttpsSignalingClient phone(server);
    ASSERT_TRUE(phone.open());
    ASSERT_EQ(phone.send(joinMessage("b0phone00")), 200);
    auto stream = openStream(server, phone.token);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->readUntilContains("b0phone00", 10000).startsWith("HTTP/1.1 200"));
    stream->stopReading();

    const std::string sdp(300 * 1000, 'a');
    for (int i = 0; i < 100 && !server.output().contains("waited for its event stream"); ++i) {
        pc.send({{"type", "offer"},
                 {"data",
                  {{"to", "b0phone00"},
                   {"from", "123456"},
                   {"description", {{"sdp", sdp}, {"type", "offer"}}},
                   {"session_id", "123456-b0phone00"},
                   {"media", "video"}}}});
        QTest::qWait(20);
    }
    EXPECT_TRUE(server.waitForOutput("more than 4194304 bytes waited for its event stream", 20000))
        << server.output().right(3000).toStdString();
    std::optional<Json> message = pc.next();
    while (message && (*message)["type"] == "peers")
        message = pc.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->dump(), R"({"type":"leave","data":"b0phone00"})");
    EXPECT_TRUE(server.isRunning());
}

TEST(HttpsSignaling, TheHubClosingAStreamedClientIsToldOnItsStream) {
    TestServer server;
    HttpsSignalingClient phone(server);
    ASSERT_TRUE(phone.open());
    auto stream = openStream(server, phone.token);
    ASSERT_TRUE(stream);
    // Not registered within the hub's registration time (10 s): the hub closes it.
    const QByteArray received = stream->readUntilClosed(20000);
    EXPECT_TRUE(received.contains("\n\nevent: closed\ndata: 1008\n\n")) << received.toStdString();
    EXPECT_FALSE(stream->isConnected());
    EXPECT_EQ(phone.request("GET", "/signal?token=" + phone.token).status, 404);
}

TEST(HttpsSignaling, MeetsWebSocketClientsInOneHubAndIsRelayedUnchanged) {
    TestServer server;
    HttpsSignalingClient phone(server);
    ASSERT_TRUE(phone.open());
    EXPECT_EQ(phone.token.size(), 32);
    ASSERT_EQ(phone.send(joinMessage("b0phone00")), 200);
    const auto ownList = phone.nextOfType("peers");
    ASSERT_TRUE(ownList);
    EXPECT_EQ((*ownList)["data"].size(), 1u);

    SignalingTestClient pc(server);
    ASSERT_TRUE(pc.open() && pc.join("123456"));
    const auto bothListed = phone.nextOfType("peers");
    ASSERT_TRUE(bothListed);
    ASSERT_EQ((*bothListed)["data"].size(), 2u);
    EXPECT_EQ((*bothListed)["data"][0]["id"], "b0phone00");
    EXPECT_EQ((*bothListed)["data"][1]["id"], "123456");

    const QString offer = QStringLiteral(
        R"({"type":"offer","data":{"to":"b0phone00","from":"123456","description":{"sdp":"v=0 ü","type":"offer"},)"
        R"("session_id":"123456-b0phone00","media":"video"}})");
    pc.sendText(offer);
    const auto relayed = phone.nextOfType("offer");
    ASSERT_TRUE(relayed);
    EXPECT_EQ(QString::fromStdString(relayed->dump()), offer);

    const Json answer = {{"type", "answer"},
                         {"data",
                          {{"to", "123456"},
                           {"from", "b0phone00"},
                           {"description", {{"sdp", "v=0 ü"}, {"type", "answer"}}},
                           {"session_id", "123456-b0phone00"}}}};
    ASSERT_EQ(phone.send(answer), 200);
    const auto answered = pc.next();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->dump(), answer.dump());

    // The hub's own rules hold: a message from another's id is not relayed.
    ASSERT_EQ(phone.send({{"type", "candidate"},
                          {"data", {{"to", "123456"}, {"from", "999999"}, {"session_id", "123456-999999"}}}}),
              200);
    EXPECT_TRUE(pc.roundTrip());

    // It leaves with its last word (a page going away): the others hear both, and its token is worth
    // nothing any more.
    const std::string bye = R"({"type":"bye","data":{"session_id":"123456-b0phone00","from":"b0phone00"}})";
    EXPECT_EQ(phone
                  .request("POST", "/signal/close?token=" + phone.token,
                           QByteArray::fromStdString(Json::array({bye}).dump()))
                  .status,
              200);
    const auto byeRelayed = pc.next();
    ASSERT_TRUE(byeRelayed);
    EXPECT_EQ(byeRelayed->dump(), bye);
    const auto leave = pc.next();
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->dump(), R"({"type":"leave","data":"b0phone00"})");
    EXPECT_EQ(phone.request("GET", "/signal?token=" + phone.token).status, 404);
    EXPECT_EQ(phone.send(joinMessage("b0phone00")), 404);
}

TEST(HttpsSignaling, UnknownTokensAreRefused) {
    TestServer server;
    HttpsSignalingClient stranger(server);
    for (const QString& token : {QString(), QStringLiteral("00000000000000000000000000000000")}) {
        SCOPED_TRACE(token.toStdString());
        stranger.token = token;
        EXPECT_EQ(stranger.request("GET", "/signal?token=" + token).status, 404);
        EXPECT_EQ(stranger.send(joinMessage("b0stranger")), 404);
        EXPECT_EQ(stranger.request("POST", "/signal/close?token=" + token, "[]").status, 404);
    }
}

TEST(HttpsSignaling, ALeaveWithNestedJsonIsTakenAsALeaveAlone) {
    TestServer server;
    SignalingTestClient pc(server);
    ASSERT_TRUE(pc.open() && pc.join("123456"));
    HttpsSignalingClient phone(server);
    ASSERT_TRUE(phone.open());
    ASSERT_EQ(phone.send(joinMessage("b0phone00")), 200);
    ASSERT_TRUE(pc.next()); // peers with both
    // As deep as a body may be (64 KiB), far deeper than any message.
    const QByteArray deep = QByteArray(30000, '[') + QByteArray(30000, ']');
    EXPECT_EQ(phone.request("POST", "/signal/close?token=" + phone.token, deep).status, 200);
    const auto leave = pc.next();
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->dump(), R"({"type":"leave","data":"b0phone00"})");
    EXPECT_TRUE(server.isRunning());
}

TEST(HttpsSignaling, AClientThatStopsAskingIsDroppedAndTheOthersGetLeave) {
    TestServer server({"--ping-interval", "500", "--idle-timeout", "1500"});
    SignalingTestClient pc(server);
    ASSERT_TRUE(pc.open() && pc.join("123456"));
    HttpsSignalingClient phone(server);
    ASSERT_TRUE(phone.open());
    ASSERT_EQ(phone.send(joinMessage("b0phone00")), 200);
    const auto peers = pc.next();
    ASSERT_TRUE(peers && (*peers)["data"].size() == 2u);

    // Polls keep it: well past the idle timeout it is still listed.
    for (int i = 0; i < 8; ++i) {
        QTest::qWait(400);
        ASSERT_EQ(phone.request("GET", "/signal?token=" + phone.token).status, 200);
    }
    EXPECT_TRUE(pc.roundTrip());
    // Then it stops asking.
    const auto leave = pc.next();
    ASSERT_TRUE(leave) << "the silent client was never dropped";
    EXPECT_EQ(leave->dump(), R"({"type":"leave","data":"b0phone00"})");
    EXPECT_TRUE(server.output().contains("no request for 1.5 s")) << server.output().toStdString();
    EXPECT_EQ(phone.request("GET", "/signal?token=" + phone.token).status, 404);
}

TEST(HttpsSignaling, TheHubClosingAClientIsToldAtItsNextPoll) {
    TestServer server;
    HttpsSignalingClient phone(server);
    ASSERT_TRUE(phone.open());
    // Not registered within the hub's registration time (10 s): the hub closes it.
    EXPECT_FALSE(phone.next().has_value());
    EXPECT_TRUE(phone.closedWith.has_value()) << "never told";
    EXPECT_EQ(phone.request("GET", "/signal?token=" + phone.token).status, 404);
}
