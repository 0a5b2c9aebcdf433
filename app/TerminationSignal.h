#pragma once

// SIGTERM (a kill, a session's log-out) ends the program the way its Exit command does. The
// signal handler only writes one byte into a pipe; the message loop watches the pipe and calls
// the given function on the message thread, where the application quits and shuts down.

#include <functional>

namespace dorvik
{

class TerminationSignal
{
public:
    // Message thread. Installs the handler; at most one object at a time. Without a pipe the
    // signal keeps its default action.
    explicit TerminationSignal(std::function<void()> onTerminate);
    // Restores the default action.
    ~TerminationSignal();
    TerminationSignal(const TerminationSignal&) = delete;
    TerminationSignal& operator=(const TerminationSignal&) = delete;

    bool isInstalled() const { return installed; }

private:
    std::function<void()> onTerminate;
    bool ownsPipe = false;
    bool installed = false;
};

} // namespace dorvik
