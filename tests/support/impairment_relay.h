#pragma once
// A UDP relay on 127.0.0.1 that puts an impaired Wi-Fi link (ImpairmentModel) between a browser
// phone and the application. The phone is told that the application's only candidate is
// phoneFacingPort(), the application that the phone's only one is appFacingPort() (the test
// phone rewrites the candidates it passes on), so ICE can only connect through here.
//
// Towards the application the relay behaves as a NAT: each address the phone sends from gets a
// socket of its own (the first one appFacingPort()), and what the application sends to that
// socket goes back to that address. The application's address is the one it last sent from.
// Each direction has its own model (seed and seed + 1). Runs on a thread of its own.

#include "support/impairment_model.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

class ImpairmentRelay {
  public:
    struct Counters {
        std::uint64_t toApp = 0; // forwarded
        std::uint64_t toPhone = 0;
        std::uint64_t dropped = 0; // lost, in a drop-out or to a full queue, either way
    };

    ImpairmentRelay(const ImpairmentProfile& profile, std::uint64_t seed);
    ~ImpairmentRelay();
    ImpairmentRelay(const ImpairmentRelay&) = delete;
    ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

    std::uint16_t phoneFacingPort() const { return _phoneFacingPort; }
    std::uint16_t appFacingPort() const { return _appFacingPort; }
    // A drop-out made by hand: while on, nothing passes either way.
    void setOutage(bool on);
    Counters counters() const;

  private:
    struct Loop;
    void run();

    std::unique_ptr<Loop> _loop;
    std::uint16_t _phoneFacingPort = 0;
    std::uint16_t _appFacingPort = 0;
    std::atomic<bool> _stop{false};
    int _wakeUp[2] = {-1, -1};
    std::thread _thread;
};
