/*
 * Turns jittery block arrival times into a smooth clock for each stream and compares those clocks.
 * A block passes through update and tryUpdate into warmUp for the first l indices, which averages
 * offset and jitter, and after that into track, which filters interval, level and variance.
 * Results go into a ring of four states, and current moves to the new one at the end. A restart
 * clears synced, so delay gives NaN until both streams have warmed up again and tracked a block.
 */
#include "engine/StreamSync.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace dorvik
{

StreamTrack::StreamTrack(double period_, int l_, double jitterScale_, double minBandwidth_, int startIndex_)
    : periodS(period_),
      jitterScale(jitterScale_),
      minBandwidth(minBandwidth_),
      l(std::max(3, l_))
{
    reset(startIndex_);
}

void StreamTrack::passThrough(IirCascade& f)
{
    f.sections.clear();
    IirSection s;
    s.set({1.0}, {1.0}, 1);
    f.sections.push_back(s);
}

double StreamTrack::stepFilter(IirCascade& f, double x)
{
    for (auto& s : f.sections)
        s.step(&x);
    return x;
}

void StreamTrack::design(IirCascade& f, double wc)
{
    f.build(ZpkFilter::butterworth(wc, 3, false).toSections());
}

void StreamTrack::reset(int64_t index)
{
    startIndex = index;
    bandwidth = 0;
    baseVariance = 0;
    mean = 0;
    outliers = 0;
    synced.store(false);
    passThrough(intervalFilter);
    passThrough(levelFilter);
    passThrough(varianceFilter);
    states.fill(State{});
}

void StreamTrack::update(double time, int64_t index)
{
    for (int attempt = 0; attempt < maxAttempts; ++attempt)
        if (tryUpdate(time, index))
            return;
}

bool StreamTrack::tryUpdate(double time, int64_t index)
{
    const int last = current.load();
    const int next = (last + 1) % 4;
    // Blocks since the start of the warm-up; an index before the start counts as tracking.
    const uint64_t n = uint64_t(index - startIndex);
    const bool done = n < uint64_t(l) ? warmUp(time, index, n, last, next) : track(time, index, n, last, next);
    if (!done)
        return false;
    State& written = states[size_t(next)];
    written.time = time;
    written.nominal = double(index + 1) * periodS;
    // Moved last, so that a reader loading current finds this state filled in. While tracking, the
    // older state of the pair in lastStates is rewritten only by the third update after it.
    current.exchange(next);
    return true;
}

bool StreamTrack::warmUp(double time, int64_t index, uint64_t n, int last, int next)
{
    if (n == 0)
        firstTime = time;
    mean += time - double(index + 1) * periodS;
    // The first block has no predecessor: reset zeroed the states, so its whole clock time would
    // enter the sum.
    if (n > 0)
        baseVariance += std::pow(time - states[size_t(last)].time - periodS, 2);
    if (n == uint64_t(l) - 1)
        return checkWarmUp(time, index, last, next);
    return true;
}

bool StreamTrack::checkWarmUp(double time, int64_t index, int last, int next)
{
    mean = mean / double(l);
    State& written = states[size_t(next)];
    written.rate = 1;
    written.level = mean;
    // An interval's deviation is the difference of two arrival jitters, so half its mean square
    // estimates the variance of one arrival.
    baseVariance = baseVariance / double(l - 1) * 0.5;
    written.variance = baseVariance;
    written.offset = time - mean;
    // track takes the slope between the last two levels; equal levels make it zero for the first
    // tracked block.
    states[size_t(last)].level = mean;
    // l blocks give l - 1 intervals; a mean interval off the nominal period by more than a
    // tenth restarts the warm-up.
    if (std::fabs((time - firstTime) / double(l - 1) - periodS) > 0.1 * periodS)
    {
        // With l = 5 and a period of 0.01, arrivals spanning 0.045 average 0.01125, which is 12.5
        // % off, so this block becomes number 0 of a new warm-up on the next attempt.
        reset(index);
        return false;
    }
    return true;
}

bool StreamTrack::track(double time, int64_t index, uint64_t n, int last, int next)
{
    synced.store(true);
    const State& u = states[size_t(last)];
    const State& before = states[size_t((last + 3) % 4)];
    // The same expression as streamTime(time), less the nominal time of this block.
    const double error = time - u.offset - (before.level + (time - u.time) * (u.level - before.level) / periodS) +
                         u.nominal - double(index + 1) * periodS;
    // l errors in a row beyond seven times the tracked deviation restart the warm-up.
    if (error * error > 49.0 * u.variance)
        ++outliers;
    else
        outliers = 0;
    if (outliers == l)
    {
        std::printf("Q");
        std::fflush(stdout);
        reset(index);
        return false;
    }
    adaptBandwidth(std::cbrt(periodS * u.variance / std::pow(jitterScale / 6.5, 2)), n == uint64_t(l));

    State& written = states[size_t(next)];
    // Each filter runs on the deviation from a warm-up or nominal value, which is added back, so a
    // cleared filter starts at that value instead of climbing from zero.
    const double interval = stepFilter(intervalFilter, time - u.time - periodS) + periodS;
    written.offset = interval + u.offset;
    written.rate = interval / periodS;
    written.level = stepFilter(levelFilter, time - written.offset - mean) + mean;
    const double variance =
        stepFilter(varianceFilter, std::pow(time - u.time - periodS, 2) * 0.5 - baseVariance) + baseVariance;
    // A low-pass can undershoot below zero, and delay takes the square root of the sum of two
    // variances.
    written.variance = std::max(variance, 0.0);
    return true;
}

void StreamTrack::adaptBandwidth(double jitterBandwidth, bool firstTracked)
{
    const double target = std::max(minBandwidth, jitterBandwidth);
    if (target == 0.0)
    {
        passThrough(intervalFilter);
        passThrough(levelFilter);
        passThrough(varianceFilter);
    }
    else if (target != bandwidth)
    {
        // More jitter means lower cutoffs: above the minimum, eight times the variance doubles the
        // target and halves all three. The level cutoff stays eight times the other two.
        const double blocks = 2.0 / target;
        design(intervalFilter, blocks * periodS * M_PI * 0.125);
        design(varianceFilter, blocks * periodS * M_PI * 0.125);
        design(levelFilter, blocks * periodS * M_PI);
        bandwidth = target;
        if (firstTracked)
            for (IirCascade* c : {&intervalFilter, &levelFilter, &varianceFilter})
                for (auto& s : c->sections)
                    s.clear();
    }
}

StreamTrack::State StreamTrack::currentState() const
{
    return states[size_t(current.load())];
}

int StreamTrack::lastStates(State& cur, State& previous) const
{
    const int f = current.load();
    const int p = (f + 3) % 4;
    cur = states[size_t(f)];
    previous = states[size_t(p)];
    return p;
}

double StreamTrack::streamTime(double t) const
{
    State u, p;
    lastStates(u, p);
    return t - u.offset - ((t - u.time) * (u.level - p.level) / periodS + p.level) + u.nominal;
}

StreamClockSync::StreamClockSync(int streams, double period, int l, double jitterScale, double minBandwidth,
                                 double constant_, double k_)
    : constant(constant_),
      k(k_)
{
    // Held by pointer because a track contains atomics and cannot be moved when the vector grows.
    for (int i = 0; i < streams; ++i)
        tracks.push_back(std::make_unique<StreamTrack>(period, l, jitterScale, minBandwidth));
}

void StreamClockSync::update(int stream, int64_t index, double time)
{
    if (stream < 0 || size_t(stream) >= tracks.size())
        return;
    // Times passed in explicitly must share this clock if the two kinds of call are mixed.
    if (std::isnan(time))
        time = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    tracks[size_t(stream)]->update(time, index);
}

bool StreamClockSync::allSynced() const
{
    for (const auto& t : tracks)
        if (!t->isSynced())
            return false;
    return true;
}

double StreamClockSync::delay(int i, int j) const
{
    if (i < 0 || j < 0 || size_t(i) >= tracks.size() || size_t(j) >= tracks.size() || !tracks[size_t(i)]->isSynced() ||
        !tracks[size_t(j)]->isSynced())
        return std::numeric_limits<double>::quiet_NaN();
    const auto si = tracks[size_t(i)]->currentState();
    const auto sj = tracks[size_t(j)]->currentState();
    // Both clocks are read at one instant, the later of the last arrivals. If they give 2.000 for
    // i and 2.003 for j, with variances 9e-8 and 16e-8, k = 3 and constant = 0, the result is
    // 0.003 + 3 * 0.0005 = 0.0045.
    const double c = std::max(si.time, sj.time);
    return tracks[size_t(j)]->streamTime(c) - tracks[size_t(i)]->streamTime(c) +
           k * std::sqrt(si.variance + sj.variance) + constant;
}

} // namespace dorvik
