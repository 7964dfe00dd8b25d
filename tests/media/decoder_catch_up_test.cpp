// A decoder that falls behind its stream: a real VP8 stream (key frame every 10 frames) pushed
// into a real vp8dec. For each frame the test sets when its last packet arrived (just now, or ten
// seconds ago: a backlog) and, through the decoder's base time, whether the jitter buffer's time
// stamp says it is ten seconds early or late (a link that delayed it): wide margins, whatever else
// the machine is doing.
#include "platform/media/gst/decoder_catch_up.h"
#include "platform/media/gst/gst_runtime.h"
#include "platform/media/gst/packet_arrivals.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using media::gst::DecoderCatchUp;
using media::gst::PacketArrivals;
using std::chrono::milliseconds;

namespace {

constexpr int frameCount = 100;
constexpr int keyFrameDistance = 10;
constexpr GstClockTime frameInterval = GST_SECOND / 30;
constexpr GstClockTimeDiff lateBy = 10 * GST_SECOND;
constexpr GstClockTimeDiff repairWait = 200 * GST_MSECOND;
// How long each frame of a burst takes to decode, for the frames behind it.
constexpr std::chrono::milliseconds burstDecodeTime{40};
// Frames are stamped from here on, so that "now" stays positive for early frames too.
constexpr GstClockTime firstTimestamp = 20 * GST_SECOND;

struct EncodedStream {
    GstCaps* caps = nullptr;
    std::vector<GstBuffer*> frames;
};

// Encoded once for all cases, released when the run ends (before GStreamer's leak check).
bool streamEncoded = false;
EncodedStream& encodedStream() {
    static EncodedStream stream = [] {
        streamEncoded = true;
        media::gst::ensureGstreamerInitialized();
        EncodedStream encoded;
        GstElement* pipeline = gst_parse_launch(
            ("videotestsrc num-buffers=" + std::to_string(frameCount) +
             " pattern=ball ! video/x-raw,width=160,height=120,framerate=30/1 ! vp8enc deadline=1 "
             "keyframe-max-dist=" +
             std::to_string(keyFrameDistance) + " ! appsink name=out sync=false")
                .c_str(),
            nullptr);
        GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 30 * GST_SECOND)) {
            if (!encoded.caps)
                encoded.caps = gst_caps_ref(gst_sample_get_caps(sample));
            encoded.frames.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
            gst_sample_unref(sample);
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(out);
        gst_object_unref(pipeline);
        return encoded;
    }();
    return stream;
}

class ReleaseEncodedStream : public ::testing::Environment {
  public:
    void TearDown() override {
        if (!streamEncoded)
            return;
        EncodedStream& stream = encodedStream();
        for (GstBuffer* frame : stream.frames)
            gst_buffer_unref(frame);
        stream.frames.clear();
        if (stream.caps)
            gst_caps_unref(std::exchange(stream.caps, nullptr));
    }
};
[[maybe_unused]] ::testing::Environment* const releaseEncodedStream =
    ::testing::AddGlobalTestEnvironment(new ReleaseEncodedStream);

bool isKeyFrame(GstBuffer* buffer) {
    return !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
}

