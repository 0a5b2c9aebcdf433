// Two real starts of the program: the second hands its command line (paths made absolute
// against its own folder) to the first and ends; after the first is killed with SIGKILL the
// next start replaces its stale socket; SIGINT ends the program through its shut-down.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/app/AppTestSupport.h"

namespace
{

class Program
{
public:
    Program(const std::vector<std::string>& args, const std::filesystem::path& folder)
    {
        std::vector<std::string> argv{DORVIK_APP_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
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

    pid_t pid = -1;
};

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

} // namespace

TEST(HandOverProcess, FilesReachTheFirstAndStaleSocketsAreReplaced)
{
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";
    apptest::ScratchEnv env;
    env.set("JACK_NO_START_SERVER", "1");
    const auto here = env.root;
    const auto socket = env.path("run") / "dorvik-app.socket";

    Program first({"-dbg", "logA"}, here);
    ASSERT_TRUE(waitForText(here / "logA", "dbglevel = 1\n"));
    ASSERT_TRUE(std::filesystem::exists(socket));

    // Relative to the second start's folder, not the first's.
    std::filesystem::create_directories(here / "elsewhere");
    Program second({"-dbg", "logB", "-dbglevel", "2"}, here / "elsewhere");
    EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(waitForText(here / "elsewhere" / "logB", "dbglevel = 2\n"));
    EXPECT_TRUE(std::filesystem::exists(env.settingsFile()) == false) << "a hand-over writes no setting";

    first.signal(SIGKILL);
    EXPECT_EQ(first.wait(std::chrono::seconds(10)), 128 + SIGKILL);
    EXPECT_TRUE(std::filesystem::exists(socket)) << "the dead instance leaves its socket";

    Program third({"-dbg", "logC"}, here);
    ASSERT_TRUE(waitForText(here / "logC", "dbglevel = 1\n"));
    Program fourth({"-dbg", "logD"}, here);
    EXPECT_EQ(fourth.wait(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(waitForText(here / "logD", "dbglevel = 1\n"));

    // SIGINT: the program ends through its shut-down, which writes the settings.
    third.signal(SIGINT);
    EXPECT_EQ(third.wait(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(waitForText(env.settingsFile(), "audioDeviceState", std::chrono::seconds(1)));
    EXPECT_FALSE(std::filesystem::exists(socket));
}
