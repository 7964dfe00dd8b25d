// impairment_relay: the impaired Wi-Fi link of the tests (tests/support/impairment_relay.h) as a
// program, for bench/impaired-network.sh. Prints "relay app=<port> phone=<port> start_ms=<wall
// clock>" once its sockets are bound, then "counters to_app=<n> to_phone=<n> dropped=<n>" every second, and
// runs until SIGTERM or SIGINT.
//
// Usage: impairment_relay <profile> [seed]     profiles: clean, loss2, loss3, burst, jitter,
//                                              swing160, cap1500, outage3

#include "support/impairment_relay.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
}

int main(int argc, char** argv) {
    const auto profile = argc >= 2 ? ImpairmentProfile::named(argv[1]) : std::nullopt;
    if (!profile) {
        std::string names;
        for (const auto& name : ImpairmentProfile::names())
            names += " " + name;
        std::fprintf(stderr, "usage: %s <profile> [seed]\nprofiles:%s\n", argv[0], names.c_str());
        return 2;
    }
    const std::uint64_t seed = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 1;
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ImpairmentRelay relay(*profile, seed);
    // Timed drop-outs count from the relay's start: the wall clock then, for the bench to place them.
    const auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    std::printf("relay app=%u phone=%u start_ms=%lld\n", unsigned(relay.appFacingPort()),
                unsigned(relay.phoneFacingPort()), static_cast<long long>(startMs));
    while (!stopRequested) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto counters = relay.counters();
        std::printf("counters to_app=%llu to_phone=%llu dropped=%llu\n",
                    static_cast<unsigned long long>(counters.toApp),
                    static_cast<unsigned long long>(counters.toPhone),
                    static_cast<unsigned long long>(counters.dropped));
    }
    return 0;
}
