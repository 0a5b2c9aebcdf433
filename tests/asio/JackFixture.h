// Test helpers that start a private JACK server (jackd with the dummy driver) and simulated
// microphones (dorvik-sim) as child processes, and stop them by pid (SIGTERM, then SIGKILL)
// when they go out of scope, also when a check fails. Children also get SIGTERM when the
// test process dies. Header-only; link PkgConfig::JACK.
//
// Waiting for the server and the simulator opens no JACK client in the test process: libjack
// starts a thread of its own whenever a process goes from no client to one, waits 1 s for it
// to run, and on a loaded machine frees what that thread uses before it first runs (the
// process then crashes). A probe client per poll made that happen many times a journey.
#pragma once

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dorvik::testing
{

// One child process, stopped and reaped by its pid on destruction.
class ChildProcess
{
public:
    enum class Output
    {
        Stderr, // stdout to /dev/null, stderr kept
        None,   // both to /dev/null
        All,
        Read, // stdout to a pipe that printed() reads, stderr kept
    };
    // argv[0] is the program path.
    explicit ChildProcess(const std::vector<std::string>& argv, Output output = Output::Stderr)
    {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int lines[2] = {-1, -1};
        if (output == Output::Read && ::pipe2(lines, O_CLOEXEC) != 0)
            lines[0] = lines[1] = -1;
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0)
        {
            // Only async-signal-safe calls until exec.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(127);
            // A group of its own, so that a program that makes itself a session leader (jackd
            // calls setsid) stays in this session: with per-session scheduling groups (autogroup)
            // a session of its own was seen to go unscheduled for over a minute beside a session
            // that keeps a core busy, and the server then answers no request.
            ::setpgid(0, 0);
            if (output == Output::Read && lines[1] >= 0)
                ::dup2(lines[1], 1);
            else if (output != Output::All)
            {
                const int null = ::open("/dev/null", O_WRONLY);
                if (null >= 0)
                {
                    ::dup2(null, 1);
                    if (output == Output::None)
                        ::dup2(null, 2);
                }
            }
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (lines[1] >= 0)
            ::close(lines[1]);
        if (lines[0] >= 0)
            ::fcntl(lines[0], F_SETFL, O_NONBLOCK);
        outputFd = lines[0];
    }
    ~ChildProcess()
    {
        stop();
        if (outputFd >= 0)
            ::close(outputFd);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t id() const { return pid; }
    bool started() const { return pid > 0; }

    // Output::Read: whether the child has printed the text on its stdout so far.
    bool printed(const std::string& text)
    {
        char buffer[4096];
        ssize_t n = 0;
        while (outputFd >= 0 && (n = ::read(outputFd, buffer, sizeof buffer)) > 0)
            output.append(buffer, size_t(n));
        return output.find(text) != std::string::npos;
    }

    // True while the child has not exited.
    bool running()
    {
        if (pid <= 0)
            return false;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            exitStatus = status;
            pid = -1;
            return false;
        }
        return true;
    }

    // SIGTERM, a grace period, then SIGKILL; always reaps. Returns the wait status.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000))
    {
        if (pid <= 0)
            return exitStatus;
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (std::chrono::steady_clock::now() < deadline)
        {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno == ECHILD))
            {
                exitStatus = status;
                pid = -1;
                return exitStatus;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        exitStatus = status;
        pid = -1;
        return exitStatus;
    }

private:
    pid_t pid = -1;
    int exitStatus = 0;
    int outputFd = -1;
    std::string output;
};

// Counts the server's xruns (cycles in which some client missed its deadline) from an
// active client of its own, and notes when they came. Its process callback also sees the
// cycles it was not run for: the server's frame time moved on by more than one period.
class XrunCounter
{
public:
    explicit XrunCounter(const std::string& server)
    {
        jack_status_t status{};
        client = jack_client_open("dorvik-test-xruns", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                  &status, server.c_str());
        if (client != nullptr)
        {
            jack_set_xrun_callback(client, &XrunCounter::onXrun, this);
            jack_set_process_callback(client, &XrunCounter::onProcess, this);
            jack_activate(client);
        }
    }
    ~XrunCounter()
    {
        if (client != nullptr)
            jack_client_close(client);
    }
    XrunCounter(const XrunCounter&) = delete;
    XrunCounter& operator=(const XrunCounter&) = delete;

    bool connected() const { return client != nullptr; }
    int count() const { return xruns.load(); }
    // Cycles this client was not run for.
    int64_t missedCycles() const { return missed.load(); }
    // Steady-clock times (ns) of the xruns and of the cycles that followed missed ones; the
    // first kTimes of each are kept.
    std::vector<int64_t> xrunTimes() const { return copy(xrunAt, xruns.load()); }
    std::vector<int64_t> missTimes() const { return copy(missAt, missEvents.load()); }

private:
    static constexpr int kTimes = 1 << 14;
    static int64_t now()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static std::vector<int64_t> copy(const std::unique_ptr<std::atomic<int64_t>[]>& at, int n)
    {
        std::vector<int64_t> out;
        for (int i = 0; i < std::min(n, kTimes); ++i)
            out.push_back(at[size_t(i)].load());
        return out;
    }
    static int onXrun(void* self)
    {
        auto& c = *static_cast<XrunCounter*>(self);
        const int i = c.xruns.fetch_add(1);
        if (i < kTimes)
            c.xrunAt[size_t(i)].store(now());
        return 0;
    }
    static int onProcess(jack_nframes_t frames, void* self)
    {
        auto& c = *static_cast<XrunCounter*>(self);
        const jack_nframes_t t = jack_last_frame_time(c.client);
        if (c.started && t - c.lastFrameTime > frames && frames > 0)
        {
            c.missed.fetch_add(int64_t((t - c.lastFrameTime) / frames) - 1);
            const int i = c.missEvents.fetch_add(1);
            if (i < kTimes)
                c.missAt[size_t(i)].store(now());
        }
        c.lastFrameTime = t;
        c.started = true;
        return 0;
    }
    jack_client_t* client = nullptr;
    std::atomic<int> xruns{0};
    std::atomic<int> missEvents{0};
    std::atomic<int64_t> missed{0};
    std::unique_ptr<std::atomic<int64_t>[]> xrunAt { new std::atomic<int64_t>[ kTimes ]() };
    std::unique_ptr<std::atomic<int64_t>[]> missAt { new std::atomic<int64_t>[ kTimes ]() };
    jack_nframes_t lastFrameTime = 0;
    bool started = false;
};

template <typename Predicate>
bool waitFor(Predicate ready, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

// jackd -r -n <name> -d dummy -r <rate> -p <period>. Sets JACK_DEFAULT_SERVER (and
// JACK_NO_START_SERVER) in this process, so that its clients and children find it.
class JackServer
{
public:
    // realtime: run the server and its clients' process threads with realtime scheduling
    // (-R), which keeps a loaded machine from skipping cycles; jackd falls back when denied.
    // synchronous: the server waits for every client in each cycle (-S), so that a late
    // cycle comes late as a whole instead of letting clients read ports out of turn.
    explicit JackServer(std::string serverName = uniqueName(), int rate = 96000, int period = 192,
                        bool realtime = false, bool synchronous = false)
        : serverName(std::move(serverName)),
          argv{"/usr/bin/jackd",
               realtime ? "-R" : "-r",
               "-n",
               this->serverName,
               "-d",
               "dummy",
               "-r",
               std::to_string(rate),
               "-p",
               std::to_string(period)}
    {
        if (synchronous)
            argv.insert(argv.begin() + 2, "-S");
        nameIndex = synchronous ? 4 : 3;
        ::setenv("JACK_DEFAULT_SERVER", this->serverName.c_str(), 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        process = std::make_unique<ChildProcess>(argv, ChildProcess::Output::None);
    }

    const std::string& name() const { return serverName; }
    pid_t pid() const { return process->id(); }
    int stop() { return process->stop(); }

    // Waits until the server accepts clients. A server that exits at start (servers starting
    // at the same moment contend for JACK's shared-memory registry) is started again.
    bool waitUntilReady(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000))
    {
        int restarts = 0;
        return waitFor(
            [&] {
                if (!process->running())
                {
                    if (restarts++ >= 5)
                        return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100 * restarts));
                    // A reclaimed name may have been taken by another test at the same moment.
                    const bool own = serverName.rfind(namePrefix() + std::to_string(::getpid()) + "-", 0) == 0;
                    startAs(own ? serverName : uniqueName());
                    return false;
                }
                if (!accepts(serverName))
                    return false;
                // Two tests that reclaimed the same name at the same moment: the socket may be the
                // other test's server, whose end would take this test's clients with it. Both
                // start again under names of their own. (An unreadable /proc names no other.)
                const std::vector<pid_t> serving = serverPids(serverName);
                if (std::any_of(serving.begin(), serving.end(), [&](pid_t p) { return p > 0 && p != process->id(); }))
                {
                    process->stop();
                    startAs(ownName());
                    return false;
                }
                return true;
            },
            timeout);
    }

    // Whether the named server's request socket takes a connection (no JACK client is made;
    // the server drops a connection that sends no request).
    static bool accepts(const std::string& name)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = "/dev/shm/jack_" + name + "_" + std::to_string(::getuid()) + "_0";
        if (path.size() >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    // A name of our own, or the name of a test server that was killed and left its entry in
    // JACK's machine-wide table of 8 servers: JACK gives that entry to a new server of the
    // same name, so that killed servers do not fill the table for every test on the machine.
    static std::string uniqueName()
    {
        const std::string reclaimed = staleName();
        return reclaimed.empty() ? ownName() : reclaimed;
    }

private:
    static std::string namePrefix() { return "dorvik-test-"; }

    // Starts jackd again under `name`, which this process's clients then find.
    void startAs(const std::string& name)
    {
        serverName = name;
        argv[nameIndex] = serverName;
        ::setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
        process = std::make_unique<ChildProcess>(argv, ChildProcess::Output::None);
    }

    // A name that only this process gives out.
    static std::string ownName()
    {
        static std::atomic<int> counter{0};
        return namePrefix() + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    }

    // A name whose server left its shared memory behind (/dev/shm/jack_<name>_0_0) while the
    // test process that named it and every jackd started under it are gone.
    static std::string staleName()
    {
        const std::string shm = "/dev/shm/", head = "jack_" + namePrefix(), tail = "_0_0";
        DIR* dir = ::opendir(shm.c_str());
        if (dir == nullptr)
            return {};
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dir))
        {
            const std::string f = e->d_name;
            if (f.size() > head.size() + tail.size() && f.rfind(head, 0) == 0 &&
                f.compare(f.size() - tail.size(), tail.size(), tail) == 0)
                names.push_back(f.substr(5, f.size() - 5 - tail.size()));
        }
        ::closedir(dir);
        // JACK's registry keeps an entry of a killed server ("jack-<uid>:<name>:") also when
        // its shared memory files are gone; its name frees the entry as well.
        const int registry = ::open((shm + "jack-shm-registry").c_str(), O_RDONLY | O_CLOEXEC);
        if (registry >= 0)
        {
            std::string text(1 << 16, '\0');
            const ssize_t n = ::read(registry, text.data(), text.size());
            ::close(registry);
            text.resize(size_t(std::max<ssize_t>(n, 0)));
            const std::string key = ":" + namePrefix();
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
            {
                const size_t end = text.find(':', at + 1);
                if (end != std::string::npos && end - at - 1 < 64)
                    names.push_back(text.substr(at + 1, end - at - 1));
            }
        }
        for (const std::string& name : names)
        {
            const pid_t owner = pid_t(std::atol(name.c_str() + namePrefix().size()));
            if (owner <= 0 || owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH)
                continue;
            if (serverPids(name).empty())
                return name;
        }
        return {};
    }

    // The processes that run with "-n name" on their command line (a jackd of that name). An
    // unreadable /proc counts as a server of every name.
    static std::vector<pid_t> serverPids(const std::string& name)
    {
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr)
            return {pid_t(-1)};
        std::vector<pid_t> found;
        while (dirent* e = ::readdir(proc))
        {
            if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])))
                continue;
            const std::string path = std::string("/proc/") + e->d_name + "/cmdline";
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            // A command line longer than the buffer ends without its NUL: split by length.
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            if (n <= 0)
                continue;
            std::vector<std::string> args;
            for (const char *at = buffer, *end = buffer + n; at < end;)
            {
                const char* stop = std::find(at, end, '\0');
                args.emplace_back(at, stop);
                at = stop + 1;
            }
            for (size_t i = 0; i + 1 < args.size(); ++i)
                if (args[i] == "-n" && args[i + 1] == name)
                {
                    found.push_back(pid_t(std::atol(e->d_name)));
                    break;
                }
        }
        ::closedir(proc);
        return found;
    }

    std::string serverName;
    size_t nameIndex = 3;
    std::vector<std::string> argv;
    std::unique_ptr<ChildProcess> process;
};

