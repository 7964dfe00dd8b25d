/*
 * Selects tracks by kind from a list fixed at construction, with an empty list or nullptr when
 * none matches, and stops the local ones on dispose().
 */
#include "platform/media/gst/gst_media_stream.h"

namespace media::gst {

GstMediaStream::GstMediaStream(QString id, std::vector<std::shared_ptr<GstMediaStreamTrack>> tracks)
    : _id(std::move(id)), _tracks(std::move(tracks)) {}

std::vector<std::shared_ptr<MediaStreamTrack>> GstMediaStream::tracksOf(QStringView kind) const {
    std::vector<std::shared_ptr<MediaStreamTrack>> result;
    for (const auto& track : _tracks)
        if (track->kind() == kind)
            result.push_back(track);
    return result;
}

std::shared_ptr<GstMediaStreamTrack> GstMediaStream::firstTrackOf(QStringView kind) const {
    for (const auto& track : _tracks)
        if (track->kind() == kind)
            return track;
    return nullptr;
}

// The tracks stay in the list, so they can still be queried afterwards. A second call stops them
// again, which a stopped capture accepts.
QCoro::Task<> GstMediaStream::dispose() {
    for (const auto& track : _tracks)
        if (track->isLocal())
            co_await track->stop();
}

} // namespace media::gst
