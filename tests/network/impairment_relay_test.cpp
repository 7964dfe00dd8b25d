// The impaired link, seeded: what each profile does to a stream of packets, and the relay passing
// real datagrams both ways through it.
#include "support/impairment_model.h"
#include "support/impairment_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace {

// What a profile did to a stream of equal packets sent at a steady rate.
struct Outcome {
    int sent = 0;
    int dropped = 0;
    // Both break down dropped by cause: a packet lost with any other fate counts in dropped alone,
    // so the two need not add up to it.
    int inOutage = 0;
    int queueFull = 0;
    int reordered = 0;       // forwarded packets leaving before an earlier forwarded one
    double meanLossRun = 0;  // consecutive losses, on average
    // Starts high so that the first forwarded packet replaces it; if nothing is forwarded, it
    // stays at 1e9.
    double minDelayMs = 1e9; // departure - arrival
    double maxDelayMs = 0;
    double sentKbps = 0; // forwarded bytes over the span of their departures
    std::vector<ImpairmentModel::Fate> fates;
};

// Plays the stream in simulated time: packet i arrives at i * intervalUs and the model answers
// with a fate and a departure, so two minutes of traffic need no waiting. The profile name must be
// a known one, as the lookup's result is dereferenced unchecked.
Outcome run(const std::string& profileName, std::uint64_t seed, int packets, int bytes, int intervalUs) {
    ImpairmentModel model(*ImpairmentProfile::named(profileName), seed);
    Outcome outcome;
    std::int64_t latestDeparture = 0;
    // Zero is a possible departure time, so -1 marks that nothing has been forwarded yet.
    std::int64_t firstDeparture = -1;
    int runs = 0;
    bool previousLost = false;
    std::int64_t forwardedBytes = 0;
    for (int i = 0; i < packets; ++i) {
        const std::int64_t arrival = std::int64_t(i) * intervalUs;
        const auto verdict = model.next(std::size_t(bytes), arrival);
        outcome.fates.push_back(verdict.fate);
        ++outcome.sent;
        const bool lost = verdict.fate != ImpairmentModel::Fate::Forwarded;
        if (lost) {
            ++outcome.dropped;
            outcome.inOutage += verdict.fate == ImpairmentModel::Fate::LostInOutage;
            outcome.queueFull += verdict.fate == ImpairmentModel::Fate::QueueFull;
            // A run begins at a lost packet whose predecessor got through. Lost, lost, forwarded,
            // lost makes 3 drops in 2 runs, a mean of 1.5.
            runs += !previousLost;
        } else {
            const double delayMs = double(verdict.departureUs - arrival) / 1000.0;
            outcome.minDelayMs = std::min(outcome.minDelayMs, delayMs);
            outcome.maxDelayMs = std::max(outcome.maxDelayMs, delayMs);
            // Compared before latestDeparture moves on. Departures at 10, 30, 20 and 25 count two
            // reordered packets, since both later ones leave before 30; equal departures do not
            // count.
            outcome.reordered += verdict.departureUs < latestDeparture;
            latestDeparture = std::max(latestDeparture, verdict.departureUs);
            if (firstDeparture < 0)
                firstDeparture = verdict.departureUs;
            forwardedBytes += bytes;
        }
        previousLost = lost;
    }
    outcome.meanLossRun = runs ? double(outcome.dropped) / runs : 0;
    // Bytes * 8 * 1000 over microseconds gives kbit/s: 1200 bytes in 4000 us are 2400. A single
    // departure has no span and leaves the rate at 0.
    if (latestDeparture > firstDeparture)
        outcome.sentKbps = double(forwardedBytes) * 8 * 1000 / double(latestDeparture - firstDeparture);
    return outcome;
}

// The expected ranges for one profile, ends included. They are ranges because losses and delays
// are drawn at random, though the fixed seed makes each run repeatable.
struct ProfileCase {
    const char* profile;
    int bytesPerPacket;
    int intervalUs; // 1200 bytes every 4 ms: 2.4 Mbit/s, a phone's 720p picture
    double minLossPct, maxLossPct;
    double minLossRun, maxLossRun; // bursty loss has long runs, random loss almost none
    double minDelayMs, maxDelayMs;
    double minSpreadMs; // the largest delay less the smallest, at least
    bool reorders;
    double maxKbps; // 0: no cap to check
};

constexpr int packets = 30000; // two minutes at 250 packets a second

