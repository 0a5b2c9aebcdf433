// The thread that runs a document's record step while a take runs, so that a busy message
// thread (a modal window, a long save, a loaded machine) delays no frame of output 2: the
// input stage's ring holds only half a second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace dorvik
{

class RecordThread
{
public:
    // How the step thread is scheduled. A step of a take needs about a fifth of a core; at the
    // normal priority, programs that keep the cores busy get as much of them as the step, so a
    // loaded machine could hold it back past what the rings hold. The thread asks for the
    // lowest real-time priority, else for a raised nice level, else it keeps the normal one.
    // It never ranks above the audio thread: when that thread is not real-time itself, the
    // step keeps the normal priority.
    enum class Scheduling
    {
        unknown, // the thread has not started yet
        realtime,
        raised,
        normal
    };

    RecordThread() = default;
    ~RecordThread() { stop(); }
    RecordThread(const RecordThread&) = delete;
    RecordThread& operator=(const RecordThread&) = delete;

    // Calls step every period on a new thread until stop() or until step returns false.
    // audioThread: the kernel id of the audio thread to stay below (0: none known). Does
    // nothing while one runs. Message thread.
    void start(std::function<bool()> step, std::chrono::milliseconds period, int audioThread = 0);
    // Ends the thread and waits for the step in progress. Never from the step itself.
    void stop();
    bool isRunning() const { return thread.joinable(); }
    // What the running (or last) thread got; set before its first step.
    Scheduling getScheduling() const { return scheduling.load(); }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<Scheduling> scheduling{Scheduling::unknown};
    std::thread thread;
};

} // namespace dorvik
