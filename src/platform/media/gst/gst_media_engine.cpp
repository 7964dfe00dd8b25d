/*
 * Turns media constraints into running captures wrapped in tracks, and creates the peer
 * connections and renderers that go with them. getUserMedia() first starts each requested capture
 * and only then waits for samples, so the devices warm up side by side. Errors are handled through
 * ownership: a started capture belongs to its track, so a throw at a later step destroys the
 * tracks made so far and with them stops their devices.
 */
#include "platform/media/gst/gst_media_engine.h"

#include "platform/media/gst/gst_capture_pipeline.h"
#include "platform/media/gst/gst_media_stream.h"
#include "platform/media/gst/gst_peer_connection.h"
#include "platform/media/gst/gst_runtime.h"
#include "platform/media/gst/gst_video_renderer.h"

#include <QUuid>

namespace media::gst {

namespace {

QString newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A constraint may be asked for (true, or an object of details) or not (false, absent).
bool isRequested(const Json& constraints, const char* kind) {
    if (!constraints.is_object() || !constraints.contains(kind))
        return false;
    const Json& value = constraints[kind];
    // {"audio": true, "video": {}} asks for both kinds. A number, a string or null counts as not
    // asked for.
    return value.is_object() || (value.is_boolean() && value.get<bool>());
}

// Reads "640" or 640 from video.mandatory.<key>.
int mandatoryNumber(const Json& constraints, const char* key, int fallback) {
    // A plain "video": true carries no details, so the fallback stands.
    if (!constraints.contains("video") || !constraints["video"].is_object())
        return fallback;
    const Json& video = constraints["video"];
    if (!video.contains("mandatory") || !video["mandatory"].is_object() || !video["mandatory"].contains(key))
        return fallback;
    const Json& value = video["mandatory"][key];
    if (value.is_number_integer())
        return value.get<int>() > 0 ? value.get<int>() : fallback;
    if (value.is_string()) {
        bool ok = false;
        // toInt() accepts only a string that is a number as a whole: "1280" gives 1280, while
        // "640px", "0" and "-1" give the fallback.
        const int number = QString::fromStdString(value.get<std::string>()).toInt(&ok);
        return ok && number > 0 ? number : fallback;
    }
    return fallback;
}

} // namespace

GstMediaEngine::GstMediaEngine() {
    ensureGstreamerInitialized();
}

QCoro::Task<std::shared_ptr<MediaStream>> GstMediaEngine::getUserMedia(const Json& constraints) {
    const auto source = GstCapturePipeline::sourceFromEnvironment();
    VideoCaptureFormat format;
    // The requested minimums are used as exact values: width and height go into the capture's
    // fixed caps, and the frame rate becomes its upper limit. A value that is absent or unusable
    // keeps the default of 640x480 at 30.
    format.width = mandatoryNumber(constraints, "minWidth", format.width);
    format.height = mandatoryNumber(constraints, "minHeight", format.height);
    format.framesPerSecond = mandatoryNumber(constraints, "minFrameRate", format.framesPerSecond);

    std::vector<std::shared_ptr<GstMediaStreamTrack>> tracks;
    for (const char* kind : {"audio", "video"}) {
        if (!isRequested(constraints, kind))
            continue;
        auto capture = std::make_unique<GstCapturePipeline>(QString::fromLatin1(kind), source, format);
        capture->start(); // throws MediaError; tracks made so far stop with their destruction
        tracks.push_back(std::make_shared<GstMediaStreamTrack>(newId(), std::move(capture)));
    }
    if (tracks.empty())
        throw MediaError("getUserMedia asks for neither audio nor video");
    // A camera can fail after its pipeline started (busy, caps it cannot agree on). Only a source
    // that produces counts as captured. The captures run together: one deadline for all.
    const auto deadline = std::chrono::steady_clock::now() + firstSampleTimeout;
    for (const auto& track : tracks) {
        // The time is shared, not given to each track: if the audio needs 300 of the 2000 ms, the
        // video has about 1700 left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remainder can be zero or negative once earlier waits have used up the time; the
        // floor of 1 ms keeps the timer interval valid.
        co_await track->capture()->waitUntilProducing(std::max(left, std::chrono::milliseconds(1)));
    }
    co_return std::make_shared<GstMediaStream>(newId(), std::move(tracks));
}

QCoro::Task<std::shared_ptr<RTCPeerConnection>>
GstMediaEngine::createPeerConnection(const Json& configuration, const Json& constraints) {
    co_return GstPeerConnection::create(configuration, constraints);
}

QCoro::Task<> GstMediaEngine::switchCamera(std::shared_ptr<MediaStreamTrack> track) {
    // The cast gives null for a null track as well as for one of another class, and both get the
    // same error as an audio track.
    auto ours = std::dynamic_pointer_cast<GstMediaStreamTrack>(track);
    if (!ours || ours->kind() != u"video")
        throw MediaError("switchCamera needs a video track");
    // Remote tracks are built without a capture, so there is no device to switch.
    if (!ours->capture())
        throw MediaError("switchCamera needs a local track");
    // The track and its relay stay the same, so existing listeners go on with the next camera's
    // pictures. An error from the restart reaches the caller through the task.
    ours->capture()->switchToNextDevice();
    co_return;
}

std::unique_ptr<VideoRenderer> GstMediaEngine::createVideoRenderer() {
    return std::make_unique<GstVideoRenderer>();
}

} // namespace media::gst
