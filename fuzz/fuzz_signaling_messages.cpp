// The client's message path: every non-empty line of the input is one received text frame, decoded
// and handed to the session engine (with the fake media engine behind it), or, when it starts with
// "!", one thing the call screen or the media engine does in between:
//   !run             deliver what the media engine completed so far, and the due candidates
//   !accept <id>     !bye <id>     !invite <id>     !close     !mute     !switch
//   !candidate       every peer connection reports a local ICE candidate
//   !stream          every peer connection gets a remote stream, then loses it
//   !channel         every peer connection gets a data channel from the peer
// The engine answers as the call screen does: it accepts every ringing call and invites the first
// other client of the first peer list.

#include "fuzz_support.h"

#include "fakes/fake_media_engine.h"
#include "view/src/call_sample/signaling.h"
#include "view/src/utils/signaling_message.h"

#include <deque>
#include <functional>
#include <memory>

namespace {

class Harness {
  public:
    Harness() : engine(QStringLiteral("localhost"), media) {
        engine.setScheduler([this](std::chrono::milliseconds, std::function<void()> action) {
            dueActions.push_back(std::move(action));
        });
        engine.onCallState = [this](const SessionPtr& session, CallState state) {
            if (state == CallState::CallStateRinging)
                engine.accept(session->sessionId);
        };
        engine.onPeerList = [this](const Signaling::Json& event) {
            if (peerListSeen)
                return;
            peerListSeen = true;
            const auto& peers = event["peers"];
            if (peers.empty() || !peers[0].is_object() || !peers[0].contains("id") ||
                !peers[0]["id"].is_string())
                return;
            const QString id = wire::fromJsonString(peers[0]["id"]);
            if (id != engine.selfId())
                start(engine.invite(id));
        };
    }

    ~Harness() {
        start(engine.close());
        settle();
    }

    void frame(const QByteArray& bytes) {
        Signaling::Json message;
        try {
            message = wire::decodeMessage(QString::fromUtf8(bytes));
        } catch (const wire::MessageFormatError&) {
            return;
        }
        start(engine.onMessage(std::move(message)));
    }

    void action(const QByteArray& line) {
        const int space = line.indexOf(' ');
        const QByteArray verb = line.mid(1, space < 0 ? -1 : space - 1);
        const QString argument = space < 0 ? QString() : QString::fromUtf8(line.mid(space + 1));
        if (verb == "run") {
            settle();
        } else if (verb == "accept") {
            engine.accept(argument);
        } else if (verb == "bye") {
            engine.bye(argument);
        } else if (verb == "invite") {
            start(engine.invite(argument));
        } else if (verb == "close") {
            start(engine.close());
        } else if (verb == "mute") {
            engine.muteMic();
        } else if (verb == "switch") {
            engine.switchCamera();
        } else if (verb == "candidate") {
            for (const auto& connection : std::vector(media.peerConnections))
                connection->emitIceCandidate(
                    {QStringLiteral("candidate:1 1 udp 1 127.0.0.1 9 typ host"), QStringLiteral("0"), 0});
        } else if (verb == "stream") {
            for (const auto& connection : std::vector(media.peerConnections)) {
                auto stream = media.makeRemoteStream();
                connection->emitAddStream(stream);
                connection->emitRemoveStream(stream);
            }
        } else if (verb == "channel") {
            for (const auto& connection : std::vector(media.peerConnections))
                connection->emitDataChannel(media.makeDataChannel());
        }
    }

  private:
    // The engine's tasks are started the way the application starts them: nobody waits.
    static void start(QCoro::Task<>&& task) {
        [](QCoro::Task<> running) -> QCoro::Task<> {
            try {
                co_await std::move(running);
            } catch (...) {
                // Media failures reach the screen's report of unhandled errors; not a fault here.
            }
        }(std::move(task));
    }

    // Until the media engine records nothing new and no candidate is due.
    void settle() {
        for (int round = 0; round < 16; ++round) {
            const auto recorded = media.calls.size();
            fuzz::runPostedEvents();
            auto actions = std::exchange(dueActions, {});
            for (auto& action : actions)
                action();
            if (actions.empty() && media.calls.size() == recorded)
                return;
        }
    }

    fakes::FakeMediaEngine media;
    Signaling engine;
    std::deque<std::function<void()>> dueActions;
    bool peerListSeen = false;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::startApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness harness;
    for (const QByteArray& line : fuzz::lines(data, size)) {
        // Mutations leave many empty lines (a dozen in an average input of a grown corpus). Each went
        // through the same "not JSON" path as any other broken line, and those failed decodings were
        // most of the time spent on an input.
        if (line.isEmpty())
            continue;
        if (line.startsWith('!'))
            harness.action(line);
        else
            harness.frame(line);
    }
    return 0;
}
