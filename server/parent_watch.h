#pragma once
// Ends the server when the process that started it is gone, so a killed or crashed application never leaves
// a server holding the port that its next start needs.
//
// Linux: the kernel sends SIGTERM when the parent dies (PR_SET_PDEATHSIG, handled by TerminationSignals),
// and a poll of the parent id every 500 ms backs that up; the parent id changes when the process is
// reparented. Elsewhere it does nothing: on Windows the application keeps the server in a job object that is
// killed with it.

#include <QObject>
#include <QTimer>

namespace server {

class ParentWatch : public QObject {
    Q_OBJECT
  public:
    // Call as early as possible in main: the parent is taken to be the one the process has now.
    explicit ParentWatch(QObject* parent = nullptr);

    // Starts watching; returns false when the parent is already gone (then nothing is started).
    bool start();

  signals:
    void parentGone();

  private:
    QTimer _poll;
    qint64 _parentId = 0;
};

} // namespace server
