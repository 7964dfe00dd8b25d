// Our engine against Debian's headless Chromium (fake camera), through our signaling server over
// TLS: once with our side offering, once with Chromium offering. Video must flow both ways.
// The test plays the PC's signaling client itself with a few lines of QWebSocket, so that it
// depends on nothing but the engine, the server and the browser page.
#include "peer_pair.h"
#include "sync_wait.h"

#include "platform/diagnostics/async_report.h"
#include "platform/media/video_view.h"
#include "support/chromium_phone.h"
#include "support/test_server.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QUrl>
#include <QWebSocket>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>

using media::Json;
using media::testing::syncWait;

namespace {

const QString ourId = QStringLiteral("111111");
const QString phoneId = QStringLiteral("222222");
const QString sessionId = QStringLiteral("111111-222222");

// The PC side of one call, driven by the server's messages.
class LoopbackClient {
  public:
    explicit LoopbackClient(const TestServer& server) {
        const auto pinned = QSslCertificate::fromPath(server.certificatePath());
        QObject::connect(&_socket, &QWebSocket::sslErrors, [this, pinned](const QList<QSslError>&) {
            // Accept the test server's own certificate and nothing else.
            if (!pinned.isEmpty() && _socket.sslConfiguration().peerCertificate() == pinned.front())
                _socket.ignoreSslErrors();
            else
                _socket.abort();
        });
        QObject::connect(&_socket, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { onMessage(Json::parse(text.toStdString())); });
        QObject::connect(&_socket, &QWebSocket::connected, [this] {
            send("new", {{"name", "pc"}, {"id", ourId.toStdString()}, {"user_agent", "media-test"}});
        });
        _socket.open(QUrl(ChromiumPhone::serverUrl(server.host(), server.port())));
    }

    ~LoopbackClient() {
        if (connection)
            syncWait(connection->close());
        if (localStream)
            syncWait(localStream->dispose());
    }

    bool offers = false;
    media::gst::GstMediaEngine engine;
    std::shared_ptr<media::MediaStream> localStream;
    std::shared_ptr<media::RTCPeerConnection> connection;
    std::unique_ptr<media::VideoRenderer> renderer = engine.createVideoRenderer();
    int frames = 0;
    QElapsedTimer sinceFirstFrame;
    qint64 fullSizeAfterMs = -1;
    QSize fullSize;

  private:
    void send(const char* type, Json data) {
        Json message = {{"type", type}, {"data", std::move(data)}};
        _socket.sendTextMessage(QString::fromStdString(message.dump()));
    }

    QCoro::Task<> makeConnection() {
        localStream = co_await engine.getUserMedia(media::testing::PeerPair::captureConstraints(640, 480));
        const Json configuration = Json::parse(R"({"iceServers":[],"sdpSemantics":"plan-b"})");
        connection = co_await engine.createPeerConnection(configuration, Json::object());
        connection->onaddstream = [this](std::shared_ptr<media::MediaStream> stream) {
            if (!renderer->srcObject())
                renderer->setSrcObject(stream);
        };
        connection->onicecandidate = [this](const media::RTCIceCandidate& candidate) {
            send("candidate", {{"to", phoneId.toStdString()},
                               {"from", ourId.toStdString()},
                               {"candidate",
                                {{"sdpMLineIndex", candidate.sdpMLineIndex.value_or(0)},
                                 {"sdpMid", candidate.sdpMid.value_or(QString()).toStdString()},
                                 {"candidate", candidate.candidate.value_or(QString()).toStdString()}}},
                               {"session_id", sessionId.toStdString()}});
        };
        co_await connection->addStream(localStream);
        for (auto& candidate : _early)
            co_await connection->addIceCandidate(candidate);
        _early.clear();
    }

    void sendDescription(const char* type, const media::RTCSessionDescription& description,
                         const QString& session) {
        Json data = {{"to", phoneId.toStdString()},
                     {"from", ourId.toStdString()},
                     {"description", {{"sdp", description.sdp->toStdString()}, {"type", type}}},
                     {"session_id", session.toStdString()}};
        if (std::string(type) == "offer")
            data["media"] = "video";
        send(type, data);
    }

    QCoro::Task<> call() {
        co_await makeConnection();
        auto offer = co_await connection->createOffer(Json::object());
        co_await connection->setLocalDescription(offer);
        sendDescription("offer", offer, sessionId);
    }

