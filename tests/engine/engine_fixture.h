#pragma once
// A signaling engine on the fake media engine, connected to the real signaling server over
// loopback TLS. Everything the engine reports, sends (its "send: " log lines) and asks of the media
// engine lands in one ordered list of events, so tests can check the order across all three.

#include "engine/test_peer.h"
#include "fakes/fake_media_engine.h"
#include "support/test_server.h"
#include "view/src/call_sample/signaling.h"

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

class EngineFixture : public ::testing::Test {
  protected:
    using Json = nlohmann::ordered_json;

    void SetUp() override;
    void TearDown() override;
    // Environment of the server process (TURN settings); none by default.
    virtual QProcessEnvironment serverEnvironment() const { return {}; }

    // A new engine (replacing any earlier one) with every callback recording into `events`, and
    // a candidate-delay scheduler that runs only when the test says so.
    Signaling& makeEngine(bool manualDelays = true);
    // makeEngine() and connect(); done once the engine has received its first peer list.
    void connectEngine();
    void runScheduledDelays();
    // Runs a task to its end on the event loop (up to 20 s) and gives what it threw, if anything;
    // a throw fails the test unless it is expected. (QCoro::waitFor never returns from a task that throws.)
    static std::exception_ptr finish(QCoro::Task<> task, bool failureExpected = false);

    // Waits up to 20 s for an event (exact text).
    bool waitForEvent(const QString& event);
    // Waits up to 20 s for a media engine call (exact text).
    bool waitForCall(const QString& call);
    // Index of the first event equal to `event`, -1 if none.
    int indexOf(const QString& event) const { return static_cast<int>(events.indexOf(event)); }
    QStringList eventsStartingWith(const QString& prefix) const;

    // Data of messages a peer sends, members in wire order.
    static Json offer(const QString& to, const QString& from, const QString& sessionId,
                      const QString& media = QStringLiteral("video"));
    static Json candidate(const QString& to, const QString& from, const QString& sessionId,
                          const QString& line, Json sdpMLineIndex = 0);
    static Json answer(const QString& to, const QString& from, const QString& sessionId);

    std::unique_ptr<TestServer> server;
    fakes::FakeMediaEngine media;
    std::unique_ptr<Signaling> engine;

    // "SignalingState.ConnectionOpen", "CallState.CallStateNew <session id>", "peers",
    // "local <stream>", "added <session> <stream>", "removed <session> <stream>",
    // "send <type>", "media <recorded call>".
    QStringList events;
    QStringList logLines;
    QStringList asyncErrors;
    std::vector<Json> peerListEvents;
    std::vector<std::chrono::milliseconds> scheduledDelays;
    std::vector<std::function<void()>> scheduledActions;
};
