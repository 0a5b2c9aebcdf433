// Test helpers that start a private JACK server (jackd with the dummy driver) and simulated
// microphones (dorvik-sim) as child processes, and stop them by pid (SIGTERM, then SIGKILL)
// when they go out of scope, also when a check fails. Children also get SIGTERM when the
// test process dies. Header-only; link PkgConfig::JACK.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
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
    };
    // argv[0] is the program path.
    explicit ChildProcess(const std::vector<std::string>& argv, Output output = Output::Stderr)
    {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0)
        {
            // Only async-signal-safe calls until exec.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(127);
            if (output != Output::All)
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
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t id() const { return pid; }
    bool started() const { return pid > 0; }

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
};

// A JACK client of the test itself (for readiness checks), on the named server.
class JackProbe
{
public:
    explicit JackProbe(const std::string& server)
    {
        jack_status_t status{};
        client = jack_client_open("dorvik-test-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                  &status, server.c_str());
    }
    ~JackProbe()
    {
        if (client != nullptr)
            jack_client_close(client);
    }
    JackProbe(const JackProbe&) = delete;
    JackProbe& operator=(const JackProbe&) = delete;

    bool connected() const { return client != nullptr; }
    bool hasPort(const std::string& name) const
    {
        return client != nullptr && jack_port_by_name(client, name.c_str()) != nullptr;
    }

private:
    jack_client_t* client = nullptr;
};

// Counts the server's xruns (cycles in which some client missed its deadline) from an
// active client of its own.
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

private:
    static int onXrun(void* self)
    {
        static_cast<XrunCounter*>(self)->xruns.fetch_add(1);
        return 0;
    }
    jack_client_t* client = nullptr;
    std::atomic<int> xruns{0};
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
                    process = std::make_unique<ChildProcess>(argv, ChildProcess::Output::None);
                    return false;
                }
                return JackProbe(serverName).connected();
            },
            timeout);
    }

    static std::string uniqueName()
    {
        static int counter = 0;
        return "dorvik-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    }

private:
    std::string serverName;
    std::vector<std::string> argv;
    std::unique_ptr<ChildProcess> process;
};

// dorvik-sim --serial <serial> <extra...>, on the server named by JACK_DEFAULT_SERVER.
// Start it once the server accepts clients.
class SimulatedMicrophone
{
public:
    SimulatedMicrophone(const std::string& program, const JackServer& server, std::string serialText,
                        std::vector<std::string> extra = {})
        : serverName(server.name()),
          serial(std::move(serialText)),
          process(arguments(program, serial, extra))
    {}

    const std::string& serialNumber() const { return serial; }
    std::string clientName() const { return "Dorvikan " + serial; }
    pid_t pid() const { return process.id(); }

    // Waits until all 84 ports exist.
    bool waitUntilReady(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000))
    {
        return waitFor([&] { return process.running() && JackProbe(serverName).hasPort(clientName() + ":capsule_84"); },
                       timeout);
    }

    int stop() { return process.stop(); }

private:
    static std::vector<std::string> arguments(const std::string& program, const std::string& serial,
                                              const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv{program, "--serial", serial};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    std::string serverName;
    std::string serial;
    ChildProcess process;
};

} // namespace dorvik::testing
