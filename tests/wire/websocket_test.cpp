// SimpleWebSocket over pinned TLS: against the real signaling server, and against a scripted TLS
// server that shows the request it got and answers with hand-written responses and frames.

#include "scripted_tls_server.h"
#include "silent_tcp_server.h"
#include "wire_fixture.h"

#include "support/test_server.h"
#include "view/src/utils/signaling_message.h"
#include "view/src/utils/websocket.h"
#include "view/src/utils/websocket_client_protocol.h"

#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The upper limit for a wait, not a delay: waiting ends as soon as its condition holds. It has to
// stay above the socket's own handshake timeout, because a test below waits for that timeout to
// strike.
constexpr int waitMs = 20000;

// One report from onClose. A missing code or reason is kept apart from an empty one, since a close
// frame with a code alone and a connection that just drops must be told apart.
struct Closed {
    std::optional<int> code;
    std::optional<QString> reason;
};

// Owns one SimpleWebSocket and records, in order, what reaches its callbacks.
class SocketProbe {
  public:
    // The callbacks capture this, so a probe has to stay at its address for as long as its socket
    // lives. Connecting is a separate step, which lets a test set whenOpen, whenMessage or the
    // timeout first.
    explicit SocketProbe(const QString& url) : socket(std::make_unique<SimpleWebSocket>(url)) {
        // The event is recorded before the hook runs, and nothing follows the hook, because a hook
        // may destroy the socket and with it the callback that is running.
        socket->onOpen = [this] {
            events << QStringLiteral("open");
            if (whenOpen)
                whenOpen();
        };
        socket->onMessage = [this](const QString& message) {
            events << QStringLiteral("message:") + message;
            messages << message;
            if (whenMessage)
                whenMessage(message);
        };
        // Each report is appended, not overwritten, so a test can see a second close by the size
        // of closes.
        socket->onClose = [this](std::optional<int> code, std::optional<QString> reason) {
            events << QStringLiteral("close");
            closes.push_back({code, reason});
        };
    }

    void connect() { socket->connect(); }
    // Stays true after the connection has ended, as events are never removed.
    bool opened() const { return events.contains(QStringLiteral("open")); }
    // Processes events while it waits, which is what lets the sockets make progress. It returns at
    // once if a close has already been reported, and false when waitMs runs out.
    bool waitForClose() {
        return QTest::qWaitFor([this] { return !closes.empty(); }, waitMs);
    }
    // Counts messages since the probe was made, not since the call.
    bool waitForMessages(int count) {
        return QTest::qWaitFor([this, count] { return messages.size() >= count; }, waitMs);
    }

    // Held by pointer so that a test can destroy the socket at a chosen moment while the probe and
    // its records live on.
    std::unique_ptr<SimpleWebSocket> socket;
    std::function<void()> whenOpen;
    std::function<void(const QString&)> whenMessage;
    QStringList events;
    QStringList messages;
    std::vector<Closed> closes;
};

QString localUrl(quint16 port) {
    return QStringLiteral("https://localhost:%1/ws").arg(port);
}

class WebSocketTest : public WireTest {
  protected:
    // Answers the upgrade with response (bytes written in one go), then runs afterwards.
    static void answerUpgrade(ScriptedTlsServer& server, QByteArray response,
                              std::function<void(QSslSocket*)> afterwards = {}) {
        // Response and follow-up are captured by value, because the handler runs once the client's
        // request arrives, long after answerUpgrade has returned. Frames appended to the response
        // leave in the same write as the header, so the client may find them right behind it.
        server.onRequest = [response, afterwards](QSslSocket* client, const QByteArray&) {
            client->write(response);
            if (afterwards)
                afterwards(client);
        };
    }

    // Sent messages are logged with this prefix, so a missing line is taken as proof that send did
    // nothing.
    bool logHasSendLine() const {
        return std::any_of(logLines.begin(), logLines.end(),
                           [](const QString& line) { return line.startsWith("send: "); });
    }
};

} // namespace

