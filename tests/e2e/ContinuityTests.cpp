// Exact continuity of what the engine captures: the simulator sends its frame counter (frame
// f carries f + c, modulo 2^23, on channel c in the samples' upper bits), and every frame the
// engine pulls over 60 s (after the first second) must be the frame before plus one, on
// every channel. The server runs synchronously, so that a late cycle comes late as a whole.
#include "data/files/Metadata.h"
#include "tests/e2e/Session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace
{

constexpr int kChannels = 84;
constexpr int64_t kServerCycle = 192;
constexpr int64_t kSettlingFrames = 96000; // one second

struct Break
{
    int64_t position;
    int channel;
    int64_t expected, got;
};

// A frame is whole when every channel carries its frame's counter. Between whole frames the
// counter must advance by exactly the ring positions between them: a lost, repeated or
// misplaced frame anywhere on the engine's road breaks that. A frame that is not whole was
// torn before it reached the engine (a late server cycle lets a client read ports while
// they are rewritten); such frames are counted, and a server without xruns has none.
class CounterCheck
{
public:
    // Frames in Pa as the engine's ring holds them; positions below 0 were never captured.
    void add(const float* frames, int64_t first, int count)
    {
        for (int t = 0; t < count; ++t)
        {
            const int64_t position = first + t;
            if (position < 0)
                continue;
            // A run's first pull reaches back to frames captured before the input started
            // again, and while PortAudio connects the 84 ports one by one the first cycles
            // carry some ports before they are connected (zeros): the check starts later.
            if (start < 0)
                start = position;
            if (position < start + kSettlingFrames)
                continue;
            ++frames_;
            // A pull that finds the ring overrun (the host came too late) moves on to the newest
            // frames; those still carry their positions' counters. A pull that goes back or
            // repeats frames is a fault.
            if (lastPosition >= 0 && position != lastPosition + 1)
            {
                std::printf("pulled block at ring position %lld after %lld\n", static_cast<long long>(position),
                            static_cast<long long>(lastPosition));
                if (position > lastPosition)
                    ++overruns_;
                else
                {
                    if (!firstBreak)
                        firstBreak = Break{position, -1, lastPosition + 1, position};
                    ++gaps_;
                }
            }
            lastPosition = position;
            const float* frame = frames + int64_t(t) * kChannels;
            const int64_t v0 = value(frame[0]);
            int torn = -1;
            for (int c = 1; c < kChannels && torn < 0; ++c)
                if (value(frame[c]) != wrap(v0 + c))
                    torn = c;
            if (torn >= 0)
            {
                if (!firstTorn)
                    firstTorn = Break{position, torn, wrap(v0 + torn), value(frame[torn])};
                if (tornAt.empty() || tornAt.back() != position - 1)
                    tornRuns.push_back(position);
                tornAt.push_back(position);
                ++torn_;
                continue;
            }
            if (lastWhole)
            {
                const int64_t expected = wrap(lastWhole->value + (position - lastWhole->position));
                if (v0 != expected)
                {
                    if (!firstBreak)
                        firstBreak = Break{position, 0, expected, v0};
                    if (++breaks_ <= 8)
                        std::printf("break at ring position %lld: %+lld frames\n", static_cast<long long>(position),
                                    static_cast<long long>(wrap(v0 - expected)));
                    // Only a whole server cycle too early or too late can be the server's.
                    if (wrap(v0 - expected) % kServerCycle != 0)
                        ++otherBreaks_;
                    else
                        cycleBreaks.push_back(position);
                }
            }
            lastWhole = Last{position, v0};
        }
    }

    // Seconds from the first captured frame of ring positions.
    double seconds(int64_t position) const { return double(position - start) / 96000.0; }
    // Breaks of whole server cycles and the first positions of runs of torn frames.
    std::vector<int64_t> cycleBreaks, tornRuns;

    int64_t frames() const { return frames_; }
    int64_t tornFrames() const { return torn_; }
    int64_t breaks() const { return breaks_; }
    int64_t hostOverruns() const { return overruns_; }
    // Breaks that are no whole number of server cycles, and pulls that go back.
    int64_t otherBreaks() const { return otherBreaks_ + gaps_; }
    const std::optional<Break>& broken() const { return firstBreak; }
    const std::optional<Break>& firstTornFrame() const { return firstTorn; }

private:
    struct Last
    {
        int64_t position, value;
    };
    // The decoder keeps code - record bit = 2 v and scales it by full scale / 2^23.
    static int64_t value(float pa)
    {
        const float k = (1.0f / 8388608.0f) * dorvik::kDefaultFullScalePa;
        return int64_t(std::llround(double(pa) / (2.0 * double(k))));
    }
    // Counter values run from -2^22 to 2^22 - 1 and wrap.
    static int64_t wrap(int64_t v) { return ((v + (1 << 22)) & 0x7FFFFF) - (1 << 22); }

    int64_t start = -1;
    int64_t lastPosition = -1;
    std::optional<Last> lastWhole;
    std::optional<Break> firstBreak, firstTorn;
    std::vector<int64_t> tornAt;
    int64_t frames_ = 0, torn_ = 0, breaks_ = 0, otherBreaks_ = 0, gaps_ = 0, overruns_ = 0;
};

std::string describe(const Break& b)
{
    if (b.channel < 0)
        return "ring position " + std::to_string(b.position) +
               ": the pulled block does not follow on (expected position " + std::to_string(b.expected) + ")";
    return "ring position " + std::to_string(b.position) + ", channel " + std::to_string(b.channel) + ": expected " +
           std::to_string(b.expected) + ", got " + std::to_string(b.got);
}

// A break that the server made: it lost cycles (a client of its own was not run for them)
// within this many seconds of the break.
constexpr double kServerWindow = 0.25;

bool nearAny(double t, const std::vector<double>& events)
{
    for (double e : events)
        if (std::fabs(t - e) <= kServerWindow)
            return true;
    return false;
}

TEST(EngineContinuity, EveryCapturedFrameFollowsTheOneBefore)
{
    e2e::SessionOptions o;
    o.serial = "C0C0";
    o.simArguments = {"--counter"};
    o.beamformers = {"Omnidirectional"};
    o.seconds = 60.0;
    o.captureTonesHz = {};
    o.synchronous = true;

    // Made before the device registry, so that the server outlives the registry's streams.
    static std::unique_ptr<e2e::Session> keep;
    keep = std::make_unique<e2e::Session>(o);

    CounterCheck check;
    ASSERT_TRUE(keep->run([](const e2e::Block&) {},
                          [&](const float* frames, int64_t first, int count) { check.add(frames, first, count); }))
        << keep->error();
    const auto& st = keep->stats();
    std::printf("%lld frames checked (%.1f s), %lld breaks, %lld torn frames; server: %d late cycles, %lld cycles "
                "lost; host overruns %lld (host loop %s)\n",
                static_cast<long long>(check.frames()), double(check.frames()) / 96000.0,
                static_cast<long long>(check.breaks()), static_cast<long long>(check.tornFrames()), st.serverXruns,
                static_cast<long long>(st.missedCycles), static_cast<long long>(check.hostOverruns()),
                st.hostRealtime ? "real-time" : "not real-time");
    if (const auto& b = check.broken())
        std::printf("first break at %s\n", describe(*b).c_str());
    if (const auto& t = check.firstTornFrame())
        std::printf("first torn frame at %s\n", describe(*t).c_str());
    EXPECT_GE(check.frames(), int64_t(0.9 * 59.0 * 96000.0));
    EXPECT_EQ(check.otherBreaks(), 0) << "breaks that are not whole server cycles, or pulls that go back";
    // Whole-cycle breaks and torn frames are the server's only where it lost cycles; each
    // other one is a lost, repeated or misplaced frame on the engine's road.
    long serverBreaks = 0, serverTorn = 0;
    for (int64_t p : check.cycleBreaks)
    {
        if (nearAny(check.seconds(p), st.missedCycleTimes))
            ++serverBreaks;
        else
            ADD_FAILURE() << "a break of whole cycles at ring position " << p << " (" << check.seconds(p)
                          << " s) without a cycle the server lost";
    }
    for (int64_t p : check.tornRuns)
    {
        if (nearAny(check.seconds(p), st.missedCycleTimes))
            ++serverTorn;
        else
            ADD_FAILURE() << "torn frames from ring position " << p << " (" << check.seconds(p)
                          << " s) without a cycle the server lost";
    }
    std::printf("breaks where the server lost cycles: %ld, runs of torn frames there: %ld\n", serverBreaks, serverTorn);
}

} // namespace
