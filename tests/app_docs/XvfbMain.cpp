// Test main for programs that open windows: without a DISPLAY it starts a private Xvfb for
// the whole program and stops it by its pid at the end.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset",
                 (char*)nullptr);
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
// JUCE 7 looks up the window-manager atoms without creating them, and a bare X server (no
// window manager) has none: its first property request with atom 0 is a fatal X error.
void createWindowManagerAtoms()
{
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr)
        return;
    using OpenDisplay = void* (*)(const char*);
    using InternAtom = unsigned long (*)(void*, const char*, int);
    using CloseDisplay = int (*)(void*);
    auto open = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
    auto intern = reinterpret_cast<InternAtom>(::dlsym(x11, "XInternAtom"));
    auto close = reinterpret_cast<CloseDisplay>(::dlsym(x11, "XCloseDisplay"));
    if (open != nullptr && intern != nullptr && close != nullptr)
        if (void* display = open(nullptr))
        {
            for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                     "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                     "_NET_WM_STATE_HIDDEN", "_NET_FRAME_EXTENTS", "_NET_WORKAREA"})
                intern(display, name, 0);
            close(display);
        }
    ::dlclose(x11);
}
} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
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
    createWindowManagerAtoms();
    const int result = RUN_ALL_TESTS();
    stopXvfb();
    return result;
}
