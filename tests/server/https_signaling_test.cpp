// Signaling over plain HTTPS requests (the fallback for browsers that refuse the WebSocket) against the real
// server: such a client meets WebSocket clients in the same hub, is relayed to and from unchanged, leaves
// like any other, and is dropped when it stops asking.

#include "signaling_test_client.h"
#include "support/test_server.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>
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

} // namespace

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
