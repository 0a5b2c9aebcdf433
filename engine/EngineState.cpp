/*
 * Edits settings and commits them to a live audio graph held in a shared pointer. lock() or
 * lockAsync() gives a Token that holds the state's mutex while the caller edits; letting go of it
 * commits. A synchronous commit runs apply() on the spot, an asynchronous one posts a deep copy to
 * the Async worker, and both store the result with storeInput(), so readers using loadInput() see
 * either the old input or the new one. apply() keeps live objects whose settings still match and
 * builds the rest.
 */
#include "engine/EngineState.h"

#include "engine/Clock.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "engine/SoundDev.h"

#include <system_error>

namespace dorvik
{

// The returned copy keeps the input alive for its holder even if a commit replaces it meanwhile.
std::shared_ptr<InputBase> loadInput(const std::shared_ptr<InputBase>& target)
{
    return std::atomic_load(&target);
}

void storeInput(std::shared_ptr<InputBase>& target, std::shared_ptr<InputBase> value)
{
    // The old input is released here, after the swap, outside any reader's copy.
    std::shared_ptr<InputBase> old = std::atomic_exchange(&target, std::move(value));
    old.reset();
}

// ---------------------------------------------------------------------------------------------

Async::Async()
{
    try
    {
        worker = std::thread([this] { run(); });
    }
    catch (const std::system_error&)
    {
        // Any failure to start the thread is reported with this one error code.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

Async::~Async()
{
    {
        // Set under the mutex so that the worker cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    cv.notify_all();
    // Never runs on the worker: a job's snapshot holds no reference to its job thread.
    if (worker.joinable())
        worker.join();
}

// With A running and B waiting, posting C for the same target replaces B, whose settings are then
// never applied. A job for another target is queued behind.
void Async::post(std::shared_ptr<InputState> snapshot, std::shared_ptr<InputBase>* target)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (count >= 2)
        {
            // The running job plus one waiting: the waiting one takes the newest snapshot.
            Job& waiting = jobs.back();
            if (waiting.target == target)
            {
                waiting.snapshot = std::move(snapshot);
                return;
            }
        }
        jobs.push_back(Job{std::move(snapshot), target});
        ++count;
    }
    cv.notify_all();
}

void Async::discardWaiting(std::shared_ptr<InputBase>* target)
{
    // Declared before the lock, so the snapshots are released after the mutex is.
    std::deque<Job> dropped;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = jobs.begin(); it != jobs.end();)
    {
        // The front job is in the worker's hands, and run() pops it itself.
        if (running && it == jobs.begin())
        {
            ++it;
            continue;
        }
        if (it->target == target)
        {
            dropped.push_back(std::move(*it));
            it = jobs.erase(it);
            --count;
        }
        else
            ++it;
    }
}

size_t Async::listed()
{
    std::lock_guard<std::mutex> lock(mutex);
    return count;
}

// The count includes the running job, so idle means its commit is done. A stop ends the wait as
// well.
void Async::waitIdle()
{
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return count == 0 || stop; });
}

void Async::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        cv.wait(lock, [this] { return !jobs.empty() || stop; });
        if (stop)
        {
            jobs.clear();
            count = 0;
            lock.unlock();
            cv.notify_all();
            return;
        }
        // Copied, not moved: the entry stays at the front and counted until the commit is done.
        Job job = jobs.front();
        running = true;
        lock.unlock();
        {
            // The queue's mutex is free here, so post() need not wait for a slow apply().
            // commitMutex keeps this load, apply and store from interleaving with a synchronous
            // commit in ~Token().
            std::lock_guard<std::mutex> commit(commitMutex);
            storeInput(*job.target, job.snapshot->apply(loadInput(*job.target)));
        }
        job.snapshot.reset();
        lock.lock();
        running = false;
        jobs.pop_front();
        --count;
        lock.unlock();
        cv.notify_all();
        lock.lock();
    }
}

// ---------------------------------------------------------------------------------------------

InputState::Token::Token(InputState& state, std::shared_ptr<InputBase>& t, bool async)
    : lock(state.mutex),
      target(&t),
      st(&state),
      asynchronous(async)
{
    // The worker is started on the first asynchronous lock and then kept for later ones.
    if (asynchronous && st->jobThread == nullptr)
        st->jobThread = std::make_shared<Async>();
}

