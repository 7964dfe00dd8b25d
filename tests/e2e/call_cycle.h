#pragma once
// Whole calls as a user meets them, for tests that make many: the call screen with the real
// GStreamer engine, our server over loopback TLS, and headless Chromium playing the phone. The
// phone calls, its picture arrives, the phone hangs up and the screen goes.

#include "platform/media/gst/gst_media_engine.h"
#include "support/chromium_phone.h"
#include "support/e2e/e2e_engine.h"
#include "support/test_server.h"
#include "view/src/call_sample/call_sample.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTest>

#include <memory>

// What this process holds now: descriptors, threads, resident memory.
struct ProcessFootprint {
    int descriptors = 0;
    int threads = 0;
    double residentMb = 0;

    static ProcessFootprint now() {
        ProcessFootprint footprint;
        const auto entries = [](const char* folder) {
            return int(
                QDir(QString::fromLatin1(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
        };
        footprint.descriptors = entries("/proc/self/fd");
        footprint.threads = entries("/proc/self/task");
        QFile status(QStringLiteral("/proc/self/status"));
        if (status.open(QIODevice::ReadOnly))
            for (const QByteArray& line : status.readAll().split('\n'))
                if (line.startsWith("VmRSS:"))
                    footprint.residentMb = line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
        return footprint;
    }
};

class CallCycle {
  public:
    // The process's one engine, made by the shared main() (support/e2e).
    static media::gst::GstMediaEngine& engine() { return kavelo::testing::e2eEngine(); }

    explicit CallCycle(media::gst::GstMediaEngine& engine) : _engine(engine) {
        _server.applyToEnvironment();
        _navigator.resize(1280, 800);
        _navigator.push(new QWidget, "home");
        _navigator.show();
    }

    // One call from the phone joining to the screen gone. Empty on success, else what went wrong.
    // The phone's console is kept in lastPhoneLines. With dataChannel, the phone opens a data
    // channel in its offer, and the call must have it before the phone hangs up. With killPhone the
    // phone's browser is killed instead of saying "bye" (its socket just drops).
    QString runCall(const QString& phoneId, bool dataChannel = false, bool killPhone = false) {
        QPointer<CallSample> screen = new CallSample(_server.host(), _engine);
        _navigator.push(screen, CallSample::kTitle);
        int frames = 0;
        QObject::connect(screen->remoteStreamRenderer(), &media::VideoRenderer::frameAvailable, screen,
                         [&frames] { ++frames; });
        QString failure;
        {
            ChromiumPhone phone({.serverUrl = ChromiumPhone::serverUrl(_server.host(), _server.port()),
                                 .id = phoneId,
                                 .mode = "auto",
                                 .width = 320,
                                 .height = 240,
                                 .dataChannel = dataChannel});
            if (!QTest::qWaitFor([&] { return screen && screen->callActive(); }, 30000))
                failure = QStringLiteral("no call");
            else if (!QTest::qWaitFor([&] { return frames >= 3; }, 30000))
                failure = QStringLiteral("no picture");
            else if (dataChannel && !QTest::qWaitFor(
                                        [&] {
                                            return screen && screen->currentSession() &&
                                                   screen->currentSession()->dataChannel;
                                        },
                                        30000))
                failure = QStringLiteral("no data channel");
            else if (killPhone)
                phone.kill();
            else if (phone.evaluate(QStringLiteral("window.phone.bye()")) != QStringLiteral("true"))
                failure = QStringLiteral("the phone could not hang up");
            lastPhoneLines = phone.consoleLines();
        }
        if (!failure.isEmpty() && screen && _navigator.depth() > 1)
            _navigator.pop();
        if (!QTest::qWaitFor([&] { return screen.isNull(); }, 30000) && failure.isEmpty())
            failure = QStringLiteral("the call screen stayed");
        QTest::qWait(300); // the engine closes the call's connection after the screen has gone
        return failure;
    }

    QStringList lastPhoneLines;

    TestServer& server() { return _server; }
    ui::Navigator& navigator() { return _navigator; }

  private:
    media::gst::GstMediaEngine& _engine;
    TestServer _server;
    ui::Navigator _navigator;
};
