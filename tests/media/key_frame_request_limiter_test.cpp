// Key-frame requests after losses: a real VP8 RTP stream pushed with gaps into a real rtpvp8depay
// (request-keyframe=true, as in the call), from a pad that stands for webrtcbin's received stream;
// the requests that reach that pad are the ones the RTP session would send as PLIs. Time is the
// test's own, so the load of the machine decides nothing.
#include "platform/media/gst/gst_runtime.h"
#include "platform/media/gst/key_frame_request_limiter.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using media::gst::KeyFrameRequestLimiter;
using std::chrono::milliseconds;

namespace {

struct RtpStream {
    GstCaps* caps = nullptr;
    std::vector<GstBuffer*> packets;
};

bool streamMade = false;
RtpStream& rtpStream() {
    static RtpStream stream = [] {
        streamMade = true;
        media::gst::ensureGstreamerInitialized();
        RtpStream made;
        // Small packets: several per frame, so that a gap lies inside frames too.
        GstElement* pipeline = gst_parse_launch(
            "videotestsrc num-buffers=60 pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
            "vp8enc deadline=1 keyframe-max-dist=1000 ! rtpvp8pay mtu=400 ! appsink name=out sync=false",
            nullptr);
        GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 30 * GST_SECOND)) {
            if (!made.caps)
                made.caps = gst_caps_ref(gst_sample_get_caps(sample));
            made.packets.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
            gst_sample_unref(sample);
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(out);
        gst_object_unref(pipeline);
        return made;
    }();
    return stream;
}

class ReleaseRtpStream : public ::testing::Environment {
  public:
    void TearDown() override {
        if (!streamMade)
            return;
        RtpStream& stream = rtpStream();
        for (GstBuffer* packet : stream.packets)
            gst_buffer_unref(packet);
        stream.packets.clear();
        if (stream.caps)
            gst_caps_unref(std::exchange(stream.caps, nullptr));
    }
};
[[maybe_unused]] ::testing::Environment* const releaseRtpStream =
    ::testing::AddGlobalTestEnvironment(new ReleaseRtpStream);

// Our pad -> rtpvp8depay -> fakesink, pushed on the test's thread.
class DepayloaderFixture {
  public:
    explicit DepayloaderFixture(bool limited) {
        rtpStream(); // initialises GStreamer
        depayloader = gst_element_factory_make("rtpvp8depay", nullptr);
        g_object_set(depayloader, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
        sink = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_object_ref_sink(depayloader);
        gst_object_ref_sink(sink);
        gst_element_link(depayloader, sink);

        source = gst_pad_new("src", GST_PAD_SRC);
        gst_pad_set_event_function(source, [](GstPad* pad, GstObject*, GstEvent* event) -> gboolean {
            if (gst_video_event_is_force_key_unit(event))
                ++static_cast<DepayloaderFixture*>(gst_pad_get_element_private(pad))->requestsSent;
            gst_event_unref(event);
            return TRUE;
        });
        gst_pad_set_element_private(source, this);
        gst_pad_set_active(source, TRUE);
        if (limited)
            limiter = KeyFrameRequestLimiter::attach(source, interval, [this] { return now; });
        GstPad* depayloaderSink = gst_element_get_static_pad(depayloader, "sink");
        gst_pad_link(source, depayloaderSink);
        gst_object_unref(depayloaderSink);
        gst_element_set_state(sink, GST_STATE_PLAYING);
        gst_element_set_state(depayloader, GST_STATE_PLAYING);

        gst_pad_push_event(source, gst_event_new_stream_start("key-frame-requests"));
        gst_pad_push_event(source, gst_event_new_caps(rtpStream().caps));
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_pad_push_event(source, gst_event_new_segment(&segment));
    }
    ~DepayloaderFixture() {
        gst_element_set_state(depayloader, GST_STATE_NULL);
        gst_element_set_state(sink, GST_STATE_NULL);
        gst_object_unref(source);
        gst_object_unref(depayloader);
        gst_object_unref(sink);
    }

    // Pushes the stream's packets in order; '.' passes one on, 'x' loses it, '+' is the time
    // passing by 100 ms (no packet), 'k' a key-frame request from below the depayloader.
    void feed(const std::string& script) {
        size_t next = 0;
        for (char step : script) {
            if (step == '+') {
                now += milliseconds(100);
                continue;
            }
            if (step == 'k') { // a request from further down (the decoder catch-up), made once
                GstPad* depayloaderSink = gst_element_get_static_pad(depayloader, "sink");
                gst_pad_push_event(depayloaderSink, gst_video_event_new_upstream_force_key_unit(
                                                        GST_CLOCK_TIME_NONE, FALSE, 0));
                gst_object_unref(depayloaderSink);
                continue;
            }
            ASSERT_LT(next, rtpStream().packets.size()) << "the script is longer than the stream";
            GstBuffer* packet = rtpStream().packets[next++];
            if (step == '.') {
                GstBuffer* copy = gst_buffer_copy(packet);
                GST_BUFFER_PTS(copy) = GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
                gst_pad_push(source, copy);
            }
        }
    }

    static constexpr milliseconds interval{500};
    std::chrono::steady_clock::time_point now{};
    GstElement* depayloader = nullptr;
    GstElement* sink = nullptr;
    GstPad* source = nullptr;
    std::shared_ptr<KeyFrameRequestLimiter> limiter;
    int requestsSent = 0;
};

struct RequestCase {
    const char* name;
    std::string script;
    int unlimitedAtLeast; // requests the depayloader alone sends (one per loss, and more while it
                          // waits for the key frame)
    int limited;          // through the limiter
};

} // namespace

TEST(KeyFrameRequestLimiter, OneRequestPerIntervalWhateverTheLossesAndNoneForgotten) {
    const std::string start(6, '.');
    const std::vector<RequestCase> cases = {
        {"no loss", start + std::string(20, '.'), 0, 0},
        // Five losses within 100 ms: one request at once, the rest held back and sent as one with
        // the first packet after the interval (the key frame asked for may have been lost too).
        {"a burst of losses", start + "x..x..x..x..x.." + "+++++" + "..", 5, 2},
        // Held back, then the link is silent: it goes with the first packet after the interval.
        {"held back over a silence", start + "x..x.." + "++++++++" + ".", 2, 2},
        // Two requests made once each (the depayloader, without losses, asks nothing more): the
        // second goes with the first packet after the interval.
        {"a request made once is not forgotten", start + "k.k." + "++++++" + "..", 2, 2},
        // Losses further apart than the interval are each asked for at once.
        {"losses far apart", start + "x.." + "++++++" + "x.." + "++++++" + "x..", 3, 3},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            DepayloaderFixture alone(false);
            alone.feed(c.script);
            EXPECT_GE(alone.requestsSent, c.unlimitedAtLeast)
                << "the depayloader no longer asks as the cases assume";
        }
        DepayloaderFixture fixture(true);
        fixture.feed(c.script);
        EXPECT_EQ(fixture.requestsSent, c.limited);
        EXPECT_EQ(fixture.limiter->requestsSent(), std::uint64_t(c.limited));
    }
}
