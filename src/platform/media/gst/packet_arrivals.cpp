#include "platform/media/gst/packet_arrivals.h"

namespace media::gst {

namespace {

GstCaps* arrivalReference() {
    static GstCaps* const caps = [] {
        GstCaps* made = gst_caps_new_empty_simple("timestamp/x-packet-arrival");
        // Lives as long as the process, like GStreamer's own static caps.
        GST_MINI_OBJECT_FLAG_SET(made, GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
        return made;
    }();
    return caps;
}

void stamp(GstBuffer* packet, GstClockTime arrival) {
    gst_buffer_add_reference_timestamp_meta(packet, arrivalReference(), arrival, GST_CLOCK_TIME_NONE);
}

GstClockTime steadyNow() {
    return GstClockTime(
        std::chrono::duration_cast<std::chrono::nanoseconds>(PacketArrivals::Clock::now().time_since_epoch())
            .count());
}

} // namespace

void PacketArrivals::stampPackets(GstPad* jitterBufferSink) {
    gst_pad_add_probe(
        jitterBufferSink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            const GstClockTime now = steadyNow();
            if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
                GstBuffer* packet = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
                GST_PAD_PROBE_INFO_DATA(info) = packet;
                stamp(packet, now);
            } else if (GstBufferList* packets = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
                packets = gst_buffer_list_make_writable(packets);
                GST_PAD_PROBE_INFO_DATA(info) = packets;
                const guint count = gst_buffer_list_length(packets);
                for (guint i = 0; i < count; ++i) {
                    GstBuffer* packet = gst_buffer_list_get_writable(packets, i);
                    stamp(packet, now);
                }
            }
            return GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
}

std::optional<PacketArrivals::Clock::time_point> PacketArrivals::arrivalOf(GstBuffer* packet) {
    GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(packet, arrivalReference());
    if (!meta)
        return std::nullopt;
    return Clock::time_point(std::chrono::nanoseconds(meta->timestamp));
}

std::shared_ptr<PacketArrivals> PacketArrivals::watch(GstPad* receivedPad) {
    auto arrivals = std::make_shared<PacketArrivals>();
    gst_pad_add_probe(
        receivedPad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            PacketArrivals& self = **static_cast<std::shared_ptr<PacketArrivals>*>(data);
            const auto keep = [&self](GstBuffer* packet) {
                if (!GST_BUFFER_PTS_IS_VALID(packet))
                    return;
                if (const auto arrival = arrivalOf(packet))
                    self.record(GST_BUFFER_PTS(packet), *arrival);
            };
            if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
                keep(GST_PAD_PROBE_INFO_BUFFER(info));
            } else if (GstBufferList* packets = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
                const guint count = gst_buffer_list_length(packets);
                for (guint i = 0; i < count; ++i)
                    keep(gst_buffer_list_get(packets, i));
            }
            return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<PacketArrivals>(arrivals),
        [](gpointer data) { delete static_cast<std::shared_ptr<PacketArrivals>*>(data); });
    return arrivals;
}

void PacketArrivals::record(GstClockTime pts, Clock::time_point arrival) {
    std::lock_guard lock(_mutex);
    auto [entry, added] = _byPts.try_emplace(pts, arrival);
    if (!added)
        entry->second = std::max(entry->second, arrival); // a later packet of the same frame
    while (_byPts.size() > maxFrames)
        _byPts.erase(_byPts.begin());
}

std::optional<PacketArrivals::Clock::time_point> PacketArrivals::lastPacketOf(GstClockTime pts) {
    std::lock_guard lock(_mutex);
    const auto frame = _byPts.find(pts);
    if (frame == _byPts.end())
        return std::nullopt; // not stamped (or forgotten): not known to be late
    const Clock::time_point arrival = frame->second;
    _byPts.erase(_byPts.begin(), frame);
    return arrival;
}

} // namespace media::gst
