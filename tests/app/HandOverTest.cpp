// The single-instance channel in one process: the text reaches the serving side, a stale
// socket is replaced, and a client of another user is refused by the peer check itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/DorvikApplication.h"
#include "app/InstanceChannel.h"
#include "tests/app/AppTestSupport.h"

using dorvik::InstanceChannel;

namespace
{

struct Inbox
{
    void add(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(text);
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

} // namespace

TEST(HandOver, SecondStartDeliversItsTextAndEnds)
{
    apptest::ScratchEnv env;
    const std::string folder = env.path("run").string();
    Inbox inbox;
    InstanceChannel first;
    ASSERT_EQ(first.open(folder, "unused", [&](const std::string& t) { inbox.add(t); }),
              InstanceChannel::Role::serving);
    struct stat st;
    ASSERT_EQ(::stat(first.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    juce::StringArray args{"-dbg", "/tmp/a b/log"};
    args.add(juce::String::fromUTF8("/x/\"q\"\\\t\xc3\xa4.dorvik"));
    const std::string text = DorvikApplication::joinCommandLine(args).toStdString();
    InstanceChannel second;
    EXPECT_EQ(second.open(folder, text, {}), InstanceChannel::Role::handedOver);
    ASSERT_EQ(inbox.get(), std::vector<std::string>{text});
    EXPECT_EQ(DorvikApplication::splitCommandLine(juce::String::fromUTF8(inbox.get()[0].c_str())), args);

    // After the first one ends, the next start serves.
    first.close();
    EXPECT_NE(::access(first.socketPath().c_str(), F_OK), 0);
    InstanceChannel third;
    EXPECT_EQ(third.open(folder, text, {}), InstanceChannel::Role::serving);
}

TEST(HandOver, StaleSocketIsReplaced)
{
    apptest::ScratchEnv env;
    const std::string folder = env.path("run").string();
    // A socket file left by an instance that died: bound, never unlinked, nobody listening.
    const std::string path = folder + "/dorvik-app.socket";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_FALSE(InstanceChannel::send(path, "x"));

    Inbox inbox;
    InstanceChannel channel;
    ASSERT_EQ(channel.open(folder, "", [&](const std::string& t) { inbox.add(t); }), InstanceChannel::Role::serving);
    EXPECT_TRUE(InstanceChannel::send(path, "\"a\""));
    EXPECT_EQ(inbox.get(), std::vector<std::string>{"\"a\""});
}

// A client that spreads its bytes over time is cut at its one-second bound: a second client's
// text is taken while the first still trickles, and the trickled text never is.
TEST(HandOver, ATricklingClientIsCutAtItsBound)
{
    apptest::ScratchEnv env;
    const std::string folder = env.path("run").string();
    Inbox inbox;
    InstanceChannel channel;
    ASSERT_EQ(channel.open(folder, "", [&](const std::string& t) { inbox.add(t); }), InstanceChannel::Role::serving);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", channel.socketPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::atomic<bool> trickling{true};
    std::thread trickler([&] {
        // One byte every 100 ms for 4 s, then the end of the text.
        for (int i = 0; i < 40; ++i)
        {
            if (::send(fd, "y", 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::shutdown(fd, SHUT_WR);
        trickling = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(InstanceChannel::send(channel.socketPath(), "b"));
    EXPECT_TRUE(trickling.load()) << "the second text was taken only after the trickler ended";
    trickler.join();
    ::close(fd);
    EXPECT_EQ(inbox.get(), std::vector<std::string>{"b"});
}

TEST(HandOver, RuntimeFolderWithoutXdgRuntimeDir)
{
    apptest::ScratchEnv env;
    env.unset("XDG_RUNTIME_DIR");
    const std::string folder = InstanceChannel::runtimeFolder();
    EXPECT_EQ(folder, "/tmp/dorvik-" + std::to_string(::getuid()));
    struct stat st;
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    env.set("XDG_RUNTIME_DIR", env.path("run").string());
    EXPECT_EQ(InstanceChannel::runtimeFolder(), env.path("run").string());
}

TEST(HandOver, AnotherUserIsRefusedByThePeerCheck)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    apptest::ScratchEnv env;
    const std::string folder = env.path("run").string();
    Inbox inbox;
    InstanceChannel channel;
    ASSERT_EQ(channel.open(folder, "", [&](const std::string& t) { inbox.add(t); }), InstanceChannel::Role::serving);
    // Open every door so that only the peer check stands in the way.
    ::chmod(env.root.c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    ::chmod(channel.socketPath().c_str(), 0777);

    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        // Connects (the mode allows it) and sends; the server must close without acknowledging.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", channel.socketPath().c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(4);
        const char text[] = "\"/tmp/evil.dorvik\"";
        [[maybe_unused]] ssize_t n = ::send(fd, text, sizeof text - 1, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char ack = 0;
        ::_exit(::recv(fd, &ack, 1, 0) == 1 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: acknowledged, 3: could not change user, 4: could not connect";
    EXPECT_TRUE(inbox.get().empty());
    // The channel still serves its own user.
    EXPECT_TRUE(InstanceChannel::send(channel.socketPath(), "ok"));
    EXPECT_EQ(inbox.get(), std::vector<std::string>{"ok"});
}
