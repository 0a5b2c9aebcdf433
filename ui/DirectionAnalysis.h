#pragma once
// Explains one frequency bin of a first-order Ambisonics signal as at most two plane waves.
// Input c[0] is W, c[1..3] the first-order components in the order the signal carries them
// (a plane wave s from unit direction d gives s * (1, d)). Directions come out in that order.
#include <complex>

struct PlaneWaveDecomposition
{
    // Two plane waves: returns 2, directions dA then dB (dirs[0..2], dirs[3..5]) and
    // values |sA|, |sB|, Re(sA conj(sB)). Otherwise falls back to dominantDirection and returns 1.
    static int decomposePlaneWaves(const std::complex<float> c[4], float dirs[6], float values[3]);

    // The major axis of the ellipse the first-order components trace over the phase, turned
    // towards the source by W; (1, 0, 0) with amplitude 0 when there is none.
    static void dominantDirection(const std::complex<float> c[4], float dir[3], float& amplitude);
};
