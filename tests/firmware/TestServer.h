/*
 * Gives network tests an HTTPS endpoint on loopback, with guards for the process around it.
 * Certificates generates its files first; a Server then takes one by name, starts the Python
 * script as a child process and learns its port through a pipe. Tests build addresses with url()
 * and read the log back through requests(). The log and the keys live in the Certificates folder,
 * so that object must outlive the servers using it. Watchdog and ScopedEnv tie a time limit and an
 * environment change to a scope.
 */
#pragma once
// A local HTTPS stand-in for the download service: a test CA and certificates made with
// openssl, and one Python server per certificate, each stopped by its pid.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fwtest
{

namespace fs = std::filesystem;

// The result is std::system's wait status, 0 when the shell command exited with 0. The shell
// splits the text at spaces and the redirection binds to the last command, so pass a single
// command with space-free paths.
inline int run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Certificates in one scratch folder: a CA, a server certificate for 127.0.0.1 signed by
// it, one for another host signed by it, and a self-signed one for 127.0.0.1.
struct Certificates
{
    fs::path dir;

    Certificates()
    {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/dorvik-fwtest-XXXXXX";
        dir = mkdtemp(pattern);
        auto d = dir.string();
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        EXPECT_EQ(run("openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
                      "/ca.pem -days 2 -subj /CN=DorvikTestCA"),
                  0);
        sign("good", "IP:127.0.0.1");
        sign("wronghost", "DNS:wrong.example");
        EXPECT_EQ(run("openssl req -x509" + key + " -keyout " + d + "/self.key -out " + d +
                      "/self.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"),
                  0);
    }
    ~Certificates() { fs::remove_all(dir); }

    void sign(const std::string& name, const std::string& san)
    {
        auto d = dir.string();
        // The temporary stream closes at the end of this statement, so the extension file is
        // complete before openssl reads it.
        std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\n";
        EXPECT_EQ(run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/" + name +
                      ".key -out " + d + "/" + name + ".csr -subj /CN=" + name),
                  0);
        EXPECT_EQ(run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                      "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name +
                      ".ext"),
                  0);
    }
    std::string ca() const { return (dir / "ca.pem").string(); }
};

class Server
{
public:
    Server(const Certificates& certs, const std::string& name) : log((certs.dir / (name + ".log")).string())
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0)
        {
            // A test program that crashes takes its server with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], 1);
            ::close(out[0]);
            auto cert = (certs.dir / (name + ".pem")).string();
            auto key = (certs.dir / (name + ".key")).string();
            execlp("python3", "python3", DORVIK_FW_SERVER_SCRIPT, cert.c_str(), key.c_str(), log.c_str(),
                   static_cast<char*>(nullptr));
            // Reached only if execlp fails; _exit skips the exit handlers and stdio buffers copied
            // from the parent.
            _exit(127);
        }
        ::close(out[1]);
        // The parent's copy of the write end is closed by now, so fgets meets end-of-file if the
        // child dies before reporting; port then stays 0.
        FILE* f = fdopen(out[0], "r");
        char line[64] = {};
        if (f && fgets(line, sizeof line, f))
            std::sscanf(line, "PORT %d", &port);
        if (f)
            fclose(f);
    }
    ~Server()
    {
        // pid is still -1 if pipe or fork failed, and kill(-1, ...) would signal every process
        // this user may signal.
        if (pid > 0)
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    std::string url(const std::string& scenario) const
    {
        return "https://127.0.0.1:" + std::to_string(port) + "/" + scenario;
    }
    // Request paths the server received, in order.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string s; std::getline(in, s);)
            lines.push_back(s);
        return lines;
    }
    void clearLog() const { std::ofstream(log, std::ios::trunc); }

    int port = 0;
    pid_t pid = -1;
    std::string log;
};

// Fails the whole program when a test hangs.
class Watchdog
{
public:
    explicit Watchdog(int seconds)
        : thread([this, seconds] {
              std::unique_lock lock(m);
              if (!cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return finished; }))
              {
                  std::fprintf(stderr, "watchdog: test hung\n");
                  // _Exit runs no destructors, so ~Server is skipped; the children stop through
                  // their parent-death signal.
                  std::_Exit(3);
              }
          })
    {}
    ~Watchdog()
    {
        {
            // Setting the flag under the mutex keeps the wake-up from falling between the waiter's
            // check and its sleep.
            std::lock_guard lock(m);
            finished = true;
        }
        cv.notify_all();
        thread.join();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    // Declared last because the thread starts during construction and uses the three members above
    // at once.
    std::thread thread;
};

// A local port with nothing listening.
inline int closedPort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads; listen is never
    // called.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

// Sets an environment variable for one scope.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::string& value) : name(name)
    {
        if (const char* old = std::getenv(name))
            previous = old;
        // Tells an unset variable from an empty one, so the destructor knows whether to restore or
        // unset.
        had = std::getenv(name) != nullptr;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had)
            setenv(name, previous.c_str(), 1);
        else
            unsetenv(name);
    }

private:
    // Only the pointer is kept, so the string must outlive this object.
    const char* name;
    std::string previous;
    bool had = false;
};

} // namespace fwtest