TEST_F(WebSocketTest, RealServerTextFramesBothWays) {
    TestServer server;
    ASSERT_TRUE(server.isRunning());
    server.applyToEnvironment();

    SocketProbe probe(localUrl(server.port()));
    const QString hello =
        wire::encodeMessage("new", wire::newData("KAVELO linux(test)", "314159", "kavelo-pc/test"));
    // The server learns of this client through the new message and replies with the peers list,
    // which is the first message awaited below. The hook is set before connect so that the opening
    // cannot be missed.
    probe.whenOpen = [&] { probe.socket->send(hello); };
    probe.connect();
    ASSERT_TRUE(probe.waitForMessages(1)) << probe.events.join(' ').toStdString() << "\n"
                                          << logLines.join('\n').toStdString();

    const wire::Json peers = wire::decodeMessage(probe.messages.first());
    EXPECT_EQ(peers["type"], "peers");
    ASSERT_TRUE(peers["data"].is_array());
    // A peer without an id yields the empty default here instead of an exception, so an odd entry
    // in the list does not end the search.
    EXPECT_TRUE(std::any_of(peers["data"].begin(), peers["data"].end(), [](const wire::Json& peer) {
        return peer.value("id", "") == "314159";
    })) << peers.dump();
    EXPECT_TRUE(probe.socket->isConnected());
    EXPECT_TRUE(
        logLines.contains(QStringLiteral("SimpleWebSocket: Allow self-signed certificate => localhost:%1. ")
                              .arg(server.port())));
    EXPECT_TRUE(logLines.contains(QStringLiteral("send: new (%1 bytes)").arg(hello.toUtf8().size())))
        << logLines.join('\n').toStdString();

    probe.socket->close();
    ASSERT_TRUE(probe.waitForClose());
    // 500 is the code for a connection that could not be set up. After a normal close the code may
    // be another or missing altogether; a missing one also differs from 500.
    EXPECT_NE(probe.closes[0].code, 500);
    EXPECT_FALSE(probe.socket->isConnected());
    // The hello sent earlier has left its own line, so the log is emptied to see just what the
    // late send does.
    logLines.clear();
    probe.socket->send(hello);
    EXPECT_FALSE(logHasSendLine()) << "nothing is sent, or logged as sent, after the end";
}

TEST_F(WebSocketTest, RealServerWithAnotherCertificateIsRefused) {
    TestServer server;
    ASSERT_TRUE(server.isRunning());
    server.applyToEnvironment();
    pinCertificateFile(stranger.writeCertificate(folder.path(), QStringLiteral("stranger.crt")));

    SocketProbe probe(localUrl(server.port()));
    // Would send as soon as the socket opened, so the checks below on opened and on the log also
    // show that this hook never ran.
    probe.whenOpen = [&] { probe.socket->send(QStringLiteral("{}")); };
    probe.connect();
    ASSERT_TRUE(probe.waitForClose());
    EXPECT_FALSE(probe.opened());
    EXPECT_EQ(probe.closes[0].code, 500);
    ASSERT_TRUE(probe.closes[0].reason.has_value());
    EXPECT_FALSE(probe.closes[0].reason->isEmpty());
    EXPECT_FALSE(logContains(QStringLiteral("Allow self-signed certificate")));
    EXPECT_FALSE(logHasSendLine());
}