InputState::Token::~Token()
{
    try
    {
        if (asynchronous && st->jobThread != nullptr)
        {
            auto snapshot = std::make_shared<InputState>(*st);
            // The snapshot does not share the job thread: a job never holds its own thread.
            snapshot->jobThread.reset();
            st->jobThread->post(std::move(snapshot), target);
        }
        else if (st->jobThread != nullptr)
        {
            auto jobs = st->jobThread;
            // Waiting snapshots for this target are older than the state committed here, so they
            // are dropped first.
            jobs->discardWaiting(target);
            std::lock_guard<std::mutex> commit(jobs->commitMutex);
            storeInput(*target, st->apply(loadInput(*target)));
        }
        else
            storeInput(*target, st->apply(loadInput(*target)));
    }
    catch (...)
    {
        // A commit that cannot be made leaves the live graph as it was.
    }
    if (lock.owns_lock())
        lock.unlock();
}

// ---------------------------------------------------------------------------------------------

InputState::InputState(std::string serial, bool any) : serialNumber(std::move(serial)), anyDev(any) {}

// Copies each clock and output entry, so later edits to o do not reach a snapshot already posted.
// The job thread is shared, which is why ~Token() resets it in its snapshot.
InputState::InputState(const InputState& o)
    : procInterval(o.procInterval),
      nIntervalBuffer(o.nIntervalBuffer),
      start(o.start),
      noCal(o.noCal),
      serialNumber(o.serialNumber),
      anyDev(o.anyDev),
      fileSource(o.fileSource),
      fileRingSeconds(o.fileRingSeconds),
      jobThread(o.jobThread)
{
    clocks.reserve(o.clocks.size());
    for (const auto& c : o.clocks)
        clocks.push_back(c != nullptr ? std::make_shared<ClockState>(*c) : nullptr);
    outputs.reserve(o.outputs.size());
    for (const auto& s : o.outputs)
        outputs.push_back(s != nullptr ? std::make_shared<OutputState>(*s) : nullptr);
}

InputState::InputState(const JSON::BasicValueRef& json, bool any) : InputState(std::string(), true)
{
    fromJSON(json, any);
}

void InputState::setDevice(const std::string& serial, bool any)
{
    fileSource = nullptr;
    serialNumber = serial;
    anyDev = any;
}

// Clearing the device fields makes usesDevice() false, which is what sends apply() to the file.
void InputState::setFileSource(RecordingFile* file, float ringSeconds)
{
    fileSource = file;
    fileRingSeconds = ringSeconds;
    serialNumber.clear();
    anyDev = false;
}

bool InputState::usesDevice() const
{
    return !serialNumber.empty() || anyDev;
}

// Replaces what slot i held. Index 3 on an empty list makes four slots, of which 0 to 2 stay null.
std::shared_ptr<OutputState> InputState::addOutput(int i)
{
    if (i < 0)
        return nullptr;
    auto s = std::make_shared<OutputState>(this);
    if (outputs.size() < size_t(i) + 1)
        outputs.resize(size_t(i) + 1);
    outputs[size_t(i)] = s;
    return s;
}

// Nulls the slot without erasing it, so the other outputs keep their indices.
void InputState::removeOutput(int i)
{
    if (i >= 0 && size_t(i) < outputs.size())
        outputs[size_t(i)] = nullptr;
}

// Only slot 0 is used, so a second call replaces the first clock.
std::shared_ptr<ClockState> InputState::addClock()
{
    auto s = std::make_shared<ClockState>(this);
    if (clocks.empty())
        clocks.resize(1);
    clocks[0] = s;
    return s;
}

std::shared_ptr<OutputState> InputState::getOutput(int i) const
{
    return i >= 0 && size_t(i) < outputs.size() ? outputs[size_t(i)] : nullptr;
}

std::shared_ptr<ClockState> InputState::getClock() const
{
    return clocks.empty() ? nullptr : clocks[0];
}

InputState::TokenPtr InputState::lock(std::shared_ptr<InputBase>& target)
{
    return TokenPtr(new Token(*this, target, false), &InputState::deleteToken);
}

