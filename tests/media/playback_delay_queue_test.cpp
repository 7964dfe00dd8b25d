// The delay queue on its own, between an appsrc and an appsink in a playing pipeline: frames come
// in at 30 per second with time stamps of our choosing, and each frame's time in the queue is
// measured on the wall clock.
#include "platform/media/gst/playback_delay_queue.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

using media::gst::PlaybackDelayQueue;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

class DelayQueuePipeline {
  public:
    DelayQueuePipeline() {
        gst_init(nullptr, nullptr);
        _pipeline = gst_parse_launch("appsrc name=in is-live=true format=time do-timestamp=false "
                                     "caps=video/x-vp8 ! queue name=delay ! appsink name=out sync=false",
                                     nullptr);
        _source = gst_bin_get_by_name(GST_BIN(_pipeline), "in");
        _sink = gst_bin_get_by_name(GST_BIN(_pipeline), "out");
        GstElement* queue = gst_bin_get_by_name(GST_BIN(_pipeline), "delay");
        _control = PlaybackDelayQueue::control(queue, 0ms);
        gst_object_unref(queue);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = [](GstAppSink* sink, gpointer data) {
            GstSample* sample = gst_app_sink_pull_sample(sink);
            auto& self = *static_cast<DelayQueuePipeline*>(data);
            std::lock_guard lock(self._mutex);
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            self._left[GST_BUFFER_OFFSET(buffer)] = Clock::now();
            self._leftStamps[GST_BUFFER_OFFSET(buffer)] = GST_BUFFER_PTS(buffer);
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(_sink), &callbacks, this, nullptr);
        gst_element_set_state(_pipeline, GST_STATE_PLAYING);
    }
    ~DelayQueuePipeline() {
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        gst_object_unref(_source);
        gst_object_unref(_sink);
        gst_object_unref(_pipeline);
    }

    // `dueAt`, when given, counts as the frame's entry: the time it was meant to be pushed. A frame
    // that a busy machine pushed late still leaves when the frame a second younger arrives, so its
    // own late push would shorten the time it seems to have been held.
    void push(guint64 number, GstClockTime pts, std::optional<Clock::time_point> dueAt = std::nullopt) {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 100, nullptr);
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
        GST_BUFFER_OFFSET(buffer) = number;
        {
            std::lock_guard lock(_mutex);
            _entered[number] = dueAt.value_or(Clock::now());
        }
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(_source), buffer), GST_FLOW_OK);
    }
    // How long each frame that has left stayed in the queue.
    std::map<guint64, std::chrono::milliseconds> heldTimes() {
        std::lock_guard lock(_mutex);
        std::map<guint64, std::chrono::milliseconds> held;
        for (const auto& [number, at] : _left)
            held[number] = std::chrono::duration_cast<std::chrono::milliseconds>(at - _entered.at(number));
        return held;
    }
    // The time stamp each frame that has left carried.
    std::map<guint64, GstClockTime> leftStamps() {
        std::lock_guard lock(_mutex);
        return _leftStamps;
    }
    PlaybackDelayQueue& control() { return *_control; }

  private:
    GstElement* _pipeline = nullptr;
    GstElement* _source = nullptr;
    GstElement* _sink = nullptr;
    std::shared_ptr<PlaybackDelayQueue> _control;
    std::mutex _mutex;
    std::map<guint64, Clock::time_point> _entered;
    std::map<guint64, Clock::time_point> _left;
    std::map<guint64, GstClockTime> _leftStamps;
};

// A jitter buffer that resynchronises moves its time stamps by seconds at once; the frames held
// before the jump must still be shown only after the set delay, not let out together.
TEST(PlaybackDelayQueue, HoldsEachFrameForTheDelayEvenWhenTheTimeStampsJump) {
    struct Case {
        const char* name;
        GstClockTime jump; // added to every time stamp from frame 15 on
    };
    const Case cases[] = {{"steady time stamps", 0}, {"time stamps jump 5 s ahead", 5 * GST_SECOND}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DelayQueuePipeline pipeline;
        pipeline.control().setDelay(1000ms);
        const auto start = Clock::now();
        const int frames = 60;
        for (int i = 0; i < frames; ++i) {
            const auto due = start + i * 33ms;
            std::this_thread::sleep_until(due);
            pipeline.push(guint64(i), GstClockTime(i) * GST_SECOND / 30 + (i >= 15 ? c.jump : 0), due);
        }
        std::this_thread::sleep_for(500ms);
        // The last second's frames stay: the queue lets a frame out when a newer one arrives.
        const auto held = pipeline.heldTimes();
        ASSERT_GE(held.size(), 25u) << "frames did not come out";
        for (const auto& [number, time] : held)
            EXPECT_GE(time, 950ms) << "frame " << number << " left early";
    }
}

// Without a delay the frames keep the jitter buffer's stamps: the decoder's catch-up tells from
// them how long a frame waited, and a backlog behind a busy decoder waits before this queue.
TEST(PlaybackDelayQueue, WithoutADelayTheTimeStampsPassUnchanged) {
    DelayQueuePipeline pipeline;
    // Stamps far from the pipeline's running time, as a frame that waited 7 s would carry.
    const auto stampOf = [](int i) { return GstClockTime(i) * GST_SECOND / 30 + 7 * GST_SECOND; };
    for (int i = 0; i < 10; ++i)
        pipeline.push(guint64(i), stampOf(i));
    std::this_thread::sleep_for(300ms);
    const auto stamps = pipeline.leftStamps();
    ASSERT_EQ(stamps.size(), 10u);
    for (const auto& [number, stamp] : stamps)
        EXPECT_EQ(stamp, stampOf(int(number))) << "frame " << number;
}

} // namespace
