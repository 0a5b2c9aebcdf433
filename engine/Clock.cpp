#include "engine/Clock.h"

#include "engine/EngineState.h"
#include "engine/Inputs.h"
#include "engine/SoundDev.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dorvik
{

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int windowLength(double T, double pnom)
{
    if (!(pnom > 0.0) || !(T > 0.0))
        return 0;
    const double w = std::ceil(T / pnom);
    return w < 1e8 ? int(w) : 100000000;
}
} // namespace

Sync2::Sync2(double pnom_, double T_, double maxDly_, double maxRate_, double margin_, double p_)
    : pnom(pnom_),
      maxRate(maxRate_),
      maxDly(maxDly_),
      margin(margin_),
      prevOffset(kNaN),
      step(pnom_ * maxRate_),
      offset(kNaN),
      T(T_),
      p(p_),
      estimator(windowLength(T_, pnom_), 1e-9)
{}

void Sync2::update(double a, double b, double c, double& start, double& end)
{
    update(a, b, c, pnom, start, end);
}

void Sync2::update(double a, double b, double c, double duration, double& start, double& end)
{
    lastRingEnd = b;
    lastHostTime = c;
    if (T == pnom)
    {
        start = b - duration;
        end = b;
        return;
    }
    // A shorter block moves the offset by its share of the per-block limit.
    const double step = duration == pnom ? this->step : this->step * (duration / pnom);
    const auto fit = estimator.add(a - c);
    const bool lower = p < 0.5;
    const double slope = lower ? fit[0] : fit[1];
    const double intercept = lower ? fit[2] : fit[3];
    const double g = slope == 0.0 ? kNaN : (inverseErf(2.0 * p - 1.0) - intercept) / slope;

    double h = offset;
    if (std::isnan(h))
        h = g;
    else if (g > h + step)
        h = h + step;
    else if (g < h - step)
        h = h - step;
    else if (!std::isnan(g))
        h = g;
    const double hp = h;

    if (g - hp > 60.0 * maxRate)
        ++outliers;
    else
        outliers = 0;

    offset = hp;
    bool reset = false;
    const double d = b - c - hp;
    if (d + margin < 0.0 || outliers > 3 || d > maxDly)
    {
        offset = kNaN;
        if (b - c - g > maxDly || outliers > 4)
            estimator.reset();
        else
            offset = g;
        reset = true;
    }

    if (std::isnan(hp))
    {
        start = end = kNaN;
        prevOffset = kNaN;
        return;
    }
    const double q = std::isnan(prevOffset) ? hp : prevOffset;
    prevOffset = hp;
    // The block reads its own duration: it starts where the previous one ended.
    start = q + c - duration - margin;
    end = hp + c - margin;
    // Unlocked or relocked: the next interval starts afresh, never before its own end.
    if (reset)
        prevOffset = kNaN;
}

Clock::Clock(DeviceInput& in, const ClockState& s) : Clock(in.soundDev, s)
{
    input = &in;
}

Clock::Clock(std::shared_ptr<SoundDev> d, const ClockState& s)
    : pnom(s.pnom),
      T(s.T),
      maxDly(s.maxDly),
      maxRate(s.maxRate),
      p(s.p),
      margin(s.margin),
      start(kNaN),
      end(kNaN),
      sync(std::make_shared<Sync2>(s.pnom, s.T, s.maxDly, s.maxRate, s.margin, s.p)),
      dev(std::move(d))
{}

void Clock::update()
{
    updateAt(double(blockCount) * pnom, pnom);
}

void Clock::update(int frames, double hostRate)
{
    if (!(hostRate > 0.0) || frames <= 0)
    {
        update();
        return;
    }
    // Host time is the block's end less pnom (for blocks of pnom, their start as in update()).
    // A host that computes a period as several blocks back to back ends each of them no later
    // than the period: no offset sample falls below the undivided period's, and the lock holds.
    hostFrames += frames;
    updateAt(double(hostFrames) / hostRate - pnom, std::min(double(frames) / hostRate, pnom));
}

void Clock::updateAt(double hostTime, double duration)
{
    if (dev == nullptr)
        return;
    const int64_t pos = dev->framePosition();
    const int64_t w = dev->ring.getPosition();
    if (input != nullptr)
    {
        input->lastFramePosition.store(pos, std::memory_order_relaxed);
        input->lastRingEnd.store(w, std::memory_order_relaxed);
    }
    if (pos == lastPosition)
    {
        start = end = 0.0;
        ++blockCount;
        return;
    }
    lastPosition = pos;
    const double rate = dev->rate;
    sync->update(double(pos) / rate, double(w) / rate, hostTime, duration, start, end);
    ++blockCount;
}

bool Clock::matches(const ClockState& s) const
{
    return pnom == s.pnom && T == s.T && maxDly == s.maxDly && maxRate == s.maxRate && margin == s.margin && p == s.p;
}

} // namespace dorvik
