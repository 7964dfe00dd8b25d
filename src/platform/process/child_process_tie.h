#pragma once
// Ties a child process's life to this process: when this process ends in any way (also SIGKILL or
// a crash, where no shutdown code runs), the child is ended by the operating system.
//
// Linux: the child asks for SIGTERM on its parent's death (prctl PR_SET_PDEATHSIG) before it runs
// the program, and ends at once if the parent is already gone.
// Windows: the child is put into a job object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE that only
// this process holds; the system closes the handle when this process ends, which kills the job.

class QProcess;

namespace process {

class ChildProcessTie {
  public:
    // Before QProcess::start().
    static void prepare(QProcess& process);
    // After QProcess::start(), once the process exists.
    static void adopt(QProcess& process);
};

} // namespace process