TEST(ImpairmentModel, EachProfileDropsDelaysAndReordersAsNamed) {
    // The bounds follow from the offered load. For cap1500, 900 of 2400 kbit/s cannot pass, which
    // is 37.5 % loss, and one packet takes 6.4 ms at 1500 kbit/s, hence a little room above 300 ms
    // of delay. For outage3, 3 s at 4 ms a packet make a run of 750 losses.
    const std::vector<ProfileCase> cases = {
        {"clean", 1200, 4000, 0, 0, 0, 0, 0, 0, 0, false, 0},
        {"loss2", 1200, 4000, 1.6, 2.4, 1.0, 1.1, 0, 0, 0, false, 0},
        {"loss3", 1200, 4000, 2.5, 3.5, 1.0, 1.1, 0, 0, 0, false, 0},
        {"burst", 1200, 4000, 2.0, 4.5, 1.8, 6.0, 0, 0, 0, false, 0},
        {"jitter", 1200, 4000, 0, 0, 0, 0, 10, 50, 38, true, 0},
        {"swing160", 1200, 4000, 0, 0, 0, 0, 10, 170.1, 155, false, 0},
        // 2.4 Mbit/s offered into 1.5: the queue fills to its 300 ms and the rest is dropped.
        {"cap1500", 1200, 4000, 35, 40, 1.0, 3.0, 0, 307, 250, false, 1500},
        // 3 s of every 30: a tenth of the packets, in one run per period.
        {"outage3", 1200, 4000, 9.9, 10.1, 700, 800, 0, 0, 0, false, 0},
    };
    for (const ProfileCase& c : cases) {
        SCOPED_TRACE(c.profile);
        const Outcome outcome = run(c.profile, 7, packets, c.bytesPerPacket, c.intervalUs);
        const double lossPct = 100.0 * outcome.dropped / outcome.sent;
        EXPECT_GE(lossPct, c.minLossPct);
        EXPECT_LE(lossPct, c.maxLossPct);
        // Without losses there is no run to measure. A profile that ought to lose packets has
        // already failed on its minimum percentage by then.
        if (outcome.dropped > 0) {
            EXPECT_GE(outcome.meanLossRun, c.minLossRun);
            EXPECT_LE(outcome.meanLossRun, c.maxLossRun);
        }
        EXPECT_GE(outcome.minDelayMs, c.minDelayMs);
        EXPECT_LE(outcome.maxDelayMs, c.maxDelayMs);
        EXPECT_GE(outcome.maxDelayMs - outcome.minDelayMs, c.minSpreadMs);
        // Checked in both directions: one overtaking packet is enough for a profile that reorders,
        // and too many for one that does not.
        EXPECT_EQ(outcome.reordered > 0, c.reorders) << outcome.reordered << " reordered";
        if (c.maxKbps > 0) {
            // The span runs from the first departure to the last, so N packets are counted over N
            // - 1 gaps and the rate can come out slightly above the cap. For 1500 the accepted
            // range is 1425 to 1515.
            EXPECT_LE(outcome.sentKbps, c.maxKbps * 1.01);
            EXPECT_GE(outcome.sentKbps, c.maxKbps * 0.95);
            EXPECT_EQ(outcome.queueFull, outcome.dropped);
        }
    }
}

TEST(ImpairmentModel, OutagesFallAtTheEndOfEachPeriod) {
    // 15000 packets at 4 ms cover two full periods, so the outage has to come back as well as
    // begin.
    const Outcome outcome = run("outage3", 1, 15000, 1200, 4000); // 60 s
    for (int i = 0; i < outcome.sent; ++i) {
        // The first packet lost is number 6750, at 27000 ms, and the last of that outage is 7499,
        // at 29996 ms. Number 7500 is back at phase 0 and must pass.
        const int phaseMs = (i * 4) % 30000;
        EXPECT_EQ(outcome.fates[size_t(i)] == ImpairmentModel::Fate::LostInOutage, phaseMs >= 27000)
            << "packet " << i << " at " << i * 4 << " ms";
    }
}

TEST(ImpairmentModel, TheSameSeedRepeatsTheRunAndAnotherSeedDoesNot) {
    for (const char* profile : {"loss2", "burst", "jitter"}) {
        SCOPED_TRACE(profile);
        ImpairmentModel first(*ImpairmentProfile::named(profile), 42);
        ImpairmentModel again(*ImpairmentProfile::named(profile), 42);
        ImpairmentModel other(*ImpairmentProfile::named(profile), 43);
        int differences = 0;
        for (int i = 0; i < 5000; ++i) {
            const auto a = first.next(1200, i * 4000);
            const auto b = again.next(1200, i * 4000);
            const auto c = other.next(1200, i * 4000);
            // An assertion, not an expectation: once the two sequences part, thousands of later
            // packets would repeat the same failure.
            ASSERT_EQ(a.fate, b.fate) << i;
            ASSERT_EQ(a.departureUs, b.departureUs) << i;
            // A changed seed shows in the fates of the lossy profiles but in the departures of
            // jitter, which drops nothing, so a difference in either counts.
            differences += a.fate != c.fate || a.departureUs != c.departureUs;
        }
        EXPECT_GT(differences, 0);
    }
}

