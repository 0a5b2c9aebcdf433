// Test main for programs that open windows: without a DISPLAY it starts a private Xvfb for
// the whole program and stops it by its pid at the end; a watchdog ends a hung run.
#include "tests/support/HangReport.h"
#include "ui/x11/X11Atoms.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{
pid_t xvfbPid = -1;

// Also on an abnormal exit (an X error ends the program through exit()).
void stopXvfb()
{
    if (xvfbPid > 0)
    {
        ::kill(xvfbPid, SIGTERM);
        ::waitpid(xvfbPid, nullptr, 0);
        xvfbPid = -1;
    }
}

pid_t startXvfb()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // The server ends with this program, also when a watchdog ends it with _Exit (an Xvfb
        // left behind keeps the test's output open, and ctest waits for it to its timeout).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                 "-noreset", (char*)nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[32] = {};
    ssize_t got = 0;
    for (ssize_t n; got < ssize_t(sizeof buf - 1) && (n = ::read(fds[0], buf + got, sizeof buf - 1 - size_t(got))) > 0;)
    {
        got += n;
        if (buf[got - 1] == '\n')
            break;
    }
    ::close(fds[0]);
    if (pid < 0 || got <= 0)
        return -1;
    ::setenv("DISPLAY", (":" + std::string(buf, size_t(got) - (buf[got - 1] == '\n' ? 1 : 0))).c_str(), 1);
    return pid;
}
} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases (ctest's discovery) needs no display.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    pid_t xvfb = -1;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
    {
        xvfb = startXvfb();
        xvfbPid = xvfb;
        std::atexit(stopXvfb);
        if (xvfb < 0)
        {
            std::fprintf(stderr, "no DISPLAY and no Xvfb\n");
            return 1;
        }
    }
    dorvik::prepareX11Atoms();
    // Below the longest ctest timeout of these programs, so that a hang run by hand fails too.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(280));
        std::fprintf(stderr, "watchdog: the window tests hung\n");
        testsupport::printThreadsOfThisProcess();
        stopXvfb();
        std::_Exit(3);
    }).detach();
    const int result = RUN_ALL_TESTS();
    stopXvfb();
    return result;
}
