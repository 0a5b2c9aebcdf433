// Real starts of the program: the second hands its command line (paths made absolute
// against its own folder) to the first and ends; after the first is killed with SIGKILL the
// next start replaces its stale socket; SIGINT and SIGTERM end the program through its
// shut-down. A peer that trickles its bytes cannot hold the channel, a start beside a stopped
// instance ends instead of running as a second one, and files that cannot be opened are
// reported in one box. Every wait is bounded; a child left running is killed by its pid.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/app/AppTestSupport.h"

namespace
{

bool waitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (apptest::readText(file).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// One start of the program in a folder, as "dorvik -dbg LOG [more...]".
class Program
{
public:
    Program(const std::filesystem::path& folder, const std::string& logName, const std::vector<std::string>& more = {})
        : logFile(folder / logName)
    {
        std::vector<std::string> argv{DORVIK_APP_BINARY, "-dbg", logName};
        argv.insert(argv.end(), more.begin(), more.end());
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0)
        {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent || ::chdir(folder.c_str()) != 0)
                ::_exit(127);
            std::vector<char*> a;
            for (auto& s : argv)
                a.push_back(s.data());
            a.push_back(nullptr);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
    }
    ~Program()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // The exit status once it ended within the time, else -1.
    int wait(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
            {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    void signal(int sig) { ::kill(pid, sig); }

    // The command line was run (by this instance or the one it handed it to): its log, opened
    // in the start's folder, shows the debug level.
    bool logged(const std::string& level = "1") const { return waitForText(logFile, "dbglevel = " + level + "\n"); }

    pid_t pid = -1;
    const std::filesystem::path logFile;
};

// A start beside a running instance: it ends with status 0 within 20 s, and the running
// instance runs its command line.
::testing::AssertionResult handsOver(const std::filesystem::path& folder, const std::string& log,
                                     const std::vector<std::string>& more = {}, const std::string& level = "1")
{
    Program start(folder, log, more);
    const int status = start.wait(std::chrono::seconds(20));
    if (status != 0)
        return ::testing::AssertionFailure()
               << "the start ended with " << status << " (-1: still running, as a second instance)";
    if (!start.logged(level))
        return ::testing::AssertionFailure() << "its command line was not run: no " << start.logFile;
    return ::testing::AssertionSuccess();
}

// The value of a key in a settings file (JUCE's XML properties), empty when absent.
std::string settingValue(const std::string& text, const std::string& key)
{
    const std::string start = "<VALUE name=\"" + key + "\" val=\"";
    const auto at = text.find(start);
    if (at == std::string::npos)
        return {};
    const auto from = at + start.size();
    return text.substr(from, text.find('"', from) - from);
}

// Viewable top-level windows of a process on the display (its document windows and boxes).
int windowsOf(pid_t pid)
{
    Display* display = ::XOpenDisplay(nullptr);
    if (display == nullptr)
        return -1;
    const Atom pidAtom = ::XInternAtom(display, "_NET_WM_PID", False);
    Window root = DefaultRootWindow(display), parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    int found = 0;
    if (::XQueryTree(display, root, &root, &parent, &children, &count) != 0)
        for (unsigned int i = 0; i < count; ++i)
        {
            XWindowAttributes attributes;
            if (::XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
                continue;
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (::XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                     &after, &data) == Success &&
                data != nullptr)
            {
                if (format == 32 && items == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid)
                    ++found;
                ::XFree(data);
            }
        }
    if (children != nullptr)
        ::XFree(children);
    ::XCloseDisplay(display);
    return found;
}

// A client of the channel that sends one byte at a time, every interval, until told to stop.
class Trickler
{
public:
    Trickler(const std::filesystem::path& socket, std::chrono::milliseconds interval)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        thread = std::thread([this, interval] {
            while (!stop.load())
            {
                if (::send(fd, "x", 1, MSG_NOSIGNAL) == 1)
                    ++sent;
                std::this_thread::sleep_for(interval);
            }
        });
    }
    ~Trickler()
    {
        stop = true;
        thread.join();
        ::close(fd);
    }

    bool connected = false;
    std::atomic<int> sent{0};

private:
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Each case in scratch folders of its own, on the display, with no JACK server started.
class HandOverProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs an X display";
        env.set("JACK_NO_START_SERVER", "1");
    }

    apptest::ScratchEnv env;
};

} // namespace

