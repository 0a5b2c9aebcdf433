#pragma once

// One beamformer rendering of an input, kept in a ring of beam frames.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Rings.h"
#include "engine/dsp/OutputFilter.h"
#include "engine/dsp/ToneCanceller.h"

namespace dorvik
{

class Clock;
class InputBase;
class OutputState;
class ParallelPool;

class Output : public CyclicalBufferWriter<float>
{
public:
    // Keeps its input alive: an Output held past its input's list still reads the input.
    Output(std::shared_ptr<InputBase> input, const OutputState& state);
    ~Output();

    // Beams every spectrum that is new since the last call; returns the ring frames written.
    int process(ParallelPool& pool);
    // n interleaved host frames over the clock's interval.
    void render(const Clock& clock, int n, float* out);
    // The newest frames as n interleaved frames at rate r.
    void renderRecent(float r, int n, float* out);
    int numChannels() const { return int(getNumChannels()); }
    bool matches(const OutputState& state) const;

    int32_t beamformer, orientation;
    float LF, LFE_f;
    int32_t LFE_n;
    float presence_f, presence_boost, presence_Q;
    int32_t oversample;
    std::shared_ptr<InputBase> input;
    std::unique_ptr<MicFilterOut> filter;
    std::unique_ptr<ToneCanceller> toneCanceller;
    std::vector<float> beamBuffer;
    // Set when made; cleared by the input's pull when it realigns this Output.
    std::atomic<bool> realignRequest{true};
    // Held by process() while it runs. The input's pull (on another thread) realigns the
    // Output only while it is free, else sets realignRequest for a later pull: a realignment
    // in the middle of a process() would put frames from before the jump after it.
    std::atomic_flag busy;
    // The first ring frame made only from input frames since the last realignment: the
    // frames before it may still carry, through the filters' history, input from before a
    // stop or a jump. Set by the device input's pull before it moves the position; kUnsettled
    // from the making of the Output or the input's start until that pull.
    static constexpr int64_t kUnsettled = INT64_MAX;
    std::atomic<int64_t> settledFrom{kUnsettled};
};

} // namespace dorvik
