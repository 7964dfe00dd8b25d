/*
 * Gives a local capture and a remote relay the same track interface; an owned capture is stopped
 * by stop() or at the latest by the destructor.
 */
#include "platform/media/gst/gst_media_stream_track.h"

namespace media::gst {

// Depends on the declaration order of the members: _kind reads the parameter before it is moved
// into _capture, and _relay then reads the member.
GstMediaStreamTrack::GstMediaStreamTrack(QString id, std::unique_ptr<GstCapturePipeline> capture)
    : _id(std::move(id)), _kind(capture->kind()), _capture(std::move(capture)), _relay(_capture->relay()) {}

GstMediaStreamTrack::GstMediaStreamTrack(QString id, QString kind, std::shared_ptr<FrameRelay> relay)
    : _id(std::move(id)), _kind(std::move(kind)), _relay(std::move(relay)) {}

GstMediaStreamTrack::~GstMediaStreamTrack() {
    if (_capture)
        _capture->stop();
}

QCoro::Task<> GstMediaStreamTrack::stop() {
    _ended = true;
    if (_capture)
        _capture->stop();
    co_return;
}

} // namespace media::gst