TEST_F(WebSocketTest, UpgradeRequestHeadersAndMaskedFirstFrame) {
    ScriptedTlsServer server(pinned);
    answerUpgrade(server, switchingProtocolsResponse());
    SocketProbe probe(localUrl(server.port()));
    // Sending from inside onOpen must already work, so the socket has to count as connected before
    // it calls back.
    probe.whenOpen = [&] { probe.socket->send(QStringLiteral("first")); };
    probe.connect();
    // A complete frame behind the header also means that the whole request has arrived, so it can
    // be taken apart without a further wait.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !frames::decode(server.receivedAfterHeader()).empty(); }, waitMs))
        << probe.events.join(' ').toStdString();

    const QByteArray request = server.received().left(server.received().indexOf("\r\n\r\n"));
    // Splitting at the line feed leaves a CR on each line but the last, whose CR was cut off with
    // the blank line. With the CR in the expected text, the prefix check becomes an exact match
    // for the first five lines; the key is random and is tested by its form.
    const QList<QByteArray> lines = request.split('\n');
    // Stops the test on another count, because the code below reads lines[0] to lines[5].
    ASSERT_EQ(lines.size(), 6) << request.toStdString();
    const QStringList expectedStarts{
        "GET /ws HTTP/1.1\r",          QStringLiteral("Host: localhost:%1\r").arg(server.port()),
        "Connection: Upgrade\r",       "Upgrade: websocket\r",
        "Sec-WebSocket-Version: 13\r", "Sec-WebSocket-Key: "};
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(lines[i].startsWith(expectedStarts[i].toUtf8())) << i << ": " << lines[i].toStdString();
    const QString key = QString::fromLatin1(lines[5].mid(qstrlen("Sec-WebSocket-Key: "))).trimmed();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z0-9+/]{11}=$")).match(key).hasMatch())
        << key.toStdString();

    const auto sent = frames::decode(server.receivedAfterHeader());
    EXPECT_EQ(sent[0].opcode, frames::text);
    EXPECT_TRUE(sent[0].masked) << "a client masks its frames";
    EXPECT_EQ(sent[0].payload, "first") << "what onOpen sends is the first frame";
    // The text "first" is not JSON, so the log shows "?" for its type, and its five letters make
    // five bytes.
    EXPECT_TRUE(logLines.contains(QStringLiteral("send: ? (5 bytes)"))) << logLines.join('\n').toStdString();
}

// Eleven characters from the set and a closing "=" make twelve.
TEST(WebSocketKey, AlwaysTwelveLowerCaseCharacters) {
    const QRegularExpression form(QStringLiteral("^[a-z0-9+/]{11}=$"));
    QSet<QString> keys;
    for (int i = 0; i < 500; ++i) {
        const QString key = SimpleWebSocket::makeHandshakeKey();
        ASSERT_TRUE(form.match(key).hasMatch()) << key.toStdString();
        keys.insert(key);
    }
    // More than 490 different keys out of 500 leaves room for up to nine repeats, while a constant
    // or badly seeded generator would fail.
    EXPECT_GT(keys.size(), 490) << "keys are random";
}

TEST_F(WebSocketTest, HandshakeResponses) {
    // The status line decides: both rows with 101 open, whether the accept value is wrong or
    // missing, and the others end in one close report. Where failureMentions is null, the reason
    // must still not be empty, but its wording is left open.
    const struct {
        const char* name;
        QByteArray response; // empty: the server closes without answering
        bool opens;
        const char* failureMentions;
    } cases[] = {
        {"101 with a wrong accept",
         switchingProtocolsResponse("Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n"), true, nullptr},
        {"101 without accept", switchingProtocolsResponse(), true, nullptr},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, "404"},
        {"200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "200"},
        {"no HTTP at all", "SSH-2.0-OpenSSH\r\n\r\n", false, "SSH-2.0"},
        {"closed without an answer", "", false, nullptr},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        ScriptedTlsServer server(pinned);
        // In the row with an empty response nothing is written and the server hangs up. In the
        // other failing rows the server keeps the connection, so the client has to give up by
        // itself on what it has read.
        answerUpgrade(server, entry.response, [&entry](QSslSocket* client) {
            if (entry.response.isEmpty())
                client->disconnectFromHost();
        });
        SocketProbe probe(localUrl(server.port()));
        probe.connect();
        if (entry.opens) {
            // Waits for either outcome, so a handshake that fails here is reported right away and
            // not after the full wait.
            ASSERT_TRUE(QTest::qWaitFor([&] { return probe.opened() || !probe.closes.empty(); }, waitMs));
            EXPECT_TRUE(probe.opened()) << probe.events.join(' ').toStdString();
            EXPECT_TRUE(probe.closes.empty());
            EXPECT_TRUE(probe.socket->isConnected());
            continue;
        }
        ASSERT_TRUE(probe.waitForClose());
        EXPECT_FALSE(probe.opened());
        ASSERT_EQ(probe.closes.size(), 1u);
        // The same code stands for each failed handshake, whatever its cause; the reason carries
        // the difference.
        EXPECT_EQ(probe.closes[0].code, 500);
        ASSERT_TRUE(probe.closes[0].reason.has_value());
        EXPECT_FALSE(probe.closes[0].reason->isEmpty());
        if (entry.failureMentions) {
            EXPECT_TRUE(probe.closes[0].reason->contains(QLatin1String(entry.failureMentions)))
                << probe.closes[0].reason->toStdString();
        }
        EXPECT_FALSE(probe.socket->isConnected());
        // Sending on a socket that never opened must be dropped quietly, without a line that
        // claims it was sent. No row of this test sends anything successfully, so the log need not
        // be cleared in between.
        probe.socket->send(QStringLiteral("late"));
        EXPECT_FALSE(logHasSendLine());
    }
}