// The decoder fed from a pad of the test's own, on the test's thread: each push has been decided
// on, decoded and handed to the sink when it returns.
class CatchUpFixture {
  public:
    CatchUpFixture(milliseconds delay, milliseconds jitterWait) {
        encodedStream(); // initialises GStreamer
        clock = gst_system_clock_obtain();
        decoder = gst_element_factory_make("vp8dec", nullptr);
        sink = gst_element_factory_make("appsink", nullptr);
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_object_ref_sink(decoder);
        gst_object_ref_sink(sink);
        gst_element_link(decoder, sink);
        for (GstElement* element : {decoder, sink}) {
            gst_element_set_clock(element, clock);
            gst_element_set_start_time(element, GST_CLOCK_TIME_NONE);
        }
        catchUp = DecoderCatchUp::attach(
            decoder, arrivals, [delay] { return delay; }, [jitterWait] { return jitterWait; });

        source = gst_pad_new("src", GST_PAD_SRC);
        gst_pad_set_event_function(source, [](GstPad* pad, GstObject*, GstEvent* event) -> gboolean {
            if (gst_video_event_is_force_key_unit(event))
                ++static_cast<CatchUpFixture*>(gst_pad_get_element_private(pad))->keyFrameRequests;
            gst_event_unref(event);
            return TRUE;
        });
        gst_pad_set_element_private(source, this);
        gst_pad_set_active(source, TRUE);
        GstPad* decoderSink = gst_element_get_static_pad(decoder, "sink");
        gst_pad_link(source, decoderSink);
        gst_object_unref(decoderSink);
        gst_element_set_state(sink, GST_STATE_PLAYING);
        gst_element_set_state(decoder, GST_STATE_PLAYING);

        gst_pad_push_event(source, gst_event_new_stream_start("catch-up"));
        gst_pad_push_event(source, gst_event_new_caps(encodedStream().caps));
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_pad_push_event(source, gst_event_new_segment(&segment));
    }
    ~CatchUpFixture() {
        gst_element_set_state(decoder, GST_STATE_NULL);
        gst_element_set_state(sink, GST_STATE_NULL);
        gst_object_unref(source);
        gst_object_unref(decoder);
        gst_object_unref(sink);
        gst_object_unref(clock);
    }

    // Feeds frame after frame, each as its character says:
    //  '.' arrived just now, early by its time stamp;
    //  'L' waited `lateBy` since it arrived, and is late by its time stamp too (a backlog);
    //  'J' arrived just now, but `lateBy` late by its time stamp (the link delayed it);
    //  'R' waited `repairWait` since it arrived, behind a packet asked for again in the jitter buffer;
    //  'B' one of a burst that arrived at once (after a drop-out), each waiting `burstDecodeTime`
    //      longer than the one before it; late by its time stamp.
    // Returns the indices of the frames decoded.
    std::vector<int> feed(const std::string& lateness) {
        std::vector<int> decoded;
        int inBurst = 0;
        for (int index = 0; index < int(lateness.size()); ++index) {
            const char kind = lateness[size_t(index)];
            const GstClockTime pts = firstTimestamp + GstClockTime(index) * frameInterval;
            const GstClockTime runningNow = kind == '.' ? pts - lateBy : pts + lateBy;
            gst_element_set_base_time(decoder, gst_clock_get_time(clock) - runningNow);
            inBurst = kind == 'B' ? inBurst + 1 : 0;
            const auto waited = kind == 'L'   ? std::chrono::nanoseconds(lateBy)
                                : kind == 'R' ? std::chrono::nanoseconds(repairWait)
                                : kind == 'B' ? std::chrono::nanoseconds((inBurst - 1) * burstDecodeTime)
                                              : std::chrono::nanoseconds(0);
            arrivals->record(pts, PacketArrivals::Clock::now() - waited);
            GstBuffer* frame = gst_buffer_copy(encodedStream().frames[size_t(index)]);
            GST_BUFFER_PTS(frame) = pts;
            GST_BUFFER_DTS(frame) = GST_CLOCK_TIME_NONE;
            GST_BUFFER_DURATION(frame) = frameInterval;
            EXPECT_EQ(gst_pad_push(source, frame), GST_FLOW_OK) << "frame " << index;
            while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0)) {
                decoded.push_back(GST_BUFFER_PTS(gst_sample_get_buffer(sample)) == pts ? index : -1);
                gst_sample_unref(sample);
            }
        }
        return decoded;
    }

    GstClock* clock = nullptr;
    GstElement* decoder = nullptr;
    GstElement* sink = nullptr;
    GstPad* source = nullptr;
    std::shared_ptr<PacketArrivals> arrivals = std::make_shared<PacketArrivals>();
    std::shared_ptr<DecoderCatchUp> catchUp;
    int keyFrameRequests = 0;
};

std::vector<int> range(int first, int last) {
    std::vector<int> indices;
    for (int index = first; index <= last; ++index)
        indices.push_back(index);
    return indices;
}
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct CatchUpCase {
    const char* name;
    milliseconds delay;
    milliseconds jitterWait; // the jitter buffers' wait for a missing packet
    std::string lateness;    // one character per frame, frameCount of them
    std::vector<int> decoded;
    int keyFrameRequests;
};

