#include "app/document/RecordThread.h"

namespace dorvik
{

void RecordThread::start(std::function<bool()> step, std::chrono::milliseconds period)
{
    if (thread.joinable())
        return;
    stopping = false;
    thread = std::thread([this, step = std::move(step), period] {
        auto next = std::chrono::steady_clock::now();
        for (;;)
        {
            if (!step())
                return;
            next += period;
            const auto now = std::chrono::steady_clock::now();
            // After a late step the next one follows at once, then the beat resumes from now.
            if (next < now)
                next = now;
            std::unique_lock<std::mutex> lock(mutex);
            if (wake.wait_until(lock, next, [this] { return stopping; }))
                return;
        }
    });
}

void RecordThread::stop()
{
    if (!thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

} // namespace dorvik
