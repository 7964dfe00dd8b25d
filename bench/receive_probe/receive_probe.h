#pragma once
// The receiving end of the latency benchmark: our media engine and VideoView in a real window.
// It registers with the signaling server, answers the sender's offer receive-only, paints the
// received stream and, for every painted frame, writes one line to the samples file:
//   <sender_ms> <painted_ms> <width> <height> <announced_ms>
// (sender_ms is the time code read from the frame, -1 when unreadable; painted_ms is the wall
// clock in ms since the epoch, taken as the paint finishes; announced_ms the wall clock when the
// renderer last announced a new frame on the Qt thread).

#include "platform/media/media_engine.h"
#include "platform/media/video_view.h"

#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <memory>
#include <vector>

class SimpleWebSocket;

class ReceiveProbe : public QObject {
    Q_OBJECT
  public:
    struct Options {
        QString serverUrl; // wss://127.0.0.1:<port>/ws
        QString id;        // own client id
        QString samplesPath;
        QSize windowSize{1920, 1080};
    };

    ReceiveProbe(Options options, std::unique_ptr<media::MediaEngine> engine);
    ~ReceiveProbe() override;

    // Shows the window, prepares the renderer and connects to the server.
    QCoro::Task<> start();

  private:
    void _onMessage(const QString& text);
    QCoro::Task<> _answer(media::Json data);
    QCoro::Task<> _addCandidate(media::Json candidate);
    void _send(const char* type, media::Json data);
    void _onFramePainted(const QImage& frame);

    Options _options;
    std::unique_ptr<media::MediaEngine> _engine;
    std::unique_ptr<media::VideoRenderer> _renderer;
    media::VideoView _view;
    std::unique_ptr<SimpleWebSocket> _socket;

    std::shared_ptr<media::RTCPeerConnection> _peerConnection;
    QString _peerId;
    QString _sessionId;
    bool _remoteDescriptionSet = false;
    std::vector<media::Json> _pendingCandidates;

    double _frameAnnouncedMs = 0;
    int _unreadableSaved = 0;
    QFile _samplesFile;
    QTextStream _samples;
    QTimer _flushTimer;
};