std::string pattern(int onTime, int late, int onTimeAfter, char kind = 'L') {
    return std::string(size_t(onTime), '.') + std::string(size_t(late), kind) +
           std::string(size_t(onTimeAfter), '.');
}

} // namespace

TEST(DecoderCatchUp, StreamHasKeyFramesWhereTheCasesExpectThem) {
    const EncodedStream& stream = encodedStream();
    ASSERT_EQ(int(stream.frames.size()), frameCount);
    for (int index = 0; index < frameCount; ++index)
        EXPECT_EQ(isKeyFrame(stream.frames[size_t(index)]), index % keyFrameDistance == 0)
            << "frame " << index;
}

TEST(DecoderCatchUp, DropsTheBacklogUpToAFreshKeyFrameAndNeverDecodesAFrameWithoutItsReference) {
    const std::vector<CatchUpCase> cases = {
        {"on time", milliseconds(0), milliseconds(20), pattern(frameCount, 0, 0), range(0, 99), 0},
        // Late from frame 5: 5-8 late, 9 on time but it needs 8; 10 is the next key frame.
        {"backlog", milliseconds(0), milliseconds(20), pattern(5, 4, 91), range(0, 4) + range(10, 99), 1},
        // The key frame at 10 is itself late: decoding resumes at 20, the fresh one.
        {"late key frame", milliseconds(0), milliseconds(20), pattern(5, 8, 87), range(0, 4) + range(20, 99),
         1},
        // Frames the link delayed, on an idle decoder: nothing waits, nothing is dropped.
        {"jitter, idle decoder", milliseconds(0), milliseconds(20), pattern(5, 30, 65, 'J'), range(0, 99), 0},
        // A burst after a drop-out, decoded one after the other: from the sixth on, each waited
        // more than 170 ms (150 and the jitter buffer's 20); the key frames at 20 and 30 are part of it, 40 arrived fresh. The key
        // frame is asked for again after 15 dropped frames.
        {"burst after a drop-out", milliseconds(0), milliseconds(20), pattern(10, 30, 60, 'B'),
         range(0, 14) + range(40, 99), 2},
        // Frames held in the jitter buffer behind a packet asked for again, 200 ms each: with a
        // 150 ms wait for missing packets that is no backlog, nothing is dropped; with the floor's
        // 20 ms wait it is one.
        {"behind a repair", milliseconds(0), milliseconds(150), pattern(5, 4, 91, 'R'), range(0, 99), 0},
        {"behind a repair, short wait", milliseconds(0), milliseconds(20), pattern(5, 4, 91, 'R'),
         range(0, 4) + range(10, 99), 1},
        // With a playback delay the requested key frame would wait out the delay before the
        // decoder: a delayed picture never catches up, however late.
        {"delayed, later than the delay", milliseconds(5000), milliseconds(20), pattern(5, 4, 91),
         range(0, 99), 0},
        // Never on time again: the key frame is asked again every 15 dropped frames; after 60 the
        // next key frame (70) is shown anyway, and the wait starts over at 71.
        {"too slow for any fresh frame", milliseconds(0), milliseconds(20), pattern(5, 95, 0),
         range(0, 4) + range(70, 70), 7},
    };
    for (const CatchUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.lateness.size(), size_t(frameCount));
        CatchUpFixture fixture(c.delay, c.jitterWait);
        const std::vector<int> decoded = fixture.feed(c.lateness);
        EXPECT_EQ(decoded, c.decoded);
        EXPECT_EQ(fixture.keyFrameRequests, c.keyFrameRequests);
        EXPECT_EQ(fixture.catchUp->framesDropped(), std::uint64_t(frameCount) - c.decoded.size());
        // Whatever was dropped, the decoder went on from a key frame.
        for (size_t i = 1; i < decoded.size(); ++i) {
            if (decoded[i] != decoded[i - 1] + 1) {
                EXPECT_TRUE(isKeyFrame(encodedStream().frames[size_t(decoded[i])]))
                    << "resumed at " << decoded[i];
            }
        }
    }
}
