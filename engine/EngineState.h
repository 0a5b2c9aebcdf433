#pragma once

// The editable run description of one consumer and its edit transactions.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/json/Json.h"
#include "engine/OutputSettings.h"

class RecordingFile;

namespace dorvik
{

class InputBase;
class InputState;

// Atomic access to a consumer's pointer to its live input.
std::shared_ptr<InputBase> loadInput(const std::shared_ptr<InputBase>& target);
void storeInput(std::shared_ptr<InputBase>& target, std::shared_ptr<InputBase> value);

class ClockState
{
public:
    explicit ClockState(InputState* owner = nullptr) : owner(owner) {}

    double pnom = 0.0;
    double T = 10.0;
    double maxDly = 0.1;
    double maxRate = 0.00009;
    double margin = 0.001;
    double p = 0.0001;
    InputState* owner = nullptr;

    JSON::BasicValueRef toJSON() const;
    static std::shared_ptr<ClockState> fromJSON(InputState* owner, const JSON::BasicValueRef& json);
};

// The job thread of asynchronous commits: one job at a time, in order.
class Async
{
public:
    Async();
    ~Async();
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;

    // Queues a commit of snapshot into target. With a job already waiting, that job's
    // snapshot is replaced, so at most two jobs are listed and the newest edit is kept.
    void post(std::shared_ptr<InputState> snapshot, std::shared_ptr<InputBase>* target);
    // Drops waiting (not running) jobs for target: a synchronous commit supersedes them.
    void discardWaiting(std::shared_ptr<InputBase>* target);
    // Held by every job and by synchronous commits of states sharing this thread.
    std::mutex commitMutex;
    size_t listed();
    // Blocks until no job is listed.
    void waitIdle();

private:
    struct Job
    {
        std::shared_ptr<InputState> snapshot;
        std::shared_ptr<InputBase>* target;
    };
    void run();

    std::deque<Job> jobs;
    size_t count = 0;
    bool running = false;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    std::thread worker;
};

class InputState
{
public:
    class Token
    {
    public:
        Token(InputState& state, std::shared_ptr<InputBase>& target, bool asynchronous);
        ~Token();
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        InputState& state() const { return *st; }

    private:
        std::unique_lock<std::mutex> lock;
        std::shared_ptr<InputBase>* target;
        InputState* st;
        bool asynchronous;
    };
    static void deleteToken(Token* t) { delete t; }
    using TokenPtr = std::unique_ptr<Token, void (*)(Token*)>;

    explicit InputState(std::string serial = std::string(), bool anyDev = true);
    explicit InputState(const char* serial, bool anyDev = true) : InputState(std::string(serial ? serial : ""), anyDev)
    {}
    InputState(const InputState& other);
    InputState& operator=(const InputState&) = delete;
    InputState(const JSON::BasicValueRef& json, bool anyDev);

    double procInterval = 0.0;
    uint32_t nIntervalBuffer = 1;
    bool start = false;
    bool noCal = false;
    std::vector<std::shared_ptr<ClockState>> clocks;
    std::vector<std::shared_ptr<OutputState>> outputs;
    std::mutex mutex;
    std::string serialNumber;
    bool anyDev = true;
    RecordingFile* fileSource = nullptr;
    float fileRingSeconds = 0.0f;
    std::shared_ptr<Async> jobThread;

    void setDevice(const std::string& serial, bool anyDev);
    void setFileSource(RecordingFile* file, float ringSeconds);
    bool usesDevice() const;
    std::shared_ptr<OutputState> addOutput(int i);
    void removeOutput(int i);
    std::shared_ptr<ClockState> addClock();
    std::shared_ptr<OutputState> getOutput(int i) const;
    std::shared_ptr<ClockState> getClock() const;

    TokenPtr lock(std::shared_ptr<InputBase>& target);
    TokenPtr lockAsync(std::shared_ptr<InputBase>& target);

    // Builds the live input for this state, reusing what still matches. Never throws.
    std::shared_ptr<InputBase> apply(std::shared_ptr<InputBase> current);

    JSON::BasicValueRef toJSON() const;
    void fromJSON(const JSON::BasicValueRef& json, bool anyDev);
    std::string toString() const;
};

} // namespace dorvik
