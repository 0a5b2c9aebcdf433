#pragma once

// Six-point polynomial interpolation of ring frames and complex tables.

#include "engine/Rings.h"

#include <complex>

namespace dorvik
{

// The six weights for a fraction in [0, 1]: the interpolated point lies at tap 2 + fraction.
void fracDelayCoefficients(float fraction, float* w);

// n interleaved frames read at ring position x_j - 0.5, x_j = max(0, position) + j * step.
void resample(CyclicalBufferReader<float>& reader, float* out, double position, double step, int n, int channels);

// n interleaved frames picked whole at floor(position) + floor(fraction + j * step).
void quickResample(CyclicalBufferReader<float>& reader, float* out, double position, double step, int n, int channels);

// count complex frames of table (frames rows of channels), each at one fractional position.
void fracDelay(int frames, const std::complex<float>* table, int count, const float* positions,
               std::complex<float>* out, int channels);

float dotProduct(int n, const float* a, const float* b);

} // namespace dorvik
