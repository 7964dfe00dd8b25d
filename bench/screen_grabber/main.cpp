// screen_grabber: reads the benchmark sender's time code off the X display, in the picture of each
// receiver window, at a fixed rate, and prints what it sees (one line each, flushed at once):
//   picture <name> <x> <y> <width> <height>   where the picture was found (screen coordinates)
//   frame <name> <seen_ms> <code_ms>          a time code seen for the first time, and when
//   unreadable <name> <seen_ms>                a grab of a found picture whose time code cannot be read
//                                              (a broken or smeared picture, or the picture gone)
//   ticks <count> late <count> at=<ms>        once a second: grab ticks so far, ticks that ran late
// Times are the wall clock (ms since the epoch), the clock the sender's time code carries.
//
// Usage: screen_grabber [--rate HZ] <name>:pid=<pid> | <name>:rect=<x>,<y>,<w>,<h> ...
// A pid names the process whose largest mapped top-level window holds the picture; a rect names
// that window's area directly. Runs until SIGTERM or SIGINT.
//        screen_grabber --snapshot <file.png>   saves the whole screen once, for a person to look at

#include "picture_locator.h"
#include "time_code.h"
#include "x_screen.h"

#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

double wallMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

struct Target {
    QString name;
    long pid = 0;                 // 0: the window is the fixed rect
    QRect window;                 // screen coordinates
    std::optional<QRect> picture; // screen coordinates, once found
    std::optional<std::int64_t> lastCode;
    double lastReadableMs = 0;
};

// A picture not read for this long has moved or gone: look for it again.
constexpr double relocateAfterMs = 5000;
// While looking, grab the whole window only every few ticks: locating costs far more than reading.
constexpr int locateEveryTicks = 10;
// A code this far from now is a coincidence, not the sender's clock.
constexpr std::int64_t plausibleMs = 60000;

bool parseTarget(const QString& argument, Target& target) {
    const QString name = argument.section(u':', 0, 0);
    const QString spec = argument.section(u':', 1);
    if (name.isEmpty())
        return false;
    target.name = name;
    bool ok = false;
    if (spec.startsWith(u"pid=")) {
        target.pid = spec.mid(4).toLong(&ok);
        return ok && target.pid > 0;
    }
    if (spec.startsWith(u"rect=")) {
        const QStringList parts = spec.mid(5).split(u',');
        if (parts.size() != 4)
            return false;
        int values[4];
        for (int i = 0; i < 4; ++i) {
            values[i] = parts[i].toInt(&ok);
            if (!ok)
                return false;
        }
        target.window = QRect(values[0], values[1], values[2], values[3]);
        return !target.window.isEmpty();
    }
    return false;
}

void locate(XScreen& screen, Target& target, double nowMs) {
    if (target.pid != 0) {
        const auto window = screen.windowOfProcess(target.pid);
        if (!window)
            return;
        target.window = *window & QRect(QPoint(0, 0), screen.size());
    }
    const QImage pixels = screen.grab(target.window);
    if (pixels.isNull())
        return;
    const auto found = PictureLocator::locate(pixels, std::int64_t(nowMs), plausibleMs);
    if (!found)
        return;
    target.picture = found->translated(target.window.topLeft());
    target.lastReadableMs = nowMs;
    std::printf("picture %s %d %d %d %d\n", qPrintable(target.name), target.picture->x(), target.picture->y(),
                target.picture->width(), target.picture->height());
}

void read(XScreen& screen, Target& target) {
    const QRect codeArea(target.picture->topLeft(),
                         QSize(target.picture->width(), target.picture->height() / 2));
    const QImage pixels = screen.grab(codeArea);
    const double seenMs = wallMs(); // the pixels were on the display by now
    const auto code = pixels.isNull() ? std::nullopt : TimeCode::readCodeArea(pixels);
    if (!code) {
        std::printf("unreadable %s %.1f\n", qPrintable(target.name), seenMs);
        if (seenMs - target.lastReadableMs > relocateAfterMs)
            target.picture.reset();
        return;
    }
    target.lastReadableMs = seenMs;
    if (code == target.lastCode)
        return;
    target.lastCode = code;
    std::printf("frame %s %.1f %lld\n", qPrintable(target.name), seenMs, static_cast<long long>(*code));
}

} // namespace

int main(int argc, char** argv) {
    double rateHz = 120;
    std::vector<Target> targets;
    if (argc == 3 && QString::fromLocal8Bit(argv[1]) == u"--snapshot") {
        try {
            XScreen screen;
            const bool saved =
                screen.grab(QRect(QPoint(0, 0), screen.size())).save(QString::fromLocal8Bit(argv[2]));
            return saved ? 0 : 1;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "screen_grabber: %s\n", error.what());
            return 1;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == u"--rate" && i + 1 < argc) {
            rateHz = QString::fromLocal8Bit(argv[++i]).toDouble();
            continue;
        }
        Target target;
        if (!parseTarget(argument, target)) {
            std::fprintf(stderr, "usage: %s [--rate HZ] <name>:pid=<pid> | <name>:rect=<x>,<y>,<w>,<h> ...\n",
                         argv[0]);
            return 2;
        }
        targets.push_back(target);
    }
    if (targets.empty() || rateHz < 1 || rateHz > 1000) {
        std::fprintf(stderr, "%s: give at least one target and a rate of 1-1000 Hz\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });

    try {
        XScreen screen;
        const long periodNs = long(1e9 / rateHz);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        long long ticks = 0;
        long long late = 0;
        double lastStatusMs = wallMs();
        while (!stopRequested) {
            for (Target& target : targets) {
                if (target.picture)
                    read(screen, target);
                else if (ticks % locateEveryTicks == 0)
                    locate(screen, target, wallMs());
            }
            ++ticks;
            const double nowMs = wallMs();
            if (nowMs - lastStatusMs >= 1000) {
                std::printf("ticks %lld late %lld at=%.0f\n", ticks, late, nowMs);
                lastStatusMs = nowMs;
            }
            next.tv_nsec += periodNs;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) {
                ++late; // the grid moves on: a late tick is not made up by a burst
                next = now;
                continue;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "screen_grabber: %s\n", error.what());
        return 1;
    }
    return 0;
}