InputState::TokenPtr InputState::lockAsync(std::shared_ptr<InputBase>& target)
{
    return TokenPtr(new Token(*this, target, true), &InputState::deleteToken);
}

namespace
{

// f(), or an empty pointer when it throws.
template <typename F>
auto orNull(F&& f) noexcept -> decltype(f())
{
    try
    {
        return f();
    }
    catch (...)
    {
        return nullptr;
    }
}

// Keeps each live object whose settings still match and makes the others with make. A slot
// without settings is empty, and so is one whose object cannot be made: it stays silent and
// the commit goes on.
template <typename Live, typename Settings, typename Make>
void reuseOrRebuild(std::vector<std::shared_ptr<Live>>& live, const std::vector<std::shared_ptr<Settings>>& settings,
                    Make make)
{
    // Drops live objects beyond the settings and adds null slots for the loop to fill.
    live.resize(settings.size());
    for (size_t i = 0; i < settings.size(); ++i)
    {
        if (settings[i] == nullptr)
            live[i] = nullptr;
        else if (live[i] == nullptr || !live[i]->matches(*settings[i]))
            live[i] = orNull([&] { return make(*settings[i]); });
    }
}

// The current input while it still matches the state, else a new one (empty when it cannot
// be made).
std::shared_ptr<InputBase> reuseOrMakeInput(const InputState& state, const std::shared_ptr<InputBase>& current)
{
    if (current != nullptr && current->matches(state) && current->isDevice() == state.usesDevice())
        return current;
    return orNull([&] {
        if (state.usesDevice())
            return InputBase::share(std::make_shared<DeviceInput>(state));
        return InputBase::share(std::make_shared<FileInput>(state));
    });
}

// A running microphone input that the commit replaces or drops is stopped here, on the
// commit's thread, not by whichever holder lets go of it last (the audio thread may hold a copy).
void stopReplaced(const std::shared_ptr<InputBase>& current, const std::shared_ptr<InputBase>& next)
{
    if (current == nullptr || current == next || !current->isDevice())
        return;
    auto* old = static_cast<DeviceInput*>(current.get());
    if (old->isStarted())
        old->stop();
}

} // namespace

// Prepares clocks and outputs in local lists first; the input's own lists are replaced only near
// the end. A null result leaves the target without an input, since the callers store whatever
// comes back.
std::shared_ptr<InputBase> InputState::apply(std::shared_ptr<InputBase> current)
{
    try
    {
        if (!anyDev && fileSource == nullptr && serialNumber.empty())
        {
            stopReplaced(current, nullptr);
            return nullptr;
        }
        // An interval of 0 leaves the live input untouched, whatever else was edited.
        if (procInterval == 0.0)
            return current;

        std::shared_ptr<InputBase> input = reuseOrMakeInput(*this, current);
        if (input == nullptr)
        {
            stopReplaced(current, nullptr);
            return nullptr;
        }
        auto* device = input->isDevice() ? static_cast<DeviceInput*>(input.get()) : nullptr;

        std::vector<std::shared_ptr<Clock>> clockList;
        if (device != nullptr)
        {
            // A new device brings its own list, so clocks bound to a replaced input are not
            // carried over.
            clockList = device->getClocks();
            reuseOrRebuild(clockList, clocks, [&](const ClockState& c) { return std::make_shared<Clock>(*device, c); });
        }
        auto outputList = input->getOutputs();
        reuseOrRebuild(outputList, outputs,
                       [&](const OutputState& o) { return std::make_shared<Output>(input->shared_from_this(), o); });

        // Stops the old microphone before start() below runs on the new one.
        stopReplaced(current, input);
        if (device != nullptr && !start && device->isStarted())
            device->stop();

        input->setOutputs(std::move(outputList));
        if (device != nullptr)
            device->setClocks(std::move(clockList));

        // A device already marked as started is started again if its SoundDev counts no start;
        // otherwise a running device is left alone.
        if (device != nullptr && start && (!device->started.load() || device->soundDev->getStartCount() < 1))
            device->start();
        return input;
    }
    catch (...)
    {
        return nullptr;
    }
}

} // namespace dorvik
