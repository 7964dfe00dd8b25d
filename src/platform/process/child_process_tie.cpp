/*
 * Has the operating system end a child when this process ends. On Windows the work happens in
 * adopt(), which needs a running child to put into the job; on Linux it happens in prepare(),
 * which must set its hook before the start. The other method of each pair does nothing, and
 * elsewhere both do nothing, so callers can make both calls around start() on every platform.
 */
#include "platform/process/child_process_tie.h"

#include "platform/diagnostics/log.h"

#include <QProcess>

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace process {

#ifdef _WIN32
namespace {
// Never closed: its closing at process end is what kills the children.
HANDLE killOnCloseJob() {
    // Created on first use and shared by all children. A failure is kept too: the null handle then
    // makes every later adopt() log that it could not tie the child.
    static HANDLE job = [] {
        HANDLE created = CreateJobObjectW(nullptr, nullptr);
        if (!created)
            return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(created);
            return HANDLE(nullptr);
        }
        return created;
    }();
    return job;
}
} // namespace

void ChildProcessTie::prepare(QProcess&) {}

void ChildProcessTie::adopt(QProcess& process) {
    HANDLE job = killOnCloseJob();
    // AssignProcessToJobObject requires these two access rights on the child's handle.
    HANDLE child = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, DWORD(process.processId()));
    const bool tied = job && child && AssignProcessToJobObject(job, child);
    // The child stays in the job after this handle is closed.
    if (child)
        CloseHandle(child);
    if (!tied)
        diagnostics::logLine(QStringLiteral("Could not tie %1 to this process (error %2)")
                                 .arg(process.program())
                                 .arg(GetLastError()));
}

#elif defined(__linux__)

void ChildProcessTie::prepare(QProcess& process) {
    // Taken before the fork, because getpid() inside the modifier would give the child's own id.
    const pid_t parent = getpid();
    // Runs in the child between fork and exec: async-signal-safe calls only.
    process.setChildProcessModifier([parent] {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) // the parent died before the request was in place
            _exit(1);
    });
}

void ChildProcessTie::adopt(QProcess&) {}

#else

void ChildProcessTie::prepare(QProcess&) {}
void ChildProcessTie::adopt(QProcess&) {}

#endif

} // namespace process
