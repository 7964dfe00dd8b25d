// The TURN credential request over pinned TLS: against the real server, and against a scripted
// HTTPS server for the answers the real one never gives.

#include "scripted_tls_server.h"
#include "silent_tcp_server.h"
#include "wire_fixture.h"

#include "support/test_server.h"
#include "view/src/utils/turn.h"

#include <QCoroTask>

#include <QElapsedTimer>

#include <gtest/gtest.h>

using turn::Json;

namespace {

// Adds a canned HTTP answer and a search by line prefix to the shared fixture, whose logLines the
// tests read to see what was logged.
class TurnCredentialTest : public WireTest {
  protected:
    // Answers every request with status and body, then closes.
    void answerWith(ScriptedTlsServer& server, const QByteArray& status, const QByteArray& body) {
        // Status and body are captured by value, because the handler runs later, while the test
        // waits for its result, when the references passed to answerWith may be gone.
        server.onRequest = [status, body](QSslSocket* client, const QByteArray&) {
            client->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            // Bytes still waiting to be written go out before the socket closes, so the answer is
            // not cut short.
            client->disconnectFromHost();
        };
    }

    bool logHasLineStartingWith(const QString& prefix) const {
        return std::any_of(logLines.begin(), logLines.end(),
                           [&](const QString& line) { return line.startsWith(prefix); });
    }
};

} // namespace

TEST_F(TurnCredentialTest, RealServerCredentialBecomesTurnEntryAndPasswordStaysOutOfTheLog) {
    QProcessEnvironment turnSettings;
    turnSettings.insert("KAVELO_TURN_URIS", "turn:127.0.0.1:3478?transport=udp,turns:127.0.0.1:5349");
    turnSettings.insert("KAVELO_TURN_SECRET", "shared-secret-for-test");
    TestServer server({}, turnSettings);
    ASSERT_TRUE(server.isRunning());
    server.applyToEnvironment();

    // The request takes no address: it finds the server through the settings that
    // applyToEnvironment has just made, so that call has to come first.
    const Json credential = awaitResult(turn::getTurnCredential());
    ASSERT_TRUE(credential.contains("password")) << credential.dump();
    const std::string password = credential["password"].get<std::string>();
    ASSERT_FALSE(password.empty());

    const std::optional<Json> servers = turn::turnIceServers(credential);
    ASSERT_TRUE(servers.has_value());
    // Two URIs are configured, separated by a comma, but the entry carries the first one alone, as
    // a plain string and not as a list.
    const Json& entry = (*servers)["iceServers"][0];
    EXPECT_EQ(entry["urls"], "turn:127.0.0.1:3478?transport=udp");
    EXPECT_EQ(entry["username"], credential["username"]);
    EXPECT_EQ(entry["credential"], password);

    EXPECT_TRUE(
        logLines.contains(QStringLiteral("getTurnCredential: Allow self-signed certificate => localhost:%1. ")
                              .arg(server.port())))
        << logLines.join('\n').toStdString();
    // Makes sure the response was logged at all. Without this, the loop below would also pass on a
    // log that never mentions the credential.
    ASSERT_TRUE(logHasLineStartingWith(QStringLiteral("getTurnCredential:response => {")));
    for (const QString& line : logLines) {
        EXPECT_FALSE(line.contains(QString::fromStdString(password))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("shared-secret-for-test"))) << line.toStdString();
    }
}

// The request itself succeeds here; it is turnIceServers that finds nothing usable in the answer
// and returns nullopt instead of throwing.
TEST_F(TurnCredentialTest, RealServerWithoutTurnLeavesTheFallback) {
    TestServer server;
    ASSERT_TRUE(server.isRunning());
    server.applyToEnvironment();
    const Json credential = awaitResult(turn::getTurnCredential());
    EXPECT_FALSE(turn::turnIceServers(credential).has_value()) << credential.dump();
}

