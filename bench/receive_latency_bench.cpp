// Receive latency benchmark: headless Chromium sends a 1280x720, 30 fps canvas carrying its clock
// to two receivers through our signaling server on loopback: this process (the engine and a
// VideoView, as in the application) and a second headless Chromium. Prints, per receiver, the
// latency from the sender's drawing to the painted (ours) or presented (Chromium) frame, frames
// per second shown, seconds from the first frame to full size, and CPU as a share of one core.
#include "platform/media/gst/gst_media_engine.h"
#include "platform/media/video_view.h"
#include "support/test_server.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest/QTest>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

using Json = nlohmann::ordered_json;

namespace {

const QString benchDir = QStringLiteral(KAVELO_SOURCE_DIR "/bench");

struct Samples {
    std::vector<double> latencies;
    qint64 firstFrameMs = -1;
    qint64 fullSizeMs = -1;
    int frames = 0;
    void add(double latency, int width, int height, qint64 nowMs, bool measuring) {
        if (firstFrameMs < 0)
            firstFrameMs = nowMs;
        if (fullSizeMs < 0 && width == 1280 && height == 720)
            fullSizeMs = nowMs;
        if (measuring) {
            latencies.push_back(latency);
            ++frames;
        }
    }
    double percentile(double p) {
        if (latencies.empty())
            return -1;
        std::sort(latencies.begin(), latencies.end());
        return latencies[std::min(latencies.size() - 1, size_t(p * double(latencies.size())))];
    }
};

// Reads the 44-bit millisecond clock the sender draws along the top edge (see timecode.js).
qint64 readTimecode(const QImage& frame) {
    const double scale = frame.width() / 1280.0;
    qint64 ms = 0;
    for (int bit = 0; bit < 44; ++bit) {
        const QRgb pixel = frame.pixel(int((bit * 24 + 12) * scale), int(12 * scale));
        ms = ms * 2 + (qGreen(pixel) > 128 ? 1 : 0);
    }
    return ms;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of every process whose command line names the given profile folder.
double chromiumCpuSeconds(const QString& profile) {
    double total = 0;
    const long ticks = sysconf(_SC_CLK_TCK);
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().contains(profile.toUtf8()))
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromLatin1(stat.readAll());
        const QStringList fields = text.mid(text.lastIndexOf(u')') + 2).split(u' ');
        total += (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(ticks);
    }
    return total;
}

class Chromium {
  public:
    Chromium(const QString& page, const QString& query) {
        QStringList arguments = {"--headless",
                                 "--no-sandbox",
                                 "--disable-gpu",
                                 "--disable-quic",
                                 "--no-first-run",
                                 "--disable-background-networking",
                                 "--disable-component-update",
                                 "--disable-sync",
                                 "--use-fake-ui-for-media-stream",
                                 "--allow-loopback-in-peer-connection",
                                 "--disable-features=WebRtcHideLocalIpsWithMdns",
                                 "--autoplay-policy=no-user-gesture-required",
                                 "--ignore-certificate-errors",
                                 "--allow-file-access-from-files",
                                 "--enable-logging=stderr",
                                 "--v=0",
                                 "--user-data-dir=" + profile.path(),
                                 "--remote-debugging-port=0",
                                 QUrl::fromLocalFile(benchDir + "/" + page).toString() + "?" + query};
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyRead, [this] {
            buffer += process.readAll();
            int end;
            while ((end = int(buffer.indexOf('\n'))) >= 0) {
                const QString line = QString::fromUtf8(buffer.left(end));
                buffer.remove(0, end + 1);
                if (onLine)
                    onLine(line);
            }
        });
        process.start(QStringLiteral("chromium"), arguments);
    }
    ~Chromium() {
        process.kill();
        process.waitForFinished(5000);
    }
    QTemporaryDir profile;
    QProcess process;
    QByteArray buffer;
    std::function<void(const QString&)> onLine;
};

// This process's receiver: answers the sender receive-only and paints into a VideoView.
class AppReceiver {
  public:
    AppReceiver(const TestServer& server, const QString& selfId) : _selfId(selfId) {
        const auto pinned = QSslCertificate::fromPath(server.certificatePath());
        QObject::connect(&_socket, &QWebSocket::sslErrors, [this, pinned](const QList<QSslError>&) {
            if (!pinned.isEmpty() && _socket.sslConfiguration().peerCertificate() == pinned.front())
                _socket.ignoreSslErrors();
        });
        QObject::connect(&_socket, &QWebSocket::connected, [this] {
            send("new", {{"name", "app"}, {"id", _selfId.toStdString()}, {"user_agent", "bench"}});
        });
        QObject::connect(&_socket, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { onMessage(Json::parse(text.toStdString())); });
        _socket.open(QUrl(QStringLiteral("wss://%1:%2/ws").arg(server.host()).arg(server.port())));
        QCoro::waitFor(renderer->initialize());
        view.setRenderer(renderer.get());
        view.setBackgroundColor(Qt::black);
        view.resize(1920, 1080);
        view.show();
    }

    media::gst::GstMediaEngine engine;
    std::unique_ptr<media::VideoRenderer> renderer = engine.createVideoRenderer();
    media::VideoView view;

  private:
    void send(const char* type, Json data) {
        _socket.sendTextMessage(
            QString::fromStdString(Json{{"type", type}, {"data", std::move(data)}}.dump()));
    }

