// An incoming call whose setup fails after its session was made (no description, a description
// webrtcbin refuses, a sending branch that cannot be built) must leave nothing behind: no session,
// no running webrtcbin, no open capture (camera light on, device busy for the next phone), no call
// state, and a later "leave" of that peer must end nothing. On the real GStreamer engine with the
// test capture; the offers go straight to the engine.

#include "platform/diagnostics/async_report.h"
#include "platform/media/gst/gst_media_engine.h"
#include "platform/media/gst/gst_media_stream_track.h"
#include "view/src/call_sample/signaling.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <gst/gst.h>

namespace {

using Json = nlohmann::ordered_json;

// Threads of live webrtcbin elements in this process ("webrtcbin0:pc", "webrtcbin0:ice", ...).
int webrtcbinThreads() {
    int count = 0;
    for (const QString& task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("webrtcbin"))
            ++count;
    }
    return count;
}

const char* const refusedSdp = // parses, but has no ICE credentials: webrtcbin refuses it
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\n"
    "a=rtpmap:96 VP8/90000\r\n";

const char* const h264FirstSdp = // a valid offer whose only video codec is H.264
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=fingerprint:sha-256 "
    "8B:87:09:8A:5D:C2:F3:33:EF:C5:B1:F6:84:3A:3D:D6:A3:E2:9C:17:4C:E7:46:3B:1B:CE:84:98:DD:8E:AF:7B\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\n"
    "a=ice-ufrag:Qe4p\r\na=ice-pwd:Xd1bT6dqcqL3Ls3vRm0yQk6n\r\na=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\n"
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;"
    "profile-level-id=42e01f\r\n";

Json offerData(const QString& from, const QString& sessionId, const char* sdp) {
    Json data = Json::object();
    data["from"] = from.toStdString();
    data["to"] = "pc";
    if (sdp) {
        Json description = Json::object();
        description["sdp"] = sdp;
        description["type"] = "offer";
        data["description"] = description;
    }
    data["session_id"] = sessionId.toStdString();
    data["media"] = "video";
    return data;
}

Json message(const char* type, Json data) {
    Json envelope = Json::object();
    envelope["type"] = type;
    envelope["data"] = std::move(data);
    return envelope;
}

// Runs the engine's handling of one message to its end; what it threw is swallowed (the engine's
// own caller reports it).
void handle(Signaling& engine, Json envelope) {
    bool done = false;
    diagnostics::startWithoutWaiting(
        [](Signaling& engine, Json envelope, bool& done) -> QCoro::Task<> {
            try {
                co_await engine.onMessage(std::move(envelope));
            } catch (...) {
            }
            done = true;
        }(engine, std::move(envelope), done),
        QStringLiteral("test message"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 20000));
}

// While it lives, an element factory is missing from the registry, as on a PC without that plugin.
class MissingElement {
  public:
    explicit MissingElement(const char* name)
        : _feature(gst_registry_lookup_feature(gst_registry_get(), name)) {
        if (_feature)
            gst_registry_remove_feature(gst_registry_get(), _feature);
    }
    ~MissingElement() {
        if (_feature) {
            gst_registry_add_feature(gst_registry_get(), _feature);
            gst_object_unref(_feature);
        }
    }

  private:
    GstPluginFeature* _feature;
};

TEST(FailedIncomingSetup, NothingOfTheCallStays) {
    const struct {
        const char* name;
        const char* sdp; // none: the offer has no description
        const char* missingElement;
    } cases[] = {
        {"no description", nullptr, nullptr},
        {"a description webrtcbin refuses", refusedSdp, nullptr},
        {"H.264 first, no H.264 encoder", h264FirstSdp, "x264enc"},
    };
    media::gst::GstMediaEngine mediaEngine;
    int round = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        ASSERT_TRUE(QTest::qWaitFor([] { return webrtcbinThreads() == 0; }, 20000));
        Signaling engine(QStringLiteral("localhost"), mediaEngine);
        QStringList callStates;
        std::vector<Signaling::StreamPtr> captures;
        engine.onCallState = [&](const SessionPtr& session, CallState state) {
            callStates << toString(state) + ' ' + session->sessionId;
        };
        engine.onLocalStream = [&](const Signaling::StreamPtr& stream) { captures.push_back(stream); };

        const QString peerId = QStringLiteral("70000%1").arg(++round);
        const QString sessionId = peerId + QStringLiteral("-pc");
        {
            std::optional<MissingElement> missing;
            if (entry.missingElement)
                missing.emplace(entry.missingElement);
            handle(engine, message("offer", offerData(peerId, sessionId, entry.sdp)));
        }

        ASSERT_EQ(captures.size(), 1u) << "the call captured before its setup failed";
        EXPECT_TRUE(callStates.isEmpty()) << callStates.join(' ').toStdString();
        EXPECT_FALSE(engine.sessions().contains(sessionId));
        EXPECT_EQ(engine.localStream(), nullptr);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                for (const auto& track : captures.front()->getTracks())
                    if (!std::static_pointer_cast<media::gst::GstMediaStreamTrack>(track)->ended())
                        return false;
                return true;
            },
            10000))
            << "the capture is still open";
        EXPECT_TRUE(QTest::qWaitFor([] { return webrtcbinThreads() == 0; }, 10000))
            << webrtcbinThreads() << " webrtcbin threads still run";

        // The peer leaves later: nothing is ended, nothing is reported.
        handle(engine, message("leave", Json(peerId.toStdString())));
        EXPECT_TRUE(callStates.isEmpty()) << callStates.join(' ').toStdString();

        bool closed = false;
        diagnostics::startWithoutWaiting(
            [](Signaling& engine, bool& closed) -> QCoro::Task<> {
                co_await engine.close();
                closed = true;
            }(engine, closed),
            QStringLiteral("test close"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, 20000));
    }
}

} // namespace
