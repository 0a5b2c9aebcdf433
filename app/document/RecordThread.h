// The thread that runs a document's record step while a take runs, so that a busy message
// thread (a modal window, a long save, a loaded machine) delays no frame of output 2: the
// input stage's ring holds only half a second.
#pragma once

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
    RecordThread() = default;
    ~RecordThread() { stop(); }
    RecordThread(const RecordThread&) = delete;
    RecordThread& operator=(const RecordThread&) = delete;

    // Calls step every period on a new thread until stop() or until step returns false.
    // Does nothing while one runs. Message thread.
    void start(std::function<bool()> step, std::chrono::milliseconds period);
    // Ends the thread and waits for the step in progress. Never from the step itself.
    void stop();
    bool isRunning() const { return thread.joinable(); }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

} // namespace dorvik
