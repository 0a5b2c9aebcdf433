#pragma once

// One running instance per user: a lock file decides who serves, and a second start hands
// its command line over a Unix socket (mode 0600, peer uid checked) to the running one.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace dorvik
{

class InstanceChannel
{
public:
    // Called on the channel's own thread with each accepted command-line text.
    using Receiver = std::function<void(const std::string& text)>;

    enum class Role
    {
        none,       // no usable folder: no hand-over, run alone
        serving,    // this process holds the lock and listens
        handedOver, // the running instance took the text: this start ends
        unreachable // another process holds the lock but took no text: this start ends too
    };

    // The folder of the socket and lock: $XDG_RUNTIME_DIR, else /tmp/dorvik-<uid> when that is
    // a real folder owned by this user with mode 0700 (created so when absent); empty when
    // neither is usable.
    static std::string runtimeFolder();

    InstanceChannel() = default;
    ~InstanceChannel();
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

    // Serves in folder when no other process holds its lock; otherwise sends text to the
    // running instance (which must run as this user). The serving side gives each client one
    // second for its whole text. A running instance that does not listen within two seconds,
    // or does not answer within five seconds of the text, is unreachable: the lock is still
    // held, so this start must not run as a second instance.
    Role open(const std::string& folder, const std::string& text, Receiver receiver);
    // Stops serving: the thread ends, the socket is removed, the lock released.
    void close();

    std::string socketPath() const { return socket; }

    // Sends text to the instance serving at socketFile; false when it cannot be delivered.
    static bool send(const std::string& socketFile, const std::string& text);

private:
    enum class Delivery
    {
        taken,
        notListening, // nothing sent: worth another try
        unanswered    // sent, but not acknowledged in time
    };
    static Delivery deliver(const std::string& socketFile, const std::string& text);

    bool serve();
    void run();

    std::string socket;
    int lockFd = -1;
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    Receiver receiver;
    std::thread thread;
};

} // namespace dorvik