    QCoro::Task<> answer(Json data) {
        _answering = true;
        _session = QString::fromStdString(data["session_id"].get<std::string>());
        co_await makeConnection();
        media::RTCSessionDescription offer;
        offer.sdp = QString::fromStdString(data["description"]["sdp"].get<std::string>());
        offer.type = QStringLiteral("offer");
        co_await connection->setRemoteDescription(offer);
        auto answer = co_await connection->createAnswer(Json::object());
        co_await connection->setLocalDescription(answer);
        sendDescription("answer", answer, _session);
    }

    void onMessage(const Json& message) {
        const std::string type = message.value("type", "");
        const Json& data = message["data"];
        if (type == "peers" && offers && !_called) {
            for (const auto& peer : data)
                if (peer.value("id", "") == phoneId.toStdString()) {
                    _called = true;
                    diagnostics::startWithoutWaiting(call(), QStringLiteral("test call"));
                }
        } else if (type == "offer" && !_answering) {
            diagnostics::startWithoutWaiting(answer(data), QStringLiteral("test answer"));
        } else if (type == "answer" && connection) {
            diagnostics::startWithoutWaiting(
                connection->setRemoteDescription(
                    {QString::fromStdString(data["description"]["sdp"].get<std::string>()),
                     QStringLiteral("answer")}),
                QStringLiteral("test remote answer"));
        } else if (type == "candidate") {
            const Json& c = data["candidate"];
            media::RTCIceCandidate candidate;
            candidate.candidate = QString::fromStdString(c.value("candidate", ""));
            if (c["sdpMid"].is_string())
                candidate.sdpMid = QString::fromStdString(c["sdpMid"].get<std::string>());
            if (c["sdpMLineIndex"].is_number_integer())
                candidate.sdpMLineIndex = c["sdpMLineIndex"].get<int>();
            if (connection)
                diagnostics::startWithoutWaiting(connection->addIceCandidate(candidate),
                                                 QStringLiteral("test candidate"));
            else
                _early.push_back(candidate);
        }
    }

    QWebSocket _socket;
    bool _called = false;
    bool _answering = false;
    QString _session;
    std::vector<media::RTCIceCandidate> _early;
};

} // namespace

TEST(ChromiumInteropTest, VideoFlowsBothWaysWhicheverSideOffers) {
    QStringList asyncErrors;
    diagnostics::setAsyncErrorObserver(
        [&](const QString& context, const QString& message) { asyncErrors << context + ": " + message; });

    for (const bool weOffer : {true, false}) {
        SCOPED_TRACE(weOffer ? "we offer" : "Chromium offers");
        TestServer server;
        LoopbackClient client(server);
        client.offers = weOffer;
        syncWait(client.renderer->initialize());
        QObject::connect(client.renderer.get(), &media::VideoRenderer::frameAvailable, [&client] {
            if (client.frames++ == 0)
                client.sinceFirstFrame.start();
            if (client.fullSizeAfterMs < 0 && client.renderer->videoWidth() == 1280 &&
                client.renderer->videoHeight() == 720)
                client.fullSizeAfterMs = client.sinceFirstFrame.elapsed();
        });

        ChromiumPhone::Options options;
        options.serverUrl = ChromiumPhone::serverUrl(server.host(), server.port());
        options.id = phoneId;
        options.mode = weOffer ? QStringLiteral("answer") : QStringLiteral("offer");
        options.width = 1280;
        options.height = 720;
        ChromiumPhone phone(options);

        // Our picture reaches the browser...
        const auto seen =
            phone.waitForLine(QRegularExpression(QStringLiteral("PHONE frames=\\d+ size=640x480")), 60000);
        EXPECT_TRUE(seen.has_value()) << phone.consoleLines().join(u'\n').toStdString();
        // ...and the browser's camera reaches our renderer at its full size.
        EXPECT_TRUE(QTest::qWaitFor([&] { return client.fullSizeAfterMs >= 0 && client.frames > 30; }, 30000))
            << "frames " << client.frames << " at " << client.renderer->videoWidth() << "x"
            << client.renderer->videoHeight();
        std::printf("[ figures  ] %s: 1280x720 reached %lld ms after the first picture\n",
                    weOffer ? "we offer" : "Chromium offers", static_cast<long long>(client.fullSizeAfterMs));
    }
    EXPECT_TRUE(asyncErrors.isEmpty()) << asyncErrors.join(u'\n').toStdString();
    diagnostics::setAsyncErrorObserver({});
}