    QCoro::Task<> answer(Json data) {
        const std::string from = data["from"].get<std::string>();
        const std::string session = data["session_id"].get<std::string>();
        const Json configuration = Json::parse(R"({"iceServers":[]})");
        _connection = co_await engine.createPeerConnection(configuration, Json::object());
        _connection->onaddstream = [this](std::shared_ptr<media::MediaStream> stream) {
            renderer->setSrcObject(stream);
        };
        _connection->onicecandidate = [this, from, session](const media::RTCIceCandidate& candidate) {
            Json c = {{"sdpMLineIndex", candidate.sdpMLineIndex.value_or(0)},
                      {"sdpMid", candidate.sdpMid.value_or(QString()).toStdString()},
                      {"candidate", candidate.candidate.value_or(QString()).toStdString()}};
            send("candidate",
                 {{"to", from}, {"from", _selfId.toStdString()}, {"candidate", c}, {"session_id", session}});
        };
        media::RTCSessionDescription offer;
        offer.sdp = QString::fromStdString(data["description"]["sdp"].get<std::string>());
        offer.type = QStringLiteral("offer");
        co_await _connection->setRemoteDescription(offer);
        for (const auto& candidate : _early)
            co_await _connection->addIceCandidate(candidate);
        const auto answer = co_await _connection->createAnswer(Json::object());
        co_await _connection->setLocalDescription(answer);
        Json description = {{"sdp", answer.sdp->toStdString()}, {"type", "answer"}};
        send("answer", {{"to", from},
                        {"from", _selfId.toStdString()},
                        {"description", description},
                        {"session_id", session}});
    }

    void onMessage(const Json& message) {
        const std::string type = message.value("type", "");
        const Json& data = message["data"];
        if (type == "offer") {
            _pending = answer(data);
        } else if (type == "candidate") {
            media::RTCIceCandidate candidate;
            candidate.candidate = QString::fromStdString(data["candidate"].value("candidate", ""));
            if (data["candidate"]["sdpMLineIndex"].is_number_integer())
                candidate.sdpMLineIndex = data["candidate"]["sdpMLineIndex"].get<int>();
            if (_connection)
                _tasks.push_back(_connection->addIceCandidate(candidate));
            else
                _early.push_back(candidate);
        }
    }

    QString _selfId;
    QWebSocket _socket;
    std::shared_ptr<media::RTCPeerConnection> _connection;
    std::vector<media::RTCIceCandidate> _early;
    QCoro::Task<> _pending;
    std::vector<QCoro::Task<>> _tasks;
};

} // namespace

int main(int argc, char** argv) {
    qputenv("KAVELO_ICE_LOOPBACK", "1");
    QApplication app(argc, argv);
    const int measureSeconds = qEnvironmentVariableIntValue("BENCH_SECONDS") > 0
                                   ? qEnvironmentVariableIntValue("BENCH_SECONDS")
                                   : 20;

    TestServer server;
    const QString url = QStringLiteral("wss://%1:%2/ws").arg(server.host()).arg(server.port());
    QElapsedTimer clock;
    clock.start();
    bool measuring = false;
    Samples app_, chromium_;

    AppReceiver ours(server, QStringLiteral("100001"));
    QObject::connect(&ours.view, &media::VideoView::framePainted, [&](const QImage& frame) {
        const double latency = double(QDateTime::currentMSecsSinceEpoch() - readTimecode(frame));
        app_.add(latency, frame.width(), frame.height(), clock.elapsed(), measuring);
    });
    QTest::qWait(1500);
    Chromium receiver(QStringLiteral("receiver.html"), "id=100002&server=" + QUrl::toPercentEncoding(url));
    const QRegularExpression frameLine(QStringLiteral("BENCH frame (-?[0-9.]+) ([0-9]+)x([0-9]+)"));
    receiver.onLine = [&](const QString& line) {
        const auto match = frameLine.match(line);
        if (match.hasMatch())
            chromium_.add(match.captured(1).toDouble(), match.captured(2).toInt(), match.captured(3).toInt(),
                          clock.elapsed(), measuring);
    };
    QTest::qWait(3000);
    Chromium sender(QStringLiteral("sender.html"), "id=100000&server=" + QUrl::toPercentEncoding(url));

    if (!QTest::qWaitFor([&] { return app_.firstFrameMs >= 0 && chromium_.firstFrameMs >= 0; }, 60000)) {
        std::fprintf(stderr, "no frames: app %d chromium %d\n", int(app_.firstFrameMs >= 0),
                     int(chromium_.firstFrameMs >= 0));
        return 1;
    }
    QTest::qWait(5000); // settle
    measuring = true;
    const double appCpu0 = processCpuSeconds();
    const double chromiumCpu0 = chromiumCpuSeconds(receiver.profile.path());
    QElapsedTimer window;
    window.start();
    QTest::qWait(measureSeconds * 1000);
    measuring = false;
    const double seconds = double(window.elapsed()) / 1000.0;
    const double appCpu = (processCpuSeconds() - appCpu0) / seconds;
    const double chromiumCpu = (chromiumCpuSeconds(receiver.profile.path()) - chromiumCpu0) / seconds;

    auto print = [&](const char* name, Samples& s, double cpu) {
        const double fullSize = s.fullSizeMs < 0 ? -1 : double(s.fullSizeMs - s.firstFrameMs) / 1000.0;
        std::printf("receiver=%s latency_median_ms=%.1f latency_p95_ms=%.1f shown_fps=%.1f full_res_s=%.2f "
                    "cpu_core_share=%.3f\n",
                    name, s.percentile(0.5), s.percentile(0.95), double(s.frames) / seconds, fullSize, cpu);
    };
    receiver.onLine = nullptr; // the browser may still print while it is stopped
    print("app", app_, appCpu);
    print("chromium", chromium_, chromiumCpu);
    std::fflush(stdout);
    return 0;
}
