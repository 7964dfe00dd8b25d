// The jitter buffers' wait against timelines of readings, as the peer connection takes them every
// 500 ms: what it rises to, how long it waits before coming down, and its bounds.
#include "platform/media/gst/adaptive_jitter_buffer_latency.h"

#include <gtest/gtest.h>

#include <vector>

using media::gst::AdaptiveJitterBufferLatency;
using std::chrono::milliseconds;

namespace {

struct Step {
    int atMs;
    int jitterMs;
    int roundTripMs;
    std::uint64_t requested; // retransmissions asked for, totals
    int expectedMs;
};

struct LatencyCase {
    const char* name;
    std::vector<Step> steps;
};

} // namespace

TEST(AdaptiveJitterBufferLatency, FollowsJitterAndRetransmissionsWithinBoundsAndComesDownSlowly) {
    const std::vector<LatencyCase> cases = {
        {"a clean link stays at the floor", {{0, 0, 0, 0, 20}, {500, 2, 0, 0, 20}, {1000, 5, 0, 0, 20}}},
        // 30 ms of jitter: three times that, at once.
        {"jitter", {{0, 0, 0, 0, 20}, {500, 30, 0, 0, 90}, {1000, 31, 0, 0, 90}}},
        {"never above the ceiling", {{0, 150, 0, 0, 200}, {500, 0, 400, 9, 200}}},
        // Packets asked for again: at least 150 ms, whatever the round trip says (a request waits
        // for its RTCP packet before the round trip starts); once nothing has been asked for 5 s,
        // the wait comes down after 3 s.
        {"retransmissions",
         {{0, 0, 60, 0, 20},
          {500, 0, 60, 3, 150},
          {1000, 0, 60, 4, 150},
          {5500, 0, 60, 4, 150},
          {6000, 0, 60, 4, 150}, // calm from here
          {8500, 0, 60, 4, 150},
          {9000, 0, 60, 4, 20}}},
        {"retransmissions before any came back", {{0, 0, 0, 0, 20}, {500, 0, 0, 2, 150}}},
        // A longer round trip: 1.5 times it and 10 ms.
        {"retransmissions over a long round trip", {{0, 0, 120, 0, 20}, {500, 0, 120, 1, 190}}},
        {"jitter above the repair wait", {{0, 60, 20, 1, 180}}},
        // Down only after 3 s below; a reading high again in between starts the wait over.
        {"comes down slowly",
         {{0, 40, 0, 0, 120},
          {500, 0, 0, 0, 120},
          {2500, 0, 0, 0, 120},
          {3000, 40, 0, 0, 120},
          {3500, 0, 0, 0, 120},
          {6000, 0, 0, 0, 120},
          {6500, 0, 0, 0, 20}}},
        // Changes within 10 ms are left alone.
        {"small changes",
         {{0, 30, 0, 0, 90}, {500, 32, 0, 0, 90}, {1000, 28, 0, 0, 90}, {5000, 28, 0, 0, 90}}},
    };
    for (const LatencyCase& c : cases) {
        SCOPED_TRACE(c.name);
        AdaptiveJitterBufferLatency latency;
        const auto start = AdaptiveJitterBufferLatency::Clock::time_point{} + std::chrono::hours(1);
        for (const Step& step : c.steps) {
            const auto got =
                latency.update({milliseconds(step.jitterMs), milliseconds(step.roundTripMs), step.requested},
                               start + milliseconds(step.atMs));
            EXPECT_EQ(got.count(), step.expectedMs) << "at " << step.atMs << " ms";
            EXPECT_EQ(latency.current(), got);
        }
    }
}