TEST_F(WebSocketTest, FramesThatCameWithTheResponseAreDeliveredAfterOpenInOrder) {
    ScriptedTlsServer server(pinned);
    // Response and frames go out in one write, so bytes behind the header must be kept and given
    // to the frame reader, not thrown away with the handshake buffer. A payload of 70000 bytes
    // exceeds 65535, the most a 16-bit length can say, so it needs the 64-bit length form.
    answerUpgrade(server, switchingProtocolsResponse() + frames::serverText("one") +
                              frames::serverText(QStringLiteral("二").toUtf8()) +
                              frames::serverText(QByteArray(70000, 'x')));
    SocketProbe probe(localUrl(server.port()));
    probe.connect();
    ASSERT_TRUE(probe.waitForMessages(3)) << probe.events.join(' ').left(200).toStdString();
    // Open must be reported before the first message, though both may arrive in one read. The
    // large message is checked by its length below and kept out of this list.
    EXPECT_EQ(probe.events.mid(0, 3), (QStringList{"open", "message:one", QStringLiteral("message:二")}));
    EXPECT_EQ(probe.messages[2].size(), 70000);
}

TEST_F(WebSocketTest, EndOfConnectionReachesOnClose) {
    // QString() in the second row means a reason that is present but empty, because the frame had
    // a payload with a code. Without a payload, code and reason are both missing, as they are when
    // the connection drops. In the last row 0xc1 is the final bit, a reserved bit and the text
    // opcode, and 0x02 the length of "hi".
    const struct {
        const char* name;
        QByteArray afterUpgrade;
        std::optional<int> code;
        std::optional<QString> reason;
    } cases[] = {
        {"close 1000 with a reason", frames::serverClose(1000, "server shutting down"), 1000,
         QStringLiteral("server shutting down")},
        {"close with a code only", frames::serverClose(4001, ""), 4001, QString()},
        {"close with a UTF-8 reason", frames::serverClose(1001, QStringLiteral("さようなら").toUtf8()), 1001,
         QStringLiteral("さようなら")},
        {"close frame without payload", frames::serverFrame(frames::close, {}), std::nullopt, std::nullopt},
        {"dropped without a close frame", frames::serverText("last words"), std::nullopt, std::nullopt},
        {"a frame breaking the protocol (reserved bit set)", QByteArray("\xc1\x02hi", 4), std::nullopt,
         std::nullopt},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        ScriptedTlsServer server(pinned);
        answerUpgrade(server, switchingProtocolsResponse() + entry.afterUpgrade);
        // A frame's first byte holds the final bit 0x80 and the opcode, so this picks the rows
        // whose data begins with a close frame; opcode 8 gives 0x88.
        const bool serverClosed = entry.afterUpgrade.startsWith(char(0x80 | frames::close));
        SocketProbe probe(localUrl(server.port()));
        probe.connect();
        ASSERT_TRUE(QTest::qWaitFor([&] { return probe.opened(); }, waitMs));
        if (serverClosed) {
            // The server hangs up further down, so the client's answer has to be in before that,
            // or the check on the answered frame would depend on timing.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !frames::decode(server.receivedAfterHeader()).empty(); },
                                        waitMs))
                << "wslay answers a close frame by itself";
        }
        server.client()->disconnectFromHost(); // the server hangs up (for some rows, after the client)
        ASSERT_TRUE(probe.waitForClose()) << probe.events.join(' ').toStdString();
        QTest::qWait(20); // a second report would come now
        // A close frame followed by the loss of the connection must still be reported once, with
        // the code and reason of the frame.
        ASSERT_EQ(probe.closes.size(), 1u);
        EXPECT_EQ(probe.closes[0].code, entry.code);
        EXPECT_EQ(probe.closes[0].reason, entry.reason);
        EXPECT_FALSE(probe.socket->isConnected());

        const auto answered = frames::decode(server.receivedAfterHeader());
        if (serverClosed) {
            // Exactly one close frame goes back, and it is masked like any frame from a client.
            ASSERT_EQ(answered.size(), 1u);
            EXPECT_EQ(answered[0].opcode, frames::close);
            EXPECT_TRUE(answered[0].masked);
        }
    }
}