// dorvik-sim --serial <serial> <extra...>, on the server named by JACK_DEFAULT_SERVER.
// Start it once the server accepts clients.
class SimulatedMicrophone
{
public:
    SimulatedMicrophone(const std::string& program, const JackServer& /*the server it joins*/, std::string serialText,
                        std::vector<std::string> extra = {})
        : serial(std::move(serialText)),
          argv(arguments(program, serial, extra)),
          process(std::make_unique<ChildProcess>(argv, ChildProcess::Output::Read))
    {}

    const std::string& serialNumber() const { return serial; }
    std::string clientName() const { return "Dorvikan " + serial; }
    pid_t pid() const { return process->id(); }

    // Waits until the simulator has registered its 84 ports and is active (it prints "ready"
    // then). A simulator that exits at start (the server has not yet let go of the name of a
    // killed one, or could not start its thread) is started again.
    bool waitUntilReady(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000))
    {
        int restarts = 0;
        return waitFor(
            [&] {
                if (!process->running())
                {
                    if (restarts++ >= 10)
                        return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100 * restarts));
                    process = std::make_unique<ChildProcess>(argv, ChildProcess::Output::Read);
                    return false;
                }
                return process->printed("ready " + clientName() + "\n");
            },
            timeout);
    }

    int stop() { return process->stop(); }
    bool running() { return process->running(); }

private:
    static std::vector<std::string> arguments(const std::string& program, const std::string& serial,
                                              const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv{program, "--serial", serial};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    std::string serial;
    std::vector<std::string> argv;
    std::unique_ptr<ChildProcess> process;
};

} // namespace dorvik::testing
