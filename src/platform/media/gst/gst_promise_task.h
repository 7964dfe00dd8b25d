#pragma once
// Waits on the Qt event loop for a GstPromise that webrtcbin answers on one of its own threads.

#include <gst/gst.h>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace media::gst {

using StructurePtr = std::shared_ptr<GstStructure>;

// Makes a promise, hands it to `start` (which passes it to an action signal) and completes, on the
// Qt thread, with a copy of the reply (null for an empty reply). Throws MediaError when the
// promise is interrupted, expires, is dropped unanswered, or its reply carries an "error".
QCoro::Task<StructurePtr> awaitPromiseReply(const std::function<void(GstPromise*)>& start);

} // namespace media::gst