TEST_F(WebSocketTest, CloseSendsAnEmptyCloseFrameAndEndsOnTheServersAnswer) {
    ScriptedTlsServer server(pinned);
    answerUpgrade(server, switchingProtocolsResponse());
    SocketProbe probe(localUrl(server.port()));
    probe.connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.opened(); }, waitMs));
    probe.socket->close();
    // The socket stops counting as connected as soon as close is called, although the TCP
    // connection is still up and waiting for the server's answer.
    EXPECT_FALSE(probe.socket->isConnected());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !frames::decode(server.receivedAfterHeader()).empty(); }, waitMs));
    const auto sent = frames::decode(server.receivedAfterHeader());
    EXPECT_EQ(sent[0].opcode, frames::close);
    EXPECT_TRUE(sent[0].payload.isEmpty()) << "no status code, no reason";

    server.client()->write(frames::serverClose(1000, "ok"));
    ASSERT_TRUE(probe.waitForClose());
    // The reported code and reason are those of the server's answering frame, since the client's
    // own frame carried neither.
    EXPECT_EQ(probe.closes[0].code, 1000);
    EXPECT_EQ(probe.closes[0].reason, QStringLiteral("ok"));
    // The server does not hang up in this test, so the disconnect it sees must come from the
    // client.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.clientDisconnected(); }, waitMs))
        << "the client ends the TCP connection once both close frames are through";
}

// Before connect, send and close have to be harmless calls: no callback and no log line, not even
// a close report, since there was no connection to end.
TEST_F(WebSocketTest, NeverConnectedSocketDoesNothing) {
    SocketProbe probe(localUrl(closedLoopbackPort()));
    probe.socket->send(QStringLiteral("hello"));
    probe.socket->close();
    EXPECT_FALSE(probe.socket->isConnected());
    // Gives a callback queued for later the time to show up.
    QTest::qWait(50);
    EXPECT_TRUE(probe.events.isEmpty());
    EXPECT_TRUE(logLines.isEmpty()) << logLines.join('\n').toStdString();
}

TEST_F(WebSocketTest, ConnectFailuresReport500) {
    ScriptedTlsServer strangerServer(stranger);
    answerUpgrade(strangerServer, switchingProtocolsResponse());
    ScriptedTlsServer pinnedServer(pinned);
    answerUpgrade(pinnedServer, switchingProtocolsResponse());
    const QString missingFile = folder.filePath(QStringLiteral("missing.crt"));
    // An empty certificatePath keeps the current pin. The missing file stands last, because its
    // pin stays in force once set.
    const struct {
        const char* name;
        quint16 port;
        QString certificatePath;
    } cases[] = {
        {"another certificate", strangerServer.port(), QString()},
        {"nothing listening", closedLoopbackPort(), QString()},
        {"certificate file missing", pinnedServer.port(), missingFile},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        if (!entry.certificatePath.isEmpty())
            pinCertificateFile(entry.certificatePath);
        SocketProbe probe(localUrl(entry.port));
        probe.whenOpen = [&] { probe.socket->send(QStringLiteral("{}")); };
        probe.connect();
        ASSERT_TRUE(probe.waitForClose());
        EXPECT_FALSE(probe.opened());
        EXPECT_EQ(probe.closes[0].code, 500);
        // A missing reason is turned into an empty one, so both count as a failure to explain the
        // close.
        EXPECT_FALSE(probe.closes[0].reason.value_or(QString()).isEmpty());
    }
    EXPECT_TRUE(strangerServer.received().isEmpty())
        << "nothing is sent to a server with another certificate";
    EXPECT_TRUE(pinnedServer.received().isEmpty());
    // The log is not cleared between rows here, so this covers the three attempts together.
    EXPECT_FALSE(logContains(QStringLiteral("Allow self-signed certificate")));
    EXPECT_TRUE(logContains(missingFile)) << logLines.join('\n').toStdString();
}

