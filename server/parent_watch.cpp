#include "parent_watch.h"

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace server {
namespace {

constexpr int pollIntervalMs = 500;

} // namespace

ParentWatch::ParentWatch(QObject* parent) : QObject(parent) {
#ifdef __linux__
    _parentId = qint64(getppid());
#endif
}

bool ParentWatch::start() {
#ifdef __linux__
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        return false;
    // The parent may have died before the line above: then the process was reparented already and no
    // signal will come.
    if (qint64(getppid()) != _parentId)
        return false;
    _poll.setInterval(pollIntervalMs);
    connect(&_poll, &QTimer::timeout, this, [this] {
        if (qint64(getppid()) != _parentId) {
            _poll.stop();
            emit parentGone();
        }
    });
    _poll.start();
#endif
    return true;
}

} // namespace server
