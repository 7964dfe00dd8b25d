#pragma once
// What a shop's Wi-Fi does to a stream of packets, decided packet by packet from a seed: random
// loss, loss in bursts (Gilbert-Elliott: a good and a bad state), delay with jitter (and so
// reordering), a rate cap with a queue of bounded wait (a full access point) and timed drop-outs.
// The same seed and the same arrivals give the same fates, so tests and bench runs can be repeated.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

struct ImpairmentProfile {
    std::string name = "clean";
    double lossRate = 0; // each packet lost with this probability
    // Gilbert-Elliott: per packet, good -> bad with goodToBad, bad -> good with badToGood; a packet
    // in the bad state is lost with lossInBad.
    double goodToBad = 0;
    double badToGood = 1;
    double lossInBad = 0;
    int delayMs = 0;        // one-way delay added to every packet
    int jitterMs = 0;       // plus a uniform draw in [-jitterMs, +jitterMs] (never below zero)
    bool keepOrder = false; // false: a packet may overtake an earlier one with a longer draw
    // A queue that fills and drains: the delay rises by swingMs over half of swingPeriodMs and falls
    // back over the other half (order kept: it never falls faster than time passes).
    int swingMs = 0;
    int swingPeriodMs = 0;
    int rateKbps = 0;      // 0: no cap
    int queueMs = 0;       // with a cap: a packet that would wait longer than this is dropped
    int outageEveryMs = 0; // with outageMs: the last outageMs of every such period passes nothing
    int outageMs = 0;

    // clean, loss2, loss3, burst, jitter, swing160, cap1500, outage3; nothing for another name.
    static std::optional<ImpairmentProfile> named(const std::string& name);
    static std::vector<std::string> names();
};

class ImpairmentModel {
  public:
    enum class Fate { Forwarded, Lost, LostInBurst, LostInOutage, QueueFull };
    struct Verdict {
        Fate fate = Fate::Forwarded;
        std::int64_t departureUs = 0; // when it leaves, if forwarded
    };

    ImpairmentModel(ImpairmentProfile profile, std::uint64_t seed, std::int64_t startUs = 0);

    // One packet of `bytes` arriving at `arrivalUs` (not earlier than the previous arrival).
    Verdict next(std::size_t bytes, std::int64_t arrivalUs);
    // A drop-out made by hand (tests): while set, everything is lost.
    void setOutage(bool on) { _manualOutage = on; }

    const ImpairmentProfile& profile() const { return _profile; }

  private:
    bool inTimedOutage(std::int64_t arrivalUs) const;
    double draw() { return _uniform(_random); }

    ImpairmentProfile _profile;
    std::mt19937_64 _random;
    std::uniform_real_distribution<double> _uniform{0.0, 1.0};
    std::int64_t _startUs;
    bool _bad = false;
    bool _manualOutage = false;
    std::int64_t _linkFreeUs = 0;      // with a cap: when the link has sent everything queued
    std::int64_t _lastDepartureUs = 0; // with keepOrder: nothing leaves before this
};