TEST_F(WebSocketTest, DestroyingTheSocketFromAnyStageIsSafe) {
    // The three moments differ in what is on the stack or pending: a handshake waiting for its
    // answer, the socket's own onOpen call, and its onMessage call with another frame still to
    // come.
    enum Stage { MidHandshake, InOnOpen, InOnMessage };
    for (const Stage stage : {MidHandshake, InOnOpen, InOnMessage}) {
        SCOPED_TRACE(int(stage));
        ScriptedTlsServer server(pinned);
        if (stage == MidHandshake)
            server.onRequest = [](QSslSocket*, const QByteArray&) {}; // never answers
        else
            answerUpgrade(server,
                          switchingProtocolsResponse() + frames::serverText("a") + frames::serverText("b"));
        SocketProbe probe(localUrl(server.port()));
        // Resetting the pointer inside a hook destroys the socket while its own callback is
        // running, so the socket must not touch its members after a callback returns without
        // knowing that it still exists.
        if (stage == InOnOpen)
            probe.whenOpen = [&] { probe.socket.reset(); };
        if (stage == InOnMessage)
            probe.whenMessage = [&](const QString&) { probe.socket.reset(); };
        probe.connect();
        if (stage == MidHandshake) {
            // Once the blank line has reached the server, the client has sent its whole request
            // and is waiting for an answer, which is the middle of the handshake.
            ASSERT_TRUE(QTest::qWaitFor([&] { return server.received().contains("\r\n\r\n"); }, waitMs));
            probe.socket.reset();
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !probe.socket; }, waitMs));
        }
        // Destroying the socket has to end the TCP connection as well, without a call to close
        // first.
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.clientDisconnected(); }, waitMs))
            << "the connection is let go";
        QTest::qWait(50);
        // Destruction by the owner is not reported through onClose. Of the two messages sent, at
        // most "a" may have arrived, in the stage that destroys the socket from onMessage; "b"
        // must be dropped.
        EXPECT_TRUE(probe.closes.empty());
        EXPECT_LE(probe.messages.size(), 1) << "nothing is delivered after the socket is gone";
    }
}

// A backend may validate the chain by itself and raise no certificate errors at all (system roots):
// the pin must still be compared, and a mismatch must stop the connection before anything is
// written.
TEST_F(WebSocketTest, PinHoldsEvenWhenTheChainValidatesWithoutErrors) {
    // With the stranger's certificate as a trusted root the chain raises no error, so a pin
    // compared solely in the error handler would never be looked at.
    pinned_tls::setTrustedAuthoritiesForTesting({stranger.certificate});
    ScriptedTlsServer strangerServer(stranger);
    answerUpgrade(strangerServer, switchingProtocolsResponse());

    SocketProbe refused(localUrl(strangerServer.port()));
    refused.whenOpen = [&] { refused.socket->send(QStringLiteral("{}")); };
    refused.connect();
    ASSERT_TRUE(refused.waitForClose());
    EXPECT_FALSE(refused.opened());
    EXPECT_EQ(refused.closes[0].code, 500);
    EXPECT_TRUE(refused.closes[0].reason.value_or(QString()).contains(QStringLiteral("certificate refused")))
        << refused.closes[0].reason.value_or(QString()).toStdString();
    QTest::qWait(200); // bytes written before the refusal would have arrived by now
    EXPECT_TRUE(strangerServer.received().isEmpty()) << strangerServer.received().toStdString();
    EXPECT_FALSE(logContains(QStringLiteral("Allow self-signed certificate")));

    // The same chain with the pin naming its certificate connects.
    pinCertificateFile(stranger.writeCertificate(folder.path(), QStringLiteral("stranger.crt")));
    // A fresh probe is used against the same server and the same trusted root. Just the pin has
    // changed, so its success shows what caused the refusal before.
    SocketProbe accepted(localUrl(strangerServer.port()));
    accepted.connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return accepted.opened() || !accepted.closes.empty(); }, waitMs));
    EXPECT_TRUE(accepted.opened()) << accepted.events.join(' ').toStdString();
}

