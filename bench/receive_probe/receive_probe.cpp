#include "receive_probe.h"

#include "time_code.h"

#include "platform/diagnostics/async_report.h"
#include "platform/diagnostics/log.h"
#include "view/src/utils/websocket.h"

#include <chrono>

namespace {
double wallClockMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

QString text(const media::Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Built outside the coroutines: g++ 12 cannot compile nested braced JSON initialisers inside one.
media::Json noIceServers() {
    return {{"iceServers", media::Json::array()}};
}

media::Json answerData(const QString& to, const QString& from, const media::RTCSessionDescription& answer,
                       const QString& sessionId) {
    return {{"to", to.toStdString()},
            {"from", from.toStdString()},
            {"description",
             {{"sdp", answer.sdp.value_or(QString()).toStdString()},
              {"type", answer.type.value_or(QString()).toStdString()}}},
            {"session_id", sessionId.toStdString()}};
}
} // namespace

ReceiveProbe::ReceiveProbe(Options options, std::unique_ptr<media::MediaEngine> engine)
    : _options(std::move(options)), _engine(std::move(engine)) {
    _view.setWindowTitle(QStringLiteral("receive latency probe"));
    _view.setBackgroundColor(Qt::black);
    _view.resize(_options.windowSize);
    _view.move(0, 0);
    connect(&_view, &media::VideoView::framePainted, this, &ReceiveProbe::_onFramePainted);

    _samplesFile.setFileName(_options.samplesPath);
    if (!_samplesFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        qFatal("cannot write %s", qPrintable(_options.samplesPath));
    _samples.setDevice(&_samplesFile);
    // The benchmark script reads the file while we run: hand it over once a second.
    connect(&_flushTimer, &QTimer::timeout, this, [this] { _samples.flush(); });
    _flushTimer.start(1000);
}

ReceiveProbe::~ReceiveProbe() {
    _samples.flush();
    if (_peerConnection)
        diagnostics::startWithoutWaiting(_peerConnection->close(), "close peer connection");
}

QCoro::Task<> ReceiveProbe::start() {
    _view.show();
    _renderer = _engine->createVideoRenderer();
    co_await _renderer->initialize();
    _view.setRenderer(_renderer.get());
    // When the renderer announces a new frame on the Qt thread: splits the latency into the part
    // before the view (network, decoding, handover) and the painting.
    connect(_renderer.get(), &media::VideoRenderer::frameAvailable, this,
            [this] { _frameAnnouncedMs = wallClockMs(); });

    _socket = std::make_unique<SimpleWebSocket>(_options.serverUrl);
    _socket->onOpen = [this] {
        _send("new",
              {{"name", "bench-probe"}, {"id", _options.id.toStdString()}, {"user_agent", "receive-probe"}});
    };
    _socket->onMessage = [this](const QString& message) { _onMessage(message); };
    _socket->onClose = [](std::optional<int> code, std::optional<QString> reason) {
        diagnostics::logLine(QStringLiteral("PROBE socket closed code=%1 %2")
                                 .arg(code.value_or(0))
                                 .arg(reason.value_or(QString())));
    };
    co_await _socket->connect();
}

void ReceiveProbe::_send(const char* type, media::Json data) {
    media::Json message;
    message["type"] = type;
    message["data"] = std::move(data);
    _socket->send(QString::fromStdString(message.dump()));
}

void ReceiveProbe::_onMessage(const QString& text_) {
    const auto message = media::Json::parse(text_.toStdString(), nullptr, false);
    if (!message.is_object())
        return;
    const std::string type = message.value("type", "");
    const media::Json& data = message.contains("data") ? message["data"] : media::Json();
    if (type == "offer" && data.is_object()) {
        diagnostics::startWithoutWaiting(_answer(data), "answer offer");
    } else if (type == "candidate" && data.is_object() &&
               text(data.value("session_id", media::Json())) == _sessionId) {
        if (_remoteDescriptionSet)
            diagnostics::startWithoutWaiting(_addCandidate(data["candidate"]), "add candidate");
        else
            _pendingCandidates.push_back(data["candidate"]);
    }
}

QCoro::Task<> ReceiveProbe::_answer(media::Json data) {
    if (_peerConnection) {
        _renderer->setSrcObject(nullptr);
        co_await _peerConnection->close();
    }
    _peerId = text(data["from"]);
    _sessionId = text(data["session_id"]);
    _remoteDescriptionSet = false;
    _pendingCandidates.clear();
    diagnostics::logLine(QStringLiteral("PROBE offer from=%1 session=%2").arg(_peerId, _sessionId));

    // Receive only: the benchmark measures the receiving path alone.
    _peerConnection = co_await _engine->createPeerConnection(noIceServers(), media::Json::object());
    const QString peerId = _peerId;
    const QString sessionId = _sessionId;
    _peerConnection->onaddstream = [this](std::shared_ptr<media::MediaStream> stream) {
        diagnostics::logLine(QStringLiteral("PROBE stream %1").arg(stream->id()));
        _renderer->setSrcObject(stream);
    };
    _peerConnection->onicecandidate = [this, peerId, sessionId](const media::RTCIceCandidate& candidate) {
        media::Json line;
        line["sdpMLineIndex"] =
            candidate.sdpMLineIndex ? media::Json(*candidate.sdpMLineIndex) : media::Json();
        line["sdpMid"] = candidate.sdpMid ? media::Json(candidate.sdpMid->toStdString()) : media::Json();
        line["candidate"] = candidate.candidate.value_or(QString()).toStdString();
        _send("candidate", {{"to", peerId.toStdString()},
                            {"from", _options.id.toStdString()},
                            {"candidate", line},
                            {"session_id", sessionId.toStdString()}});
    };
    _peerConnection->oniceconnectionstatechange = [](media::RTCIceConnectionState state) {
        diagnostics::logLine(QStringLiteral("PROBE ice state=%1").arg(int(state)));
    };

    const media::Json& description = data["description"];
    media::RTCSessionDescription offer;
    offer.sdp = text(description.value("sdp", media::Json()));
    offer.type = text(description.value("type", media::Json()));
    co_await _peerConnection->setRemoteDescription(offer);
    auto answer = co_await _peerConnection->createAnswer(media::Json::object());
    co_await _peerConnection->setLocalDescription(answer);
    _send("answer", answerData(peerId, _options.id, answer, sessionId));
    _remoteDescriptionSet = true;
    auto pending = std::move(_pendingCandidates);
    _pendingCandidates.clear();
    for (auto& candidate : pending)
        co_await _addCandidate(candidate);
}

QCoro::Task<> ReceiveProbe::_addCandidate(media::Json candidate) {
    if (!_peerConnection || !candidate.is_object())
        co_return;
    media::RTCIceCandidate ice;
    ice.candidate = text(candidate.value("candidate", media::Json()));
    if (candidate.contains("sdpMid") && candidate["sdpMid"].is_string())
        ice.sdpMid = text(candidate["sdpMid"]);
    if (candidate.contains("sdpMLineIndex") && candidate["sdpMLineIndex"].is_number_integer())
        ice.sdpMLineIndex = candidate["sdpMLineIndex"].get<int>();
    co_await _peerConnection->addIceCandidate(ice);
}

void ReceiveProbe::_onFramePainted(const QImage& frame) {
    const double paintedMs = wallClockMs();
    const auto code = TimeCode::read(frame);
    // For a look at what an unreadable frame was: the first few go to the folder named by
    // RECEIVE_PROBE_SAVE_UNREADABLE, if set.
    static const QString saveFolder = qEnvironmentVariable("RECEIVE_PROBE_SAVE_UNREADABLE");
    if (!code && !saveFolder.isEmpty() && _unreadableSaved < 5)
        frame.save(QStringLiteral("%1/unreadable-%2.png").arg(saveFolder).arg(++_unreadableSaved));
    _samples << (code ? *code : -1) << ' ' << QString::number(paintedMs, 'f', 3) << ' ' << frame.width()
             << ' ' << frame.height() << ' ' << QString::number(_frameAnnouncedMs, 'f', 3) << '\n';
}
