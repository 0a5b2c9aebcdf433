#pragma once

// Six-point polynomial interpolation weights, their use on complex tables, and a dot product.
// Stateless and allocation-free; any thread.

#include <complex>

namespace dorvik
{

// The six weights for a fraction in [0, 1]: the interpolated point lies at tap 2 + fraction.
void fracDelayCoefficients(float fraction, float* w);

// count complex frames of table (frames rows of channels), each at one fractional position.
void fracDelay(int frames, const std::complex<float>* table, int count, const float* positions,
               std::complex<float>* out, int channels);

float dotProduct(int n, const float* a, const float* b);

} // namespace dorvik
