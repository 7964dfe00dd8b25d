// The phone page as the server serves it to a phone browser: its own files with their headers, and
// nothing else, however the path is written.

#include "support/test_server.h"

#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// A status of 0 means that no answer was read: the TLS connection failed, or no complete header
// came in time. It matches neither 200 nor 404, so a failed exchange can't pass for an expected
// answer.
struct RawAnswer {
    int status = 0;
    // A header sent twice keeps its last value, because each line overwrites the entry of the same
    // name.
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// Sends the request line exactly as given over TLS (no client library tidies the path first) and reads
// one answer.
RawAnswer rawGet(const TestServer& server, const QByteArray& target) {
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // This replaces the default set of authorities, so the handshake succeeds only if the server's
    // certificate verifies against this one file.
    tls.setCaCertificates(QSslCertificate::fromPath(server.certificatePath()));
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(server.host(), server.port());
    RawAnswer answer;
    if (!socket.waitForEncrypted(20000)) {
        ADD_FAILURE() << "TLS: " << socket.errorString().toStdString();
        return answer;
    }
    const QByteArray host = server.host().toLatin1() + ':' + QByteArray::number(server.port());
    // The target goes in without escaping, so "%2e%2e" and a backslash reach the server as
    // written.
    socket.write("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    QByteArray received;
    // -1 marks the blank line after the headers as not found yet. It also makes the header parsing
    // below run just once.
    qsizetype headerEnd = -1;
    qsizetype contentLength = -1;
    (void)QTest::qWaitFor(
        [&] {
            // Waits in short steps, so that the condition below is checked again even when nothing
            // arrives.
            socket.waitForReadyRead(100);
            received += socket.readAll();
            // The search covers everything received so far, so a blank line split over two reads
            // is still found.
            if (headerEnd < 0 && (headerEnd = received.indexOf("\r\n\r\n")) >= 0) {
                const QList<QByteArray> lines = received.left(headerEnd).split('\n');
                // "HTTP/1.1 200 OK" split at the spaces gives "200" as part 1. A malformed line
                // gives an empty part, hence 0.
                answer.status = lines.value(0).split(' ').value(1).toInt();
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const qsizetype colon = lines[i].indexOf(':');
                    if (colon > 0)
                        answer.headers[lines[i].left(colon).trimmed().toLower()] =
                            lines[i].mid(colon + 1).trimmed();
                }
                // Without a Content-Length the body counts as empty, and the wait ends with the
                // headers.
                contentLength = answer.headers.value("content-length", "0").toLongLong();
            }
            // With headerEnd at 200 and a length of 50, the answer is complete at 254 bytes: the
            // blank line's four bytes count too. A closed connection ends the wait early.
            return (headerEnd >= 0 && received.size() >= headerEnd + 4 + contentLength) ||
                   socket.state() == QAbstractSocket::UnconnectedState;
        },
        20000);
    EXPECT_GE(headerEnd, 0) << "no answer to " << target.toStdString();
    // Takes all bytes after the headers, not just contentLength of them, so surplus bytes show up
    // in the body comparison.
    if (headerEnd >= 0)
        answer.body = received.mid(headerEnd + 4);
    return answer;
}

// Reads the file from the source tree, the reference for what the server must send. If it can't be
// opened, the test is marked as failed and the result is empty.
QByteArray sourceFile(const char* name) {
    QFile file(QStringLiteral(KAVELO_SOURCE_DIR "/server/phone/") + QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

TEST(PhonePage, EachFileIsServedWithItsTypeUncachedAndLockedToItsOrigin) {
    TestServer server;
    ASSERT_TRUE(server.isRunning());
    struct Case {
        const char* path;
        const char* file;
        const char* contentType;
    };
    const Case cases[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/phone.js", "phone.js", "text/javascript; charset=utf-8"},
        {"/signaling_client.js", "signaling_client.js", "text/javascript; charset=utf-8"},
        {"/phone.css", "phone.css", "text/css; charset=utf-8"},
    };
    // The port is known only once the server runs, so the expected socket address is put together
    // here.
    const QByteArray ownSocket = "wss://127.0.0.1:" + QByteArray::number(server.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const RawAnswer answer = rawGet(server, c.path);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, sourceFile(c.file));
        EXPECT_EQ(answer.headers.value("content-type").toStdString(), c.contentType);
        EXPECT_EQ(answer.headers.value("cache-control").toStdString(), "no-store");
        EXPECT_EQ(answer.headers.value("x-content-type-options").toStdString(), "nosniff");

        // Everything from the page's own origin, the socket to this very server, nothing else.
        const QByteArray policy = answer.headers.value("content-security-policy");
        QMap<QByteArray, QByteArray> directives;
        // "default-src 'none'; script-src 'self'" becomes two entries, each split at its first
        // space, so the checks don't depend on the order of the directives. An empty part after a
        // last ';' gets an empty name, which no check looks up.
        for (const QByteArray& directive : policy.split(';')) {
            const QByteArray trimmed = directive.trimmed();
            directives[trimmed.left(trimmed.indexOf(' '))] = trimmed.mid(trimmed.indexOf(' ') + 1);
        }
        EXPECT_EQ(directives.value("default-src").toStdString(), "'none'") << policy.toStdString();
        EXPECT_EQ(directives.value("script-src").toStdString(), "'self'") << policy.toStdString();
        EXPECT_EQ(directives.value("style-src").toStdString(), "'self'") << policy.toStdString();
        EXPECT_EQ(directives.value("connect-src").toStdString(), ("'self' " + ownSocket).toStdString())
            << policy.toStdString();
        EXPECT_EQ(directives.value("frame-ancestors").toStdString(), "'none'") << policy.toStdString();
        // Searches the whole policy, so 'unsafe-inline' or 'unsafe-eval' is also caught in a
        // directive not checked above.
        EXPECT_FALSE(policy.contains("unsafe")) << policy.toStdString();
    }
}

TEST(PhonePage, OtherPathsGetNotFoundAndNothingOfAnyFile) {
    TestServer server;
    ASSERT_TRUE(server.isRunning());
    // The server's own program sits one folder above the page's files; its key is in the certificate
    // folder.
    const QByteArray key = "/../../" + QFileInfo(server.keyPath()).fileName().toLatin1();
    // Near misses of the served paths (case, trailing slash, the file name behind "/") stand
    // beside climbs out of the folder, written plainly, percent-encoded and with a backslash.
    const QByteArray targets[] = {
        "/index.html",
        "/phone",
        "/phone/phone.js",
        "/phone.js/",
        "/PHONE.JS",
        "/phone_js",
        "/favicon.ico",
        "/kavelo-server.key",
        "/../KAVELO_Server",
        "/phone/../KAVELO_Server",
        "/%2e%2e/KAVELO_Server",
        "/..%2fKAVELO_Server",
        "/phone.js/../../KAVELO_Server",
        "/..\\KAVELO_Server",
        key,
        "/" + QFile::encodeName(server.keyPath()),
        "//etc/passwd",
    };
    for (const QByteArray& target : targets) {
        SCOPED_TRACE(target.toStdString());
        const RawAnswer answer = rawGet(server, target);
        EXPECT_EQ(answer.status, 404);
        // "ELF" is in the first bytes of each Linux executable. These texts tell which kind of
        // file leaked, where the status alone would not.
        EXPECT_FALSE(answer.body.contains("ELF")) << "the server's program was served";
        EXPECT_FALSE(answer.body.contains("PRIVATE KEY")) << "the server's key was served";
        EXPECT_FALSE(answer.body.contains("<html")) << "a page file was served";
        EXPECT_FALSE(answer.body.contains("root:")) << "a system file was served";
    }
    EXPECT_TRUE(server.isRunning());
}

} // namespace
