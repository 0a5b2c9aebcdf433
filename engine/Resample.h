#pragma once

// Reading a frame ring at a fractional position and step: six-point interpolation
// (the weights of engine/dsp/FracDelay.h) or whole frames. The caller owns the reader for
// the call; nothing is allocated.

#include "engine/Rings.h"

namespace dorvik
{

// n interleaved frames read at ring position x_j - 0.5, x_j = max(0, position) + j * step.
void resample(CyclicalBufferReader<float>& reader, float* out, double position, double step, int n, int channels);

// n interleaved frames picked whole at floor(position) + floor(fraction + j * step).
void quickResample(CyclicalBufferReader<float>& reader, float* out, double position, double step, int n, int channels);

} // namespace dorvik
