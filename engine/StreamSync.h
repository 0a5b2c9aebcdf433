#pragma once

// Clock estimation of several block streams from arrival times, and their mutual delays.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dsp/FilterDesign.h"

namespace dorvik
{

class StreamTrack
{
public:
    struct State
    {
        double rate = 0, offset = 0, time = 0, nominal = 0, variance = 0, level = 0;
    };

    // period: nominal block interval (s); l: window length (at least 3).
    StreamTrack(double period, int l, double jitterScale, double minBandwidth, int startIndex = 0);

    void update(double time, int64_t index);
    void reset(int64_t index);
    bool isSynced() const { return synced.load(); }
    State currentState() const;
    int lastStates(State& current, State& previous) const;
    double streamTime(double t) const;
    double period() const { return periodS; }

private:
    static void passThrough(IirCascade& f);
    static double stepFilter(IirCascade& f, double x);
    void design(IirCascade& f, double wc);

    // Attempts at one block. A restart makes the block the first of a new warm-up, which
    // cannot restart again, so no more than two are ever taken.
    static constexpr int maxAttempts = 3;
    // One attempt at a block; false when the block restarted the warm-up.
    bool tryUpdate(double time, int64_t index);
    // The first l blocks: sums of offsets and squared intervals, checked at the last one.
    bool warmUp(double time, int64_t index, uint64_t n, int last, int next);
    bool checkWarmUp(double time, int64_t index, int last, int next);
    // Every later block: outlier count, bandwidth and the three filter steps.
    bool track(double time, int64_t index, uint64_t n, int last, int next);
    void adaptBandwidth(double jitterBandwidth, bool firstTracked);

    std::array<State, 4> states{};
    std::atomic<int> current{0};
    int outliers = 0;
    double mean = 0;
    double firstTime = 0;
    double baseVariance = 0;
    double periodS;
    double jitterScale;
    double minBandwidth;
    double bandwidth = 0;
    int64_t startIndex = 0;
    std::atomic<bool> synced{false};
    int l;
    IirCascade intervalFilter, levelFilter, varianceFilter;
};

class StreamClockSync
{
public:
    StreamClockSync(int streams, double period, int l, double jitterScale, double minBandwidth, double constant,
                    double k);

    // A NaN time is replaced by the steady clock's current time in seconds.
    void update(int stream, int64_t index, double time);
    bool allSynced() const;
    // How far stream j lags stream i; NaN unless both are synced.
    double delay(int i, int j) const;

private:
    std::vector<std::unique_ptr<StreamTrack>> tracks;
    double constant;
    double k;
};

} // namespace dorvik
