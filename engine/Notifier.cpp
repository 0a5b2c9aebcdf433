/*
 * Keys each callback by its handle's address, so that destroying the handle finds and erases
 * exactly that entry under the shared mutex.
 */
#include "engine/Notifier.h"

namespace dorvik
{

Notifier::Listener::~Listener()
{
    // Once the notifier is gone the weak pointer is expired, and there is no entry left to erase.
    if (auto d = data.lock())
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        auto range = d->listeners.equal_range(this);
        d->listeners.erase(range.first, range.second);
    }
}

std::unique_ptr<Notifier::Listener> Notifier::addListener(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(data->mutex);
    auto listener = std::make_unique<Listener>(std::weak_ptr<Data>(data));
    data->listeners[listener.get()] = std::move(callback);
    return listener;
}

void Notifier::notify()
{
    std::lock_guard<std::mutex> lock(data->mutex);
    for (auto& entry : data->listeners)
        entry.second(); // an empty callback throws std::bad_function_call
}

} // namespace dorvik
