#include "engine/StreamSync.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace dorvik
{

StreamTrack::StreamTrack(double period_, int l_, double jitterScale_, double minBandwidth_, int startIndex_)
    : periodS(period_), jitterScale(jitterScale_), minBandwidth(minBandwidth_), l(std::max(3, l_))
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

void StreamTrack::update(double x, int64_t a)
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int f = current.load();
        const int d = (f + 1) % 4;
        const uint64_t n = uint64_t(a - startIndex);
        const uint64_t L = uint64_t(l);
        if (a == startIndex)
            firstTime = x;
        if (n < L)
            mean += x - double(a + 1) * periodS;
        if (n > 0 && n < L)
            baseVariance += std::pow(x - states[size_t(f)].time - periodS, 2);
        if (n == L - 1)
        {
            mean = mean / double(l);
            State& sd = states[size_t(d)];
            sd.rate = 1;
            sd.level = mean;
            baseVariance = baseVariance / double(l - 1) * 0.5;
            sd.variance = baseVariance;
            sd.offset = x - mean;
            states[size_t(f)].level = mean;
            // l blocks give l - 1 intervals.
            if (std::fabs((x - firstTime) / double(l - 1) - periodS) > 0.1 * periodS)
            {
                reset(a);
                continue;
            }
        }
        if (n >= L)
        {
            synced.store(true);
            const State& u = states[size_t(f)];
            const State& pv = states[size_t((f + 3) % 4)];
            const double e = x - u.offset - (pv.level + (x - u.time) * (u.level - pv.level) / periodS) + u.nominal -
                             double(a + 1) * periodS;
            if (e * e > 49.0 * u.variance)
                ++outliers;
            else
                outliers = 0;
            if (outliers == l)
            {
                std::printf("Q");
                std::fflush(stdout);
                reset(a);
                continue;
            }
            const double F = std::cbrt(periodS * u.variance / std::pow(jitterScale / 6.5, 2));
            const double B = std::max(minBandwidth, F);
            if (B == 0.0)
            {
                passThrough(intervalFilter);
                passThrough(levelFilter);
                passThrough(varianceFilter);
            }
            else if (B != bandwidth)
            {
                const double Lb = 2.0 / B;
                design(intervalFilter, Lb * periodS * M_PI * 0.125);
                design(varianceFilter, Lb * periodS * M_PI * 0.125);
                design(levelFilter, Lb * periodS * M_PI);
                bandwidth = B;
                if (n == L)
                    for (IirCascade* c : {&intervalFilter, &levelFilter, &varianceFilter})
                        for (auto& s : c->sections)
                            s.clear();
            }
            State& sd = states[size_t(d)];
            const State& sf = states[size_t(f)];
            const double v = stepFilter(intervalFilter, x - sf.time - periodS) + periodS;
            sd.offset = v + sf.offset;
            sd.rate = v / periodS;
            const double r = stepFilter(levelFilter, x - sd.offset - mean) + mean;
            sd.level = r;
            const double q =
                stepFilter(varianceFilter, std::pow(x - sf.time - periodS, 2) * 0.5 - baseVariance) + baseVariance;
            sd.variance = std::max(q, 0.0);
        }
        State& sd = states[size_t(d)];
        sd.time = x;
        sd.nominal = double(a + 1) * periodS;
        current.exchange(d);
        return;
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
    : constant(constant_), k(k_)
{
    for (int i = 0; i < streams; ++i)
        tracks.push_back(std::make_unique<StreamTrack>(period, l, jitterScale, minBandwidth));
}

void StreamClockSync::update(int stream, int64_t index, double time)
{
    if (stream < 0 || size_t(stream) >= tracks.size())
        return;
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
    const double c = std::max(si.time, sj.time);
    return tracks[size_t(j)]->streamTime(c) - tracks[size_t(i)]->streamTime(c) + k * std::sqrt(si.variance + sj.variance) +
           constant;
}

} // namespace dorvik