namespace {
// How far a colour is from another, channel by channel (the picture went through a video codec).
int distance(const QColor& a, const QColor& b) {
    return std::max(
        {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The phone's pattern (red, green, blue, white quadrants) fills exactly the rectangle: its corners
// and both sides of its middle lines.
void expectPatternFills(const QImage& image, const QRect& picture) {
    const QColor red(255, 0, 0), green(0, 255, 0), blue(0, 0, 255), white(255, 255, 255);
    const int in = 4; // codec and scaling blur a few pixels at the edges
    const QPoint centre = picture.center();
    const struct {
        const char* where;
        QPoint at;
        QColor colour;
    } probes[] = {
        {"top left corner", picture.topLeft() + QPoint(in, in), red},
        {"top right corner", picture.topRight() + QPoint(-in, in), green},
        {"bottom left corner", picture.bottomLeft() + QPoint(in, -in), blue},
        {"bottom right corner", picture.bottomRight() + QPoint(-in, -in), white},
        {"left of the middle", centre + QPoint(-2 * in, -2 * in), red},
        {"right of the middle", centre + QPoint(2 * in, -2 * in), green},
        {"below the middle", centre + QPoint(-2 * in, 2 * in), blue},
    };
    for (const auto& probe : probes) {
        const QColor seen = image.pixelColor(probe.at);
        EXPECT_LE(distance(seen, probe.colour), 60) << probe.where << " at " << probe.at.x() << ","
                                                    << probe.at.y() << ": " << seen.name().toStdString();
    }
}
} // namespace

// The picture is scaled in the pipeline to the size the view shows it at, and again after a
// resize, while the received size and a still stay at the phone's 1280x720.
TEST(ChromiumInteropTest, PictureArrivesAtTheShownSizeAndStillsAtTheReceivedSize) {
    TestServer server;
    LoopbackClient client(server);
    syncWait(client.renderer->initialize());
    media::VideoView view;
    view.setBackgroundColor(Qt::black);
    view.resize(480, 360);
    view.show();
    view.setRenderer(client.renderer.get());

    ChromiumPhone::Options options;
    options.serverUrl = ChromiumPhone::serverUrl(server.host(), server.port());
    options.id = phoneId;
    options.mode = QStringLiteral("offer");
    options.width = 1280;
    options.height = 720;
    options.camera = QStringLiteral("pattern");
    ChromiumPhone phone(options);

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return client.renderer->videoWidth() == 1280 && client.renderer->videoHeight() == 720; },
        60000))
        << "frames at " << client.renderer->videoWidth() << "x" << client.renderer->videoHeight();

    for (const QSize viewSize : {QSize(480, 360), QSize(800, 600)}) {
        SCOPED_TRACE(viewSize.width());
        view.resize(viewSize);
        const QSize shown(viewSize.width(), viewSize.width() * 9 / 16);
        EXPECT_TRUE(QTest::qWaitFor([&] { return client.renderer->latestFrame().size() == shown; }, 10000))
            << "frames arrive at " << client.renderer->latestFrame().width() << "x"
            << client.renderer->latestFrame().height();
        EXPECT_EQ(client.renderer->videoWidth(), 1280);
        EXPECT_EQ(client.renderer->videoHeight(), 720);

        const QRect picture = view.pictureRect().toAlignedRect();
        EXPECT_EQ(picture.size(), shown);
        const QImage shot = view.grab().toImage();
        expectPatternFills(shot, picture);
        // Nothing of the picture spills into the bands above and below it.
        EXPECT_EQ(shot.pixelColor(picture.left() + 10, picture.top() - 2), QColor(Qt::black));
        EXPECT_EQ(shot.pixelColor(picture.right() - 10, picture.bottom() + 2), QColor(Qt::black));

        const QImage still = client.renderer->snapshotFrame();
        EXPECT_EQ(still.size(), QSize(1280, 720));
        expectPatternFills(still, still.rect());
    }
}

