/*
 * Runs a signaling engine on a fake media engine against a test server made anew for each test,
 * and turns its callbacks, "send: " log lines and media calls into strings in one list, so their
 * order can be compared. SetUp installs the observers first; makeEngine then builds an engine
 * whose callbacks append to the same list. The wait helpers spin the Qt event loop until a
 * condition holds or 20 s pass, while the offer, candidate and answer builders only shape JSON.
 * TearDown takes things apart starting with the engine.
 */
#include "engine/engine_fixture.h"

#include "platform/diagnostics/async_report.h"
#include "platform/diagnostics/log.h"

#include <QTest>

void EngineFixture::SetUp() {
    server = std::make_unique<TestServer>(QStringList{}, serverEnvironment());
    server->applyToEnvironment();
    // The tests read what went over the wire from the log: message lines carry their text.
    diagnostics::setDebugLogging(true);
    // A line such as "send: offer ..." is kept whole in logLines and also adds "send offer" to
    // events: mid(6) drops the prefix and section keeps the first word.
    diagnostics::setLogObserver([this](const QString& line) {
        logLines << line;
        if (line.startsWith(QLatin1String("send: ")))
            events << QStringLiteral("send ") + line.mid(6).section(u' ', 0, 0);
    });
    diagnostics::setAsyncErrorObserver([this](const QString& context, const QString& message) {
        asyncErrors << context + QStringLiteral(": ") + message;
    });
    media.onRecord = [this](const QString& line) { events << QStringLiteral("media ") + line; };
}

// The engine goes before the media engine it was built on. The recording hooks are cleared last,
// since their lambdas write into lists that die with this fixture.
void EngineFixture::TearDown() {
    engine.reset();
    media.finishPendingOperations();
    media.onRecord = nullptr;
    diagnostics::setLogObserver({});
    diagnostics::setDebugLogging(false);
    diagnostics::setAsyncErrorObserver({});
}

// The new engine is built before the assignment destroys the earlier one. The recorded lists are
// not cleared, so a test that makes several engines must clear what it does not want to see again.
Signaling& EngineFixture::makeEngine(bool manualDelays) {
    engine = std::make_unique<Signaling>(server->host(), media);
    if (manualDelays)
        engine->setScheduler([this](std::chrono::milliseconds delay, std::function<void()> action) {
            // Nothing runs here: the delay is kept for checks and the action waits for
            // runScheduledDelays, so tests need no real time to pass.
            scheduledDelays.push_back(delay);
            scheduledActions.push_back(std::move(action));
        });
    engine->onConnectionState = [this](SignalingState state) { events << toString(state); };
    engine->onCallState = [this](const SessionPtr& session, CallState state) {
        events << toString(state) + QLatin1Char(' ') + session->sessionId;
    };
    engine->onPeerList = [this](const Json& event) {
        peerListEvents.push_back(event);
        events << QStringLiteral("peers");
    };
    engine->onLocalStream = [this](const Signaling::StreamPtr& stream) {
        events << QStringLiteral("local ") + stream->id();
    };
    engine->onRemoteStreamAdded = [this](const SessionPtr& session, const Signaling::StreamPtr& stream) {
        events << QStringLiteral("added %1 %2").arg(session->sessionId, stream->id());
    };
    engine->onRemoteStreamRemoved = [this](const SessionPtr& session, const Signaling::StreamPtr& stream) {
        events << QStringLiteral("removed %1 %2").arg(session->sessionId, stream->id());
    };
    engine->onLinkInterrupted = [this](const SessionPtr& session, bool interrupted) {
        events << QStringLiteral("link %1 %2").arg(interrupted ? "interrupted" : "back", session->sessionId);
    };
    return *engine;
}

void EngineFixture::connectEngine() {
    // A list left from an earlier connection would satisfy the wait below at once.
    peerListEvents.clear();
    makeEngine();
    diagnostics::startWithoutWaiting(engine->connect(), QStringLiteral("test connect"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !peerListEvents.empty(); }, 20000))
        << logLines.join('\n').toStdString();
}

namespace {
struct Outcome {
    bool done = false;
    std::exception_ptr error;
};

// Arguments are taken by value because the coroutine outlives the call that starts it. The error
// is stored before done is set, so whoever sees done can read it.
QCoro::Task<> runCatching(QCoro::Task<> task, std::shared_ptr<Outcome> outcome) {
    try {
        co_await std::move(task);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}
} // namespace

std::exception_ptr EngineFixture::finish(QCoro::Task<> task, bool failureExpected) {
    // Shared with the coroutine, which may still write to it after the wait below has given up.
    auto outcome = std::make_shared<Outcome>();
    runCatching(std::move(task), outcome);
    EXPECT_TRUE(QTest::qWaitFor([&] { return outcome->done; }, 20000)) << "the task did not finish";
    if (outcome->error && !failureExpected) {
        try {
            std::rethrow_exception(outcome->error);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the task threw: " << error.what();
        }
    }
    // Null also when the task did not finish in time; that case has already failed the test.
    return outcome->error;
}

void EngineFixture::runScheduledDelays() {
    // Taken out before running, because an action may schedule another one. That one lands in the
    // emptied list and waits for the next call. scheduledDelays keeps its entries.
    auto actions = std::move(scheduledActions);
    scheduledActions.clear();
    for (auto& action : actions)
        action();
}

bool EngineFixture::waitForEvent(const QString& event) {
    // The whole list is searched, so an event recorded before the call counts too.
    return QTest::qWaitFor([&] { return events.contains(event); }, 20000);
}

bool EngineFixture::waitForCall(const QString& call) {
    return QTest::qWaitFor([&] { return media.calls.contains(call); }, 20000);
}

QStringList EngineFixture::eventsStartingWith(const QString& prefix) const {
    QStringList matching;
    for (const QString& event : events)
        if (event.startsWith(prefix))
            matching << event;
    return matching;
}

EngineFixture::Json EngineFixture::offer(const QString& to, const QString& from, const QString& sessionId,
                                         const QString& media) {
    Json description = Json::object();
    description["sdp"] = "v=0 offer of " + from.toStdString();
    description["type"] = "offer";
    Json data = Json::object();
    data["to"] = to.toStdString();
    data["from"] = from.toStdString();
    data["description"] = description;
    data["session_id"] = sessionId.toStdString();
    data["media"] = media.toStdString();
    return data;
}

// The index is Json, not int, so a test can also send null or a wrong type.
EngineFixture::Json EngineFixture::candidate(const QString& to, const QString& from, const QString& sessionId,
                                             const QString& line, Json sdpMLineIndex) {
    Json candidate = Json::object();
    candidate["sdpMLineIndex"] = sdpMLineIndex;
    candidate["sdpMid"] = "0";
    candidate["candidate"] = line.toStdString();
    Json data = Json::object();
    data["to"] = to.toStdString();
    data["from"] = from.toStdString();
    data["candidate"] = candidate;
    data["session_id"] = sessionId.toStdString();
    return data;
}

EngineFixture::Json EngineFixture::answer(const QString& to, const QString& from, const QString& sessionId) {
    Json description = Json::object();
    description["sdp"] = "v=0 answer of " + from.toStdString();
    description["type"] = "answer";
    Json data = Json::object();
    data["to"] = to.toStdString();
    data["from"] = from.toStdString();
    data["description"] = description;
    data["session_id"] = sessionId.toStdString();
    return data;
}
