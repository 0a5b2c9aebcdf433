#include "app/InstanceChannel.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace dorvik
{

namespace
{

constexpr const char* socketName = "dorvik-app.socket";
constexpr const char* lockName = "dorvik-app.lock";
// A command line longer than this is not one.
constexpr size_t maxText = 1 << 20;
// The whole time one client may take to send its text: a slow peer cannot hold the channel.
constexpr int clientMilliseconds = 1000;
// How long a start waits for the running instance to listen, and then for its answer.
constexpr int listenMilliseconds = 2000;
constexpr int answerMilliseconds = 5000;

int msLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Waits for fd to become readable before the deadline.
bool readableBefore(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

bool privateFolder(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 0777) == 0700;
}

bool fillAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

bool peerIsUs(int fd)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred &&
           cred.uid == ::getuid();
}

// The peer still has its end open (it shut down only its writing side).
bool peerWaits(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR)) == 0;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

std::string InstanceChannel::runtimeFolder()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != 0)
        return runtime;
    const std::string folder = "/tmp/dorvik-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    return privateFolder(folder) ? folder : std::string();
}

InstanceChannel::~InstanceChannel()
{
    close();
}

InstanceChannel::Role InstanceChannel::open(const std::string& folder, const std::string& text, Receiver r)
{
    if (folder.empty())
        return Role::none;
    socket = folder + "/" + socketName;
    const std::string lockFile = folder + "/" + lockName;
    lockFd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0)
        return Role::none;
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0)
    {
        receiver = std::move(r);
        if (serve())
            return Role::serving;
        close();
        return Role::none;
    }
    ::close(lockFd);
    lockFd = -1;
    // The holder may still be starting: give it a moment to listen. Text once sent is never
    // sent again (a stopped instance would take every copy when it runs on).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(listenMilliseconds);
    for (;;)
    {
        switch (deliver(socket, text))
        {
        case Delivery::taken:
            return Role::handedOver;
        case Delivery::unanswered:
            return Role::unreachable;
        case Delivery::notListening:
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return Role::unreachable;
        ::usleep(50000);
    }
}

bool InstanceChannel::serve()
{
    sockaddr_un address;
    if (!fillAddress(socket, address))
        return false;
    // The lock is ours, so a socket left here belongs to a dead instance.
    ::unlink(socket.c_str());
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        return false;
    const mode_t previous = ::umask(0177);
    const bool bound = ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(previous);
    if (!bound || ::chmod(socket.c_str(), 0600) != 0 || ::listen(listenFd, 8) != 0)
        return false;
    if (::pipe2(wakeFds, O_CLOEXEC) != 0)
        return false;
    thread = std::thread([this] { run(); });
    return true;
}

void InstanceChannel::run()
{
    for (;;)
    {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Only this user may hand over a command line, whatever the socket's mode says.
        if (!peerIsUs(fd))
        {
            ::close(fd);
            continue;
        }
        // The whole text within one bound, however the peer spreads its bytes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(clientMilliseconds);
        std::string text;
        char buffer[4096];
        bool complete = false;
        while (text.size() <= maxText && readableBefore(fd, deadline))
        {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
            {
                complete = n == 0;
                break;
            }
            text.append(buffer, size_t(n));
        }
        // Acknowledged once taken, so the sender knows the text arrived before it ends. A
        // sender that gave up waiting (its end closed) ended as a failed start: not acted for.
        if (complete && text.size() <= maxText && peerWaits(fd))
        {
            if (receiver)
                receiver(text);
            writeAll(fd, "1", 1);
        }
        ::close(fd);
    }
}

bool InstanceChannel::send(const std::string& socketFile, const std::string& text)
{
    return deliver(socketFile, text) == Delivery::taken;
}

InstanceChannel::Delivery InstanceChannel::deliver(const std::string& socketFile, const std::string& text)
{
    sockaddr_un address;
    if (!fillAddress(socketFile, address))
        return Delivery::notListening;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Delivery::notListening;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !peerIsUs(fd))
    {
        ::close(fd);
        return Delivery::notListening;
    }
    // A peer that reads nothing cannot hold this start: the writes end with the answer's time.
    timeval timeout{answerMilliseconds / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool ok = writeAll(fd, text.data(), text.size()) && ::shutdown(fd, SHUT_WR) == 0;
    if (ok)
    {
        char ack = 0;
        ssize_t n = 0;
        do
            n = ::recv(fd, &ack, 1, 0);
        while (n < 0 && errno == EINTR);
        ok = n == 1 && ack == '1';
    }
    ::close(fd);
    return ok ? Delivery::taken : Delivery::unanswered;
}

void InstanceChannel::close()
{
    if (thread.joinable())
    {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &byte, 1);
        thread.join();
    }
    for (int& fd : wakeFds)
        if (fd >= 0)
        {
            ::close(fd);
            fd = -1;
        }
    if (listenFd >= 0)
    {
        ::close(listenFd);
        listenFd = -1;
        ::unlink(socket.c_str());
    }
    if (lockFd >= 0)
    {
        ::close(lockFd);
        lockFd = -1;
    }
}

} // namespace dorvik