// The limit has to span the TLS handshake and the upgrade, so the two servers stall on either side
// of the point where TLS is done. The first row waits for the socket's default; the second is cut
// to 300 ms to keep the test short.
TEST_F(WebSocketTest, AStallingServerEndsTheHandshakeByItsTimeout) {
    ScriptedTlsServer stalling(pinned);
    stalling.onRequest = [](QSslSocket*, const QByteArray&) {}; // reads the upgrade, never answers
    SilentTcpServer silent;                                     // never even speaks TLS
    const struct {
        const char* name;
        quint16 port;
        std::optional<std::chrono::milliseconds> timeout; // none: the product's own
    } cases[] = {
        {"no answer to the upgrade (the product's timeout)", stalling.port(), std::nullopt},
        {"no TLS at all", silent.port(), std::chrono::milliseconds(300)},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        SocketProbe probe(localUrl(entry.port));
        // Set before connect, so that the shorter limit already holds when the attempt starts.
        if (entry.timeout)
            probe.socket->handshakeTimeout = *entry.timeout;
        probe.connect();
        ASSERT_TRUE(probe.waitForClose()) << "the test gave up first: no timeout of the socket's own";
        EXPECT_FALSE(probe.opened());
        EXPECT_EQ(probe.closes[0].code, 500);
        EXPECT_TRUE(probe.closes[0].reason.value_or(QString()).contains(QStringLiteral("timeout")))
            << probe.closes[0].reason.value_or(QString()).toStdString();
    }
    EXPECT_TRUE(stalling.received().startsWith("GET /ws HTTP/1.1"))
        << "the upgrade was sent, then it stalled";
    // Reporting the timeout is not enough: the client must also drop the connection, or a stalled
    // server would keep it open.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stalling.clientDisconnected(); }, waitMs))
        << "the stalled connection is let go";
    // One connection for one attempt: the socket reports the timeout and does not try again by
    // itself.
    EXPECT_EQ(silent.connectionCount(), 1);
}

TEST_F(WebSocketTest, AMessageOverOneMebibyteEndsTheConnection) {
    // Exactly at the limit of 1048576 bytes, so this message must pass, while the next one, a
    // single byte longer, must end the connection.
    const QByteArray largest(int(WebSocketClientProtocol::maxMessageBytes), 'a');
    ScriptedTlsServer server(pinned);
    answerUpgrade(server, switchingProtocolsResponse() + frames::serverText(largest) +
                              frames::serverText(largest + 'b') + frames::serverText("after"));
    SocketProbe probe(localUrl(server.port()));
    probe.connect();
    // The event list holds a message of a mebibyte, so the failure text is cut to 200 characters.
    ASSERT_TRUE(probe.waitForClose()) << probe.events.join(' ').left(200).toStdString();
    ASSERT_EQ(probe.messages.size(), 1)
        << "the largest allowed message arrives, nothing after the oversized one";
    EXPECT_EQ(probe.messages[0].size(), largest.size());
    // The client ends this connection on its own account and has received no close frame, so there
    // is no code to report; the cause is found in the log.
    EXPECT_EQ(probe.closes[0].code, std::nullopt);
    EXPECT_FALSE(probe.socket->isConnected());
    EXPECT_TRUE(logContains(QStringLiteral("larger than 1048576 bytes")));
}
