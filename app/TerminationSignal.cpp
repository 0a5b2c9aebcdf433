/*
 * Turns SIGTERM into a call on the message thread: the handler writes a byte into a non-blocking
 * pipe, and the event loop's callback empties the pipe and runs onTerminate. The pipe is
 * process-wide, so only the object that created it closes it.
 */
#include "app/TerminationSignal.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace dorvik
{

namespace
{
// The pipe of the installed object: [0] read by the message loop, [1] written by the handler.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a request.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}
} // namespace

TerminationSignal::TerminationSignal(std::function<void()> f) : onTerminate(std::move(f))
{
    if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    ownsPipe = true;
    juce::LinuxEventLoop::registerFdCallback(signalPipe[0], [this](int fd) {
        char bytes[16];
        // Takes out all waiting bytes, so several signals can end in one call.
        while (::read(fd, bytes, sizeof bytes) > 0)
        {}
        if (onTerminate)
            onTerminate();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed = ::sigaction(SIGTERM, &action, nullptr) == 0;
}

TerminationSignal::~TerminationSignal()
{
    // The handler goes first, so that no signal writes to a closed descriptor.
    if (installed)
    {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    if (!ownsPipe)
        return;
    juce::LinuxEventLoop::unregisterFdCallback(signalPipe[0]);
    for (int& fd : signalPipe)
    {
        ::close(fd);
        fd = -1;
    }
}

} // namespace dorvik