TEST_F(HandOverProcess, FilesReachTheFirstAndStaleSocketsAreReplaced)
{
    const auto here = env.root;
    const auto socket = env.path("run") / "dorvik-app.socket";

    Program first(here, "logA");
    ASSERT_TRUE(first.logged());
    ASSERT_TRUE(std::filesystem::exists(socket));

    // Relative to the second start's folder, not the first's.
    std::filesystem::create_directories(here / "elsewhere");
    EXPECT_TRUE(handsOver(here / "elsewhere", "logB", {"-dbglevel", "2"}, "2"));
    EXPECT_TRUE(std::filesystem::exists(env.settingsFile()) == false) << "a hand-over writes no setting";

    first.signal(SIGKILL);
    EXPECT_EQ(first.wait(std::chrono::seconds(10)), 128 + SIGKILL);
    EXPECT_TRUE(std::filesystem::exists(socket)) << "the dead instance leaves its socket";

    Program third(here, "logC");
    ASSERT_TRUE(third.logged());
    EXPECT_TRUE(handsOver(here, "logD"));

    // SIGINT: the program ends through its shut-down, which writes the settings.
    third.signal(SIGINT);
    EXPECT_EQ(third.wait(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(waitForText(env.settingsFile(), "audioDeviceState", std::chrono::seconds(1)));
    EXPECT_FALSE(std::filesystem::exists(socket));
}

// SIGTERM (a kill, a log-out) ends the program as Exit does: shut-down runs and writes every
// setting, keeping the low cut and gain it started with.
TEST_F(HandOverProcess, SigtermEndsTheProgramThroughItsShutDown)
{
    std::filesystem::create_directories(env.settingsFile().parent_path());
    {
        std::ofstream settings(env.settingsFile());
        settings << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                 << "  <VALUE name=\"LF\" val=\"40.0\"/>\n  <VALUE name=\"gain\" val=\"0.5\"/>\n</PROPERTIES>\n";
    }
    Program program(env.root, "log");
    ASSERT_TRUE(program.logged());
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(std::chrono::seconds(20)), 0) << "128 + 15: ended by the signal, no shut-down";
    const std::string text = apptest::readText(env.settingsFile());
    EXPECT_EQ(settingValue(text, "LF"), "40.0");
    EXPECT_EQ(settingValue(text, "gain"), "0.5");
    EXPECT_EQ(settingValue(text, "Presence_f"), "8000.0");
    EXPECT_FALSE(settingValue(text, "beamformer").empty()) << text;
    EXPECT_FALSE(settingValue(text, "orientation").empty());
    EXPECT_NE(text.find("name=\"audioDeviceState\""), std::string::npos);
    EXPECT_EQ(settingValue(text, "tmpFolder"), env.path("tmp").string());
}

// A peer that sends one byte every 300 ms for as long as it likes holds the channel one
// second at most: a second start meanwhile hands its command line over and ends.
TEST_F(HandOverProcess, ATricklingPeerCannotHoldTheChannel)
{
    const auto socket = env.path("run") / "dorvik-app.socket";
    Program first(env.root, "logA");
    ASSERT_TRUE(first.logged());

    Trickler peer(socket, std::chrono::milliseconds(300));
    ASSERT_TRUE(peer.connected);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(handsOver(env.root, "logB"));
    EXPECT_GT(peer.sent.load(), 2) << "the peer was still trickling";
    EXPECT_EQ(first.wait(std::chrono::milliseconds(0)), -1) << "the first instance runs on";
}

// A start beside an instance that is stopped (SIGSTOP) while it holds the lock ends with an
// error instead of running as a second instance; the stopped one, once continued, does not act
// for the start that gave up, and answers the next one.
TEST_F(HandOverProcess, AStartBesideAStoppedInstanceEnds)
{
    Program first(env.root, "logA");
    ASSERT_TRUE(first.logged());

    first.signal(SIGSTOP);
    Program second(env.root, "logB");
    const int ended = second.wait(std::chrono::seconds(30));
    first.signal(SIGCONT);
    EXPECT_EQ(ended, 1) << "-1: still running, as a second instance";
    EXPECT_FALSE(std::filesystem::exists(env.settingsFile())) << "the second start wrote settings";

    EXPECT_TRUE(handsOver(env.root, "logC"));
    EXPECT_FALSE(std::filesystem::exists(env.root / "logB")) << "the given-up start's command line was run";
}

// Many files that cannot be opened, in one hand-over: one box lists them (with how many more
// there were), beside the document window.
TEST_F(HandOverProcess, UnopenableFilesOfAHandOverGiveOneBox)
{
    Program first(env.root, "logA");
    ASSERT_TRUE(first.logged());
    for (int i = 0; i < 100 && windowsOf(first.pid) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(windowsOf(first.pid), 1) << "the document window";

    // Fewer than the 2,000 once seen: a box each would need more memory than a test may take.
    std::vector<std::string> missing;
    for (int i = 0; i < 100; ++i)
        missing.push_back("missing-" + std::to_string(i) + ".dorvik");
    ASSERT_TRUE(handsOver(env.root, "logB", missing));
    // A failed load leaves its window to go again; the count settles once every path is done.
    int windows = -1, steady = 0;
    for (int i = 0; i < 600 && steady < 20; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int now = windowsOf(first.pid);
        steady = now == windows ? steady + 1 : 0;
        windows = now;
    }
    EXPECT_EQ(windows, 2) << "the document window and one box";
}
