#include "platform/media/gst/gst_promise_task.h"

#include "platform/media/gst/gst_runtime.h"
#include "platform/media/media_engine.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <mutex>

namespace media::gst {

namespace {

struct Outcome {
    bool replied = false;
    StructurePtr reply;
};

// Completes the Qt promise exactly once, from whichever GStreamer callback comes first.
struct PromiseBridge {
    std::mutex mutex;
    bool settled = false;
    QPromise<Outcome> promise;

    void settle(Outcome outcome) {
        std::lock_guard lock(mutex);
        if (settled)
            return;
        settled = true;
        promise.addResult(std::move(outcome));
        promise.finish();
    }
};

} // namespace

QCoro::Task<StructurePtr> awaitPromiseReply(const std::function<void(GstPromise*)>& start) {
    auto bridge = std::make_shared<PromiseBridge>();
    QFuture<Outcome> future = bridge->promise.future();
    bridge->promise.start();

    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto& bridge = *static_cast<std::shared_ptr<PromiseBridge>*>(data);
            Outcome outcome;
            if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
                outcome.replied = true;
                if (const GstStructure* reply = gst_promise_get_reply(promise))
                    outcome.reply = StructurePtr(gst_structure_copy(reply), gst_structure_free);
            }
            bridge->settle(std::move(outcome));
        },
        new std::shared_ptr<PromiseBridge>(bridge),
        [](gpointer data) {
            // A promise dropped without an answer must not leave its waiter hanging.
            auto* bridge = static_cast<std::shared_ptr<PromiseBridge>*>(data);
            (*bridge)->settle(Outcome{});
            delete bridge;
        });
    start(promise);
    gst_promise_unref(promise);

    const Outcome outcome = co_await future;
    if (!outcome.replied)
        throw MediaError("the media engine dropped the operation");
    if (outcome.reply && gst_structure_has_field(outcome.reply.get(), "error")) {
        GError* error = nullptr;
        gst_structure_get(outcome.reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
        throw MediaError(
            takeErrorMessage(error, QStringLiteral("the media engine refused the operation")).toStdString());
    }
    co_return outcome.reply;
}

} // namespace media::gst