// A browser phone with Chromium's defaults (bench/pages/sender.html: a 1280x720 canvas, nothing set
// on its sender; the test phone keeps its resolution on purpose and so cannot show this) sends its
// full size soon after its first picture, whichever side offers. Left to itself, Chromium starts
// such a source at 640x360 and climbs for 10-25 s; what we write in our descriptions decides it.
// Its encoder's own account must show no time held back by the bandwidth estimate; on a machine
// too slow to encode 720p in time it may stay lower for the CPU, whatever we write.
// A phone that sends its sound as well is asked for too, when we offer. (When such a phone offers,
// Chromium's encoder starts at its default 300 kbit/s before any estimate reaches it, drops the
// first 720p frames as too large and climbs back from 960x540 for 4-10 s: nothing in our answer
// has changed that yet; bench/screen-latency.sh with PHONE_AUDIO=1 shows it.)
TEST(ChromiumInteropTest, BrowserWithItsDefaultsSendsFullSizeSoonAfterItsFirstPicture) {
    const struct {
        bool weOffer;
        const char* sound; // the page's "audio": none, or its sound track added after the picture's
        const char* name;
    } cases[] = {
        {true, "none", "we offer"},
        {false, "none", "Chromium offers"},
        {true, "after", "we offer, the phone sends sound"},
    };
    for (const auto& each : cases) {
        const bool weOffer = each.weOffer;
        SCOPED_TRACE(each.name);
        TestServer server;
        LoopbackClient client(server);
        client.offers = weOffer;
        syncWait(client.renderer->initialize());
        QObject::connect(client.renderer.get(), &media::VideoRenderer::frameAvailable, [&client] {
            if (client.frames++ == 0)
                client.sinceFirstFrame.start();
            if (client.fullSizeAfterMs < 0 && client.renderer->videoWidth() == 1280 &&
                client.renderer->videoHeight() == 720)
                client.fullSizeAfterMs = client.sinceFirstFrame.elapsed();
        });

        ChromiumPhone::Options options;
        QUrl page = QUrl::fromLocalFile(QStringLiteral(KAVELO_SOURCE_DIR "/bench/pages/sender.html"));
        // An empty offerTo: the page offers to nobody and answers our offer.
        page.setQuery(QStringLiteral("server=%1&id=%2&audio=%3%4")
                          .arg(ChromiumPhone::serverUrl(server.host(), server.port()), phoneId,
                               QString::fromLatin1(each.sound),
                               weOffer ? QStringLiteral("&offerTo=") : QString()));
        options.page = page.toString();
        ChromiumPhone phone(options);

        ASSERT_TRUE(QTest::qWaitFor([&] { return client.frames > 0; }, 60000))
            << phone.consoleLines().join(u'\n').toStdString();
        // How soon is a figure (printed below; bench/screen-latency.sh measures it on an idle
        // machine), not a check: a loaded machine encodes late. What tells our hints' work apart from
        // Chromium's own climb of 10-25 s is its encoder's account of why it sent less.
        const bool fullSize = QTest::qWaitFor([&] { return client.fullSizeAfterMs >= 0; }, 30000);

        // Chromium sends less than its full size for one of two reasons: its bandwidth estimate,
        // which our hints decide, or a machine too slow to encode 720p in time, which they cannot.
        // Only the first is ours; its encoder's own account tells them apart.
        const auto limitsText = phone.evaluate(QStringLiteral("Object.values(window.sendLimits)[0] || null"));
        const QJsonObject limits = QJsonDocument::fromJson(limitsText.value_or(QString()).toUtf8()).object();
        const double bandwidthSeconds = limits["seconds"].toObject()["bandwidth"].toDouble();
        const double cpuSeconds = limits["seconds"].toObject()["cpu"].toDouble();
        std::printf("[ figures  ] %s, Chromium's defaults: 1280x720 reached %lld ms after the first "
                    "picture; its encoder held back %.1f s by bandwidth, %.1f s by CPU\n",
                    each.name, static_cast<long long>(client.fullSizeAfterMs), bandwidthSeconds, cpuSeconds);
        ASSERT_FALSE(limits.isEmpty()) << "no encoder statistics from the page: "
                                       << limitsText.value_or(QStringLiteral("none")).toStdString();
        EXPECT_LE(bandwidthSeconds, 1.0) << "its bandwidth estimate held it below its full size";
        if (!fullSize) {
            EXPECT_GT(cpuSeconds, 0.0)
                << "30 s after the first picture still " << client.renderer->videoWidth() << "x"
                << client.renderer->videoHeight() << ", and not for the CPU ("
                << limits["reason"].toString().toStdString() << ")";
        }
    }
}
