/*
 * Carries UDP datagrams between phone and application through two impairment models, on one thread
 * that waits in ppoll, reads what has arrived and sends what is due. A datagram gets its fate on
 * arrival; a forwarded one then waits in a queue sorted by departure time, with the socket it
 * leaves from and its destination. Once the thread runs, the address maps and the queue are its
 * own, while models and counters are shared with callers under the mutex.
 */
#include "support/impairment_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <queue>
#include <stdexcept>
#include <vector>

namespace {

std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int boundLoopbackSocket(std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("impairment relay: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Room for a burst of video while the loop is busy.
    const int bufferBytes = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    // Port 0 from the zeroed address lets the kernel choose a free port; getsockname then reads
    // back which one it was.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("impairment relay: cannot bind");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Address in the upper bits, port in the low 16. Both stay in network byte order: the key is for
// comparing, not for reading back.
std::uint64_t keyOf(const sockaddr_in& address) {
    return (std::uint64_t(address.sin_addr.s_addr) << 16) | address.sin_port;
}

} // namespace

struct ImpairmentRelay::Loop {
    struct Pending {
        std::int64_t departureUs;
        std::uint64_t order;
        int fromFd;
        sockaddr_in to;
        std::vector<char> data;
        // With std::greater this puts the earliest departure on top. Of two packets due at 5000
        // us, the one with order 7 leaves before the one with order 8, so equal times keep arrival
        // order.
        bool operator>(const Pending& other) const {
            return departureUs != other.departureUs ? departureUs > other.departureUs : order > other.order;
        }
    };

    Loop(const ImpairmentProfile& profile, std::uint64_t seed)
        : toApp(profile, seed, nowUs()), toPhone(profile, seed + 1, nowUs()) {}

    std::mutex mutex; // guards the models' outage switches and the counters
    ImpairmentModel toApp;
    ImpairmentModel toPhone;
    Counters counters;

    int phoneFacing = -1;
    int firstAppFacing = -1;
    bool firstAssigned = false;
    std::map<std::uint64_t, int> appFacingBySource; // phone address -> socket towards the app
    std::map<int, sockaddr_in> phoneByAppFacing;    // and back
    sockaddr_in app{};
    bool appKnown = false;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
    std::uint64_t order = 0;

    void schedule(ImpairmentModel& model, int fromFd, const sockaddr_in& to, const char* data,
                  std::size_t size, bool towardsApp) {
        const std::int64_t arrival = nowUs();
        ImpairmentModel::Verdict verdict;
        {
            // setOutage() may run on another thread, so the verdict and its count share one lock;
            // the queue below needs none.
            std::lock_guard lock(mutex);
            verdict = model.next(size, arrival);
            if (verdict.fate != ImpairmentModel::Fate::Forwarded) {
                ++counters.dropped;
                return;
            }
            ++(towardsApp ? counters.toApp : counters.toPhone);
        }
        pending.push({verdict.departureUs, order++, fromFd, to, std::vector<char>(data, data + size)});
    }

    // The first phone address takes the port already announced, later ones a fresh socket, which
    // run() polls from its next pass.
    int socketTowardsApp(const sockaddr_in& phone) {
        const auto found = appFacingBySource.find(keyOf(phone));
        if (found != appFacingBySource.end())
            return found->second;
        int fd = firstAppFacing;
        if (firstAssigned) {
            std::uint16_t port = 0;
            fd = boundLoopbackSocket(port);
        }
        firstAssigned = true;
        appFacingBySource[keyOf(phone)] = fd;
        phoneByAppFacing[fd] = phone;
        return fd;
    }

    void receive(int fd) {
        char buffer[65536];
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t size =
                recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (size < 0)
                return;
            if (fd == phoneFacing) {
                const int out = socketTowardsApp(from);
                // Until the application has sent something there is nowhere to forward to; such a
                // packet is passed over without a draw or a count, though its socket is already
                // assigned.
                if (appKnown)
                    schedule(toApp, out, app, buffer, std::size_t(size), true);
            } else {
                app = from;
                appKnown = true;
                // Before a phone packet has claimed this socket, the application's packet serves
                // just to learn its address.
                const auto phone = phoneByAppFacing.find(fd);
                if (phone != phoneByAppFacing.end())
                    schedule(toPhone, phoneFacing, phone->second, buffer, std::size_t(size), false);
            }
        }
    }

    void sendDue() {
        const std::int64_t now = nowUs();
        while (!pending.empty() && pending.top().departureUs <= now) {
            const Pending& next = pending.top();
            sendto(next.fromFd, next.data.data(), next.data.size(), 0,
                   reinterpret_cast<const sockaddr*>(&next.to), sizeof next.to);
            pending.pop();
        }
    }

    ~Loop() {
        // The first socket may or may not be in the map; leaving it out here closes it exactly
        // once.
        for (const auto& [fd, phone] : phoneByAppFacing)
            if (fd != firstAppFacing)
                close(fd);
        close(firstAppFacing);
        close(phoneFacing);
    }
};

ImpairmentRelay::ImpairmentRelay(const ImpairmentProfile& profile, std::uint64_t seed)
    : _loop(std::make_unique<Loop>(profile, seed)) {
    _loop->phoneFacing = boundLoopbackSocket(_phoneFacingPort);
    _loop->firstAppFacing = boundLoopbackSocket(_appFacingPort);
    if (pipe2(_wakeUp, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("impairment relay: no pipe");
    // Started last, since run() reads the sockets and the pipe without a lock.
    _thread = std::thread([this] { run(); });
}

ImpairmentRelay::~ImpairmentRelay() {
    // Set before the byte is written, so the thread woken by it sees the flag. The pipe closes
    // after the join because ppoll uses it until then; packets still queued are discarded.
    _stop = true;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(_wakeUp[1], &byte, 1);
    _thread.join();
    close(_wakeUp[0]);
    close(_wakeUp[1]);
}

void ImpairmentRelay::setOutage(bool on) {
    // Applies to packets as they arrive; those already queued still leave at their time.
    std::lock_guard lock(_loop->mutex);
    _loop->toApp.setOutage(on);
    _loop->toPhone.setOutage(on);
}

ImpairmentRelay::Counters ImpairmentRelay::counters() const {
    std::lock_guard lock(_loop->mutex);
    return _loop->counters;
}

void ImpairmentRelay::run() {
    Loop& loop = *_loop;
    std::vector<pollfd> fds;
    while (!_stop) {
        fds.clear();
        fds.push_back({_wakeUp[0], POLLIN, 0});
        fds.push_back({loop.phoneFacing, POLLIN, 0});
        fds.push_back({loop.firstAppFacing, POLLIN, 0});
        for (const auto& [fd, phone] : loop.phoneByAppFacing)
            if (fd != loop.firstAppFacing)
                fds.push_back({fd, POLLIN, 0});
        std::int64_t waitUs = 100000;
        // A packet due in 3500 us gives a timeout of 0 s and 3500000 ns, an overdue one 0. ppoll
        // takes nanoseconds, where poll would need whole milliseconds.
        if (!loop.pending.empty())
            waitUs = std::clamp<std::int64_t>(loop.pending.top().departureUs - nowUs(), 0, waitUs);
        const timespec timeout{time_t(waitUs / 1000000), long(waitUs % 1000000) * 1000};
        ppoll(fds.data(), fds.size(), &timeout, nullptr);
        for (const pollfd& entry : fds)
            if ((entry.revents & POLLIN) && entry.fd != _wakeUp[0])
                loop.receive(entry.fd);
        loop.sendDue();
    }
}
