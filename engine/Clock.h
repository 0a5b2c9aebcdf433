#pragma once

// Host clocks: each host block is mapped to an interval [start, end] of device time.

#include <cstdint>
#include <memory>

#include "engine/dsp/QuantileEstimator.h"

namespace dorvik
{

class ClockState;
class DeviceInput;
class SoundDev;

// Robust tracker of the offset between device time and host time.
class Sync2
{
public:
    Sync2(double pnom, double T, double maxDly, double maxRate, double margin, double p);

    // a: device now, b: ring end, c: host time (seconds). Writes the interval.
    void update(double a, double b, double c, double& start, double& end);
    // The same for a block of the given duration (at most pnom), c taken at its end less pnom:
    // the interval spans the block, and the offset follows at the limited rate per second as
    // with blocks of pnom.
    void update(double a, double b, double c, double duration, double& start, double& end);

    double getOffset() const { return offset; }
    int getOutlierCount() const { return outliers; }

private:
    double lastRingEnd = 0.0;
    double lastHostTime = 0.0;
    int outliers = 0;
    double pnom, maxRate, maxDly, margin;
    double prevOffset;
    double step;
    double offset;
    double T, p;
    QuantileEstimator estimator;
};

class Clock
{
public:
    // A clock of a device input; reads that input's microphone.
    Clock(DeviceInput& input, const ClockState& s);
    // A clock on a microphone alone (no input to inform).
    Clock(std::shared_ptr<SoundDev> dev, const ClockState& s);

    // Once per host block, before the Outputs are rendered.
    void update();
    // The same for a host whose blocks vary in length: this block has frames frames at
    // hostRate (at most pnom seconds); host time advances by them.
    void update(int frames, double hostRate);
    bool isValid() const { return start == start; }
    bool matches(const ClockState& s) const;

    double pnom, T, maxDly, maxRate;
    double p, margin;
    double start, end;

private:
    std::shared_ptr<Sync2> sync;
    DeviceInput* input = nullptr;
    std::shared_ptr<SoundDev> dev;
    void updateAt(double hostTime, double duration);

    int64_t blockCount = 0;
    int64_t hostFrames = 0;
    int64_t lastPosition = 0;
};

} // namespace dorvik
