// receive_latency_probe: our engine and VideoView receiving the benchmark sender's stream in a
// real window. Usage:
//   receive_latency_probe --server wss://127.0.0.1:PORT/ws --samples FILE [--id ID] [--size WxH]
// The server certificate comes from KAVELO_SERVER_CERT; set KAVELO_ICE_LOOPBACK=1 on one machine.

#include "receive_probe.h"

#include "platform/diagnostics/async_report.h"
#include "platform/media/gst/gst_media_engine.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption serverOption("server", "Signaling WebSocket URL.", "url");
    const QCommandLineOption samplesOption("samples", "File for one line per painted frame.", "file");
    const QCommandLineOption idOption("id", "Own client id.", "id", "200001");
    const QCommandLineOption sizeOption("size", "Window size.", "WxH", "1920x1080");
    parser.addOptions({serverOption, samplesOption, idOption, sizeOption});
    parser.process(app);
    if (!parser.isSet(serverOption) || !parser.isSet(samplesOption))
        parser.showHelp(2);
    const QStringList size = parser.value(sizeOption).split('x');
    if (size.size() != 2 || size[0].toInt() <= 0 || size[1].toInt() <= 0)
        parser.showHelp(2);

    ReceiveProbe probe({parser.value(serverOption), parser.value(idOption), parser.value(samplesOption),
                        QSize(size[0].toInt(), size[1].toInt())},
                       std::make_unique<media::gst::GstMediaEngine>());
    diagnostics::startWithoutWaiting(probe.start(), "start probe");
    return app.exec();
}
