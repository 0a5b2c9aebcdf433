/*
 * Exercises listener registration and notification: the handle returned by addListener keeps a
 * callback registered, and resetting it removes the callback, even after the notifier itself has
 * gone.
 */
#include "engine/Notifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using dorvik::Notifier;

TEST(Notifier, CallsLiveListenersOnceInAddressOrder)
{
    Notifier n;
    n.notify(); // nothing registered
    std::vector<const void*> order;
    std::unique_ptr<Notifier::Listener> a, b, c;
    // The capture is by reference because the handle is assigned only after addListener returns;
    // the callback reads its address later, during notify.
    a = n.addListener([&] { order.push_back(a.get()); });
    b = n.addListener([&] { order.push_back(b.get()); });
    c = n.addListener([&] { order.push_back(c.get()); });
    c.reset(); // gone before notify: not called
    n.notify();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_LT(order[0], order[1]);
    // Heap addresses decide which listener comes first, so either order is accepted.
    EXPECT_TRUE((order[0] == a.get() && order[1] == b.get()) || (order[0] == b.get() && order[1] == a.get()));
}

TEST(Notifier, ListenerOutlivesNotifier)
{
    std::unique_ptr<Notifier::Listener> l;
    int calls = 0;
    {
        Notifier n;
        l = n.addListener([&] { ++calls; });
        n.notify();
    }
    EXPECT_EQ(calls, 1);
    EXPECT_NO_THROW(l.reset());
}

TEST(Notifier, EmptyCallbackThrowsAndReleasesTheMutex)
{
    Notifier n;
    auto empty = n.addListener(std::function<void()>());
    EXPECT_THROW(n.notify(), std::bad_function_call);
    empty.reset(); // takes the mutex again: it was released
    EXPECT_NO_THROW(n.notify());
}
