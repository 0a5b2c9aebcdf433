#pragma once

// Publish and subscribe: a notifier calls every subscribed callback on notify. A
// subscription ends with its Listener handle; handle and notifier may outlive each other.

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace dorvik
{

class Notifier
{
public:
    struct Data
    {
        std::mutex mutex;
        std::map<const void*, std::function<void()>> listeners;
    };

    class Listener
    {
    public:
        explicit Listener(std::weak_ptr<Data> d) : data(std::move(d)) {}
        ~Listener();
        Listener(const Listener&) = delete;
        Listener& operator=(const Listener&) = delete;

    private:
        std::weak_ptr<Data> data;
    };

    Notifier() : data(std::make_shared<Data>()) {}

    // Callbacks run on the notifying thread with the mutex held: they must not add,
    // notify or destroy a listener of the same notifier.
    std::unique_ptr<Listener> addListener(std::function<void()> callback);
    void notify();

private:
    std::shared_ptr<Data> data;
};

} // namespace dorvik