TEST_F(TurnCredentialTest, RequestLineAndAnswersWhateverTheStatus) {
    // The body decides, not the status: a 500 or 404 with a JSON object is accepted, and a 200
    // with an array, plain text, no body or broken UTF-8 is not. Even "{}" counts as an answer,
    // since judging its members is left to turnIceServers.
    const struct {
        const char* name;
        QByteArray status;
        QByteArray body;
        bool accepted;
    } cases[] = {
        {"error status with a credential body", "500 Internal Server Error",
         R"({"uris":["turn:x"],"username":"u","password":"pw-500"})", true},
        {"not found with an empty object", "404 Not Found", "{}", true},
        {"array", "200 OK", "[1,2]", false},
        {"not JSON", "200 OK", "turn server down", false},
        {"empty body", "200 OK", "", false},
        {"malformed UTF-8", "200 OK", "{\"uris\":[\"turn:\xff\xfe\"]}", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        logLines.clear();
        ScriptedTlsServer server(pinned);
        answerWith(server, entry.status, entry.body);
        // Each row has its own server on a new port, so the client has to be pointed at it again
        // before the request.
        useSignalingPort(server.port());

        // Stays empty when the request throws, which is how a refused answer is told from an
        // accepted one below. The failure text is merely printed if a row goes wrong.
        std::optional<Json> credential;
        std::string failure;
        try {
            credential = awaitResult(turn::getTurnCredential());
        } catch (const std::exception& error) {
            failure = error.what();
        }
        EXPECT_TRUE(
            server.received().startsWith("GET /api/turn?service=turn&username=kavelo-pc HTTP/1.1\r\n"))
            << server.received().toStdString();
        EXPECT_EQ(credential.has_value(), entry.accepted) << failure;
        if (credential) {
            // The expected body is parsed and dumped as well, so spacing in the source text plays
            // no part in the comparison.
            EXPECT_EQ(credential->dump(), Json::parse(entry.body.toStdString()).dump());
        }
        // The first row's body holds this password, so an accepted answer with an error status
        // must be kept out of the log just like a normal one.
        for (const QString& line : logLines)
            EXPECT_FALSE(line.contains(QStringLiteral("pw-500"))) << line.toStdString();
    }
}

TEST_F(TurnCredentialTest, FailsWithoutTheConfiguredCertificateOrAServer) {
    ScriptedTlsServer strangerServer(stranger);
    answerWith(strangerServer, "200 OK", R"({"uris":["turn:x"]})");
    ScriptedTlsServer pinnedServer(pinned);
    answerWith(pinnedServer, "200 OK", R"({"uris":["turn:x"]})");
    const QString missingFile = folder.filePath(QStringLiteral("missing.crt"));

    // An empty certificatePath leaves the pin as it is. The row with the missing file stands last
    // because nothing in the loop puts the earlier pin back.
    const struct {
        const char* name;
        quint16 port;
        QString certificatePath;
        const char* failureMentions;
    } cases[] = {
        {"another certificate", strangerServer.port(), QString(), "certificate refused"},
        {"nothing listening", closedLoopbackPort(), QString(), "refused"},
        {"certificate file missing", pinnedServer.port(), missingFile, "certificate refused"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        logLines.clear();
        useSignalingPort(entry.port);
        if (!entry.certificatePath.isEmpty())
            pinCertificateFile(entry.certificatePath);
        QElapsedTimer clock;
        clock.start();
        std::string failure;
        try {
            awaitResult(turn::getTurnCredential());
            ADD_FAILURE() << "the request succeeded";
        } catch (const turn::CredentialError& error) {
            failure = error.what();
        } // the helper's TaskStillRunning is not caught: it fails the test
        EXPECT_NE(failure.find(entry.failureMentions), std::string::npos) << failure;
        // Its own cause, not the request's timeout.
        EXPECT_EQ(failure.find("timeout"), std::string::npos) << failure;
        // Each of these causes is known early, so the failure has to come before the full request
        // timeout has run out.
        EXPECT_LT(clock.elapsed(), turn::credentialTimeout.count());
        // That line reports an accepted pin, so its absence shows that the certificate was not let
        // through, and the next check that no answer was processed.
        EXPECT_FALSE(logContains(QStringLiteral("Allow self-signed certificate")))
            << logLines.join('\n').toStdString();
        EXPECT_FALSE(logContains(QStringLiteral("getTurnCredential:response")));
    }
    EXPECT_TRUE(strangerServer.received().isEmpty())
        << "no request reaches a server with another certificate";
    EXPECT_TRUE(pinnedServer.received().isEmpty());
    // The log is cleared at the start of each row, so what is searched here comes from the last
    // row, the one with the missing file.
    EXPECT_TRUE(logContains(missingFile)) << "the unreadable certificate file is named in the log";
}

// A backend may validate the chain by itself and raise no certificate errors at all (system roots):
// the pin must still be compared, and a mismatch must stop the request before it is written.
TEST_F(TurnCredentialTest, PinHoldsEvenWhenTheChainValidatesWithoutErrors) {
    // Makes the stranger's certificate a trusted root, so the chain check finds no fault and the
    // comparison with the pin is the one thing left to stop the request.
    pinned_tls::setTrustedAuthoritiesForTesting({stranger.certificate});
    ScriptedTlsServer strangerServer(stranger);
    answerWith(strangerServer, "200 OK", R"({"uris":["turn:x"],"username":"u","password":"p"})");
    useSignalingPort(strangerServer.port());

    std::string failure;
    try {
        awaitResult(turn::getTurnCredential());
        ADD_FAILURE() << "the request succeeded";
    } catch (const turn::CredentialError& error) {
        failure = error.what();
    }
    EXPECT_NE(failure.find("certificate refused"), std::string::npos) << failure;
    QTest::qWait(200); // a request written before the refusal would have arrived by now
    EXPECT_TRUE(strangerServer.received().isEmpty()) << strangerServer.received().toStdString();
    EXPECT_FALSE(logContains(QStringLiteral("Allow self-signed certificate")));

    // The same chain with the pin naming its certificate goes through.
    pinCertificateFile(stranger.writeCertificate(folder.path(), QStringLiteral("stranger.crt")));
    // The server, its answer and the trusted root are unchanged and only the pin differs, which
    // proves that the refusal above came from the pin.
    const Json credential = awaitResult(turn::getTurnCredential());
    EXPECT_EQ(credential["username"], "u");
}

// The timeout has to cover the whole request, from the TLS handshake to the answer, so one server
// stalls after reading the request and the other before TLS. The first row waits for the real
// limit; the second passes 300 ms to stay short.
TEST_F(TurnCredentialTest, AStallingServerFailsTheRequestByItsTimeout) {
    ScriptedTlsServer stalling(pinned);
    stalling.onRequest = [](QSslSocket*, const QByteArray&) {}; // reads the request, never answers
    SilentTcpServer silent;                                     // never even speaks TLS
    const struct {
        const char* name;
        quint16 port;
        std::chrono::milliseconds timeout;
    } cases[] = {
        {"no answer to the request (the product's timeout)", stalling.port(), turn::credentialTimeout},
        {"no TLS at all", silent.port(), std::chrono::milliseconds(300)},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        useSignalingPort(entry.port);
        std::string failure;
        try {
            awaitResult(turn::getTurnCredential(entry.timeout));
            ADD_FAILURE() << "the request succeeded";
        } catch (const turn::CredentialError& error) {
            // The timeout must arrive as the same CredentialError as other failures, so that a
            // caller needs a single handler for it.
            failure = error.what();
        } catch (const TaskStillRunning&) {
            ADD_FAILURE() << "the test helper gave up after 30 s: the request has no timeout of its own";
        }
        EXPECT_NE(failure.find("timeout"), std::string::npos) << failure;
    }
    // Shows that the first row got through TLS and stalled where it was meant to, and did not fail
    // earlier for another reason.
    EXPECT_TRUE(stalling.received().startsWith("GET /api/turn")) << "the request was sent, then it stalled";
    // The connection did reach the silent server, and the timeout did not lead to a second
    // attempt.
    EXPECT_EQ(silent.connectionCount(), 1);
}