TEST(ImpairmentModel, AManualOutageLosesEverythingUntilLifted) {
    // The clean profile loses nothing by itself, so any loss here comes from the manual outage.
    ImpairmentModel model(*ImpairmentProfile::named("clean"), 1);
    EXPECT_EQ(model.next(100, 0).fate, ImpairmentModel::Fate::Forwarded);
    model.setOutage(true);
    for (int i = 1; i <= 100; ++i)
        EXPECT_EQ(model.next(100, i * 1000).fate, ImpairmentModel::Fate::LostInOutage);
    model.setOutage(false);
    EXPECT_EQ(model.next(100, 200000).fate, ImpairmentModel::Fate::Forwarded);
}

// A UDP socket on 127.0.0.1 that the test sends from and reads on.
class Endpoint {
  public:
    // The port stays zero, so the system picks a free one at bind and tests can run side by side.
    // The relay learns it from the source address of what this socket sends.
    Endpoint() {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~Endpoint() { close(_fd); }
    void sendTo(std::uint16_t port, const std::string& text) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        sendto(_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The next datagram and the port it came from, or nothing within the timeout.
    std::optional<std::pair<std::string, std::uint16_t>> receive(int timeoutMs) const {
        pollfd entry{_fd, POLLIN, 0};
        // Zero means the timeout passed and -1 an error; both are reported as no datagram.
        if (poll(&entry, 1, timeoutMs) != 1)
            return std::nullopt;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t size =
            recvfrom(_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (size < 0)
            return std::nullopt;
        // The port is turned into host byte order so that it compares directly with the relay's
        // port numbers.
        return std::make_pair(std::string(buffer, size_t(size)), ntohs(from.sin_port));
    }

  private:
    int _fd = -1;
};

TEST(ImpairmentRelay, CarriesDatagramsBothWaysAndEachPhoneAddressGetsItsOwnSocket) {
    ImpairmentRelay relay(*ImpairmentProfile::named("clean"), 1);
    Endpoint phone;
    Endpoint otherPhoneSocket;
    Endpoint app;
    // The app speaks first (its checks to the phone's rewritten candidate): the relay learns it.
    app.sendTo(relay.appFacingPort(), "hello phone");
    // The 100 ms spent here also give the relay time to take in the app's datagram, so that it
    // knows the app before the phone speaks.
    EXPECT_FALSE(phone.receive(100)) << "no phone address is known yet";
    phone.sendTo(relay.phoneFacingPort(), "hello app");
    auto atApp = app.receive(1000);
    ASSERT_TRUE(atApp);
    EXPECT_EQ(atApp->first, "hello app");
    EXPECT_EQ(atApp->second, relay.appFacingPort());

    otherPhoneSocket.sendTo(relay.phoneFacingPort(), "from another socket");
    auto second = app.receive(1000);
    ASSERT_TRUE(second);
    EXPECT_NE(second->second, relay.appFacingPort()) << "a second phone address needs its own mapping";

    // The app chooses the phone by the relay port it writes to: the port the second phone's
    // datagram came from must lead back to that phone alone.
    app.sendTo(second->second, "back to the other socket");
    auto atOther = otherPhoneSocket.receive(1000);
    ASSERT_TRUE(atOther);
    EXPECT_EQ(atOther->first, "back to the other socket");
    EXPECT_EQ(atOther->second, relay.phoneFacingPort());
    app.sendTo(relay.appFacingPort(), "back to the first");
    auto atPhone = phone.receive(1000);
    ASSERT_TRUE(atPhone);
    EXPECT_EQ(atPhone->first, "back to the first");

    relay.setOutage(true);
    phone.sendTo(relay.phoneFacingPort(), "lost");
    app.sendTo(relay.appFacingPort(), "lost too");
    // These waits do more than prove silence: they let the relay handle both datagrams while the
    // outage still holds. Lifted sooner, it might forward them.
    EXPECT_FALSE(app.receive(200));
    EXPECT_FALSE(phone.receive(200));
    relay.setOutage(false);
    phone.sendTo(relay.phoneFacingPort(), "again");
    auto after = app.receive(1000);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->first, "again");
    // One loss in each direction. The app's first datagram, which had no phone to go to, is not
    // counted as dropped.
    EXPECT_EQ(relay.counters().dropped, 2u);
}

TEST(ImpairmentRelay, DelaysByTheProfile) {
    // A copy of the profile is changed, so the delay is the one thing that differs from a clean
    // link.
    ImpairmentProfile slow = *ImpairmentProfile::named("clean");
    slow.delayMs = 300;
    ImpairmentRelay relay(slow, 1);
    Endpoint phone;
    Endpoint app;
    app.sendTo(relay.appFacingPort(), "learn");
    EXPECT_FALSE(phone.receive(100)) << "no phone address is known yet"; // meanwhile the app's is learnt
    phone.sendTo(relay.phoneFacingPort(), "slow");
    // Half the 300 ms delay must pass in silence; the longer wait that follows leaves slack for a
    // slow machine.
    EXPECT_FALSE(app.receive(150)) << "arrived before its delay";
    auto late = app.receive(2000);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->first, "slow");
}

} // namespace
