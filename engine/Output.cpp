#include "engine/Output.h"

#include "engine/Clock.h"
#include "engine/EngineState.h"
#include "engine/Inputs.h"
#include "engine/Resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace dorvik
{

Output::Output(std::shared_ptr<InputBase> source, const OutputState& s)
    : beamformer(s.beamformer),
      orientation(s.orientation),
      LF(s.LF),
      LFE_f(s.LFE_f),
      LFE_n(s.LFE_n),
      presence_f(s.presence_f),
      presence_boost(s.presence_boost),
      presence_Q(s.presence_Q),
      oversample(std::max(1, s.oversample)),
      input(std::move(source))
{
    InputBase& in = *input;
    filter = std::make_unique<MicFilterOut>(in.inputStage);
    filter->setup(beamformer, orientation, LF, LFE_f, LFE_n, presence_f, presence_boost, presence_Q, oversample);
    setNumChannels(std::max(1, filter->getNumBeams()));
    resize(s.bufferSize);
    beamBuffer.assign(size_t(getNumChannels()) * size_t(in.getHop()) * in.nIntervalBuffer * size_t(oversample), 0.0f);
    if (in.isDevice())
        toneCanceller =
            std::make_unique<ToneCanceller>(int(getNumChannels()), int(in.sampleRate() * float(oversample)), 1625, 136);
    realignRequest.store(true);
}

Output::~Output() = default;

bool Output::matches(const OutputState& s) const
{
    return beamformer == s.beamformer && orientation == s.orientation && LF == s.LF && LFE_f == s.LFE_f &&
           LFE_n == s.LFE_n && presence_f == s.presence_f && presence_boost == s.presence_boost &&
           presence_Q == s.presence_Q && oversample == std::max(1, s.oversample);
}

int Output::process(ParallelPool& pool)
{
    // A pull's realignment takes microseconds; only then is the flag held elsewhere.
    while (busy.test_and_set(std::memory_order_acquire))
        std::this_thread::yield();
    struct Release
    {
        std::atomic_flag& flag;
        ~Release() { flag.clear(std::memory_order_release); }
    } release{busy};
    // A device input realigns its Outputs in its pull; until then the ring position would not
    // match the microphone's time. A file input's consumer positions the rings itself.
    if (realignRequest.load())
    {
        if (input->isDevice())
            return 0;
        realignRequest.store(false);
    }
    // Spectra the input stage overwrote before this Output read them (it was processed too
    // late): their frames become silence, so the ring keeps the input's time.
    if (const int64_t lost = filter->matrix().skipLost(); lost > 0)
    {
        const int64_t n = lost * int64_t(oversample);
        if (n >= getCapacity())
        {
            if (data() != nullptr)
                std::fill(data(), data() + getCapacity() * getNumChannels(), 0.0f);
            setPosition(getPosition() + n);
        }
        else
        {
            advanceTo(getPosition() + n);
        }
    }
    // The beam buffer holds every frame the input stage's ring can hold (sized when made);
    // frames beyond it would stay for the next call.
    const size_t perFrame = size_t(oversample) * size_t(getNumChannels());
    const int b = int(std::min<size_t>(size_t(std::max(filter->getNframes(), 0)), beamBuffer.size() / perFrame));
    const int frames = b * oversample;
    // The pulling thread stores it atomically; Outputs may be processed on another thread.
    const float T = std::atomic_ref<float>(input->stageTemperature).load(std::memory_order_relaxed);
    const float sos = std::sqrt(1.0f + T / 273.15f) * 331.3f;
    filter->setSpeedFactor(float(double(sos) * (double(filter->getRateScale()) * 0.5 / M_PI)));
    filter->proc(beamBuffer.data(), b, pool);
    if (toneCanceller != nullptr)
        toneCanceller->process(beamBuffer.data(), frames);
    insert(frames, beamBuffer.data());
    return frames;
}

void Output::render(const Clock& clock, int n, float* out)
{
    const int ch = numChannels();
    if (n <= 0)
        return;
    if (std::isnan(clock.start) || std::isnan(clock.end))
    {
        std::fill(out, out + size_t(n) * size_t(ch), 0.0f);
        return;
    }
    const float rate = input->sampleRate();
    const float f = float(oversample) * rate;
    const double step = double(f) * (clock.end - clock.start) / double(n);
    const double position = double(f) * clock.start - 6.0;
    CyclicalBufferReader<float> reader(this);
    resample(reader, out, position, step, n, ch);
}

void Output::renderRecent(float r, int n, float* out)
{
    if (n <= 0)
        return;
    if (!(r > 0.0f) || !std::isfinite(r))
    {
        std::fill(out, out + size_t(n) * size_t(numChannels()), 0.0f);
        return;
    }
    const double ratio = double(input->sampleRate()) / double(r);
    const int64_t d = int64_t(std::ceil(double(n) * ratio));
    CyclicalBufferReader<float> reader(this);
    quickResample(reader, out, double(getPosition() - d), ratio, n, numChannels());
}

} // namespace dorvik
