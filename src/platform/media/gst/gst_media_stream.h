#pragma once
// A group of tracks under one stream id: the local capture, or what one remote peer sends under
// one msid on one peer connection.

#include "platform/media/gst/gst_media_stream_track.h"
#include "platform/media/media_engine.h"

namespace media::gst {

class GstMediaStream : public MediaStream {
  public:
    GstMediaStream(QString id, std::vector<std::shared_ptr<GstMediaStreamTrack>> tracks);

    QString id() const override { return _id; }
    std::vector<std::shared_ptr<MediaStreamTrack>> getAudioTracks() const override {
        return tracksOf(u"audio");
    }
    std::vector<std::shared_ptr<MediaStreamTrack>> getVideoTracks() const override {
        return tracksOf(u"video");
    }
    // Stops the local captures; a remote stream holds nothing of its own.
    QCoro::Task<> dispose() override;

    const std::vector<std::shared_ptr<GstMediaStreamTrack>>& tracks() const { return _tracks; }
    std::shared_ptr<GstMediaStreamTrack> firstTrackOf(QStringView kind) const;

  private:
    std::vector<std::shared_ptr<MediaStreamTrack>> tracksOf(QStringView kind) const;

    QString _id;
    std::vector<std::shared_ptr<GstMediaStreamTrack>> _tracks;
};

} // namespace media::gst
