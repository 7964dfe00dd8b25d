/*
 * Starts Xvfb, then openbox on its display, each confirmed by a sign of its own: the display
 * number arriving on a pipe, then a marker file appearing. The order matters, as openbox finds the
 * display through the DISPLAY set in between. A failed step leaves a text in _error, and the
 * destructor stops whatever was started, window manager first.
 */
#include "support/virtual_display.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// fork + exec with the child tied to this process: it gets SIGTERM when the test dies.
pid_t spawn(const std::vector<std::string>& arguments, int keepFd = -1) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A session of its own makes the child a group leader, so stop() can signal its helpers too
    // through -pid.
    setsid();
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keepFd)
            close(fd);
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

void stop(pid_t& pid) {
    if (pid <= 0)
        return;
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    // Up to 50 waits of 50 ms, about 2.5 s, before SIGKILL; waitpid also reaps the child, so no
    // zombie stays.
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        QThread::msleep(50);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

} // namespace

VirtualDisplay::VirtualDisplay(QSize size) : _size(size) {
    int fds[2];
    if (pipe(fds) != 0) {
        _error = QStringLiteral("pipe failed");
        return;
    }
    const std::string screen = QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()).toStdString();
    // Xvfb picks a free display number and writes it to the pipe once it accepts clients.
    _xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"},
                  fds[1]);
    // With this copy of the write end closed, an Xvfb that dies gives end of file, and the read
    // below ends the loop instead of waiting 20 s.
    close(fds[1]);
    std::string number;
    pollfd readable{fds[0], POLLIN, 0};
    QElapsedTimer waited;
    waited.start();
    // The number is complete at its newline: a "1" read so far may be the start of "12".
    while (waited.elapsed() < 20000 && (number.empty() || number.back() != '\n')) {
        if (poll(&readable, 1, 200) <= 0)
            continue;
        char c = 0;
        if (read(fds[0], &c, 1) != 1)
            break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty() || number.back() != '\n') {
        _error = QStringLiteral("Xvfb did not start");
        return;
    }
    number.pop_back();
    _display = QStringLiteral(":%1").arg(QString::fromStdString(number));
    qputenv("DISPLAY", _display.toLocal8Bit());

    // openbox runs its --startup command once it manages the display.
    _marker = QDir::temp().filePath(QStringLiteral("kavelo-openbox-%1-%2").arg(getpid()).arg(number.c_str()));
    // A leftover marker would look like a started openbox.
    QFile::remove(_marker);
    _windowManager = spawn({"openbox", "--sm-disable", "--startup", "touch " + _marker.toStdString()});
    waited.restart();
    while (!QFile::exists(_marker) && waited.elapsed() < 20000)
        QThread::msleep(50);
    if (!QFile::exists(_marker))
        _error = QStringLiteral("openbox did not start on %1").arg(_display);
}

VirtualDisplay::~VirtualDisplay() {
    stop(_windowManager);
    stop(_xvfb);
    if (!_marker.isEmpty())
        QFile::remove(_marker);
}
