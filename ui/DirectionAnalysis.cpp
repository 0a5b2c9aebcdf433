/*
 * Finds the directions and strengths of one or two plane waves in four complex coefficients, where
 * a wave of amplitude s from unit direction d adds s * (1, d). decomposePlaneWaves tries to split
 * the input into two waves and returns 2; where the split is ill-conditioned it hands the same
 * input to dominantDirection and returns 1. The functions keep no state between calls.
 */
#include "ui/DirectionAnalysis.h"

#include <cmath>

namespace
{

float dot4(const float* a, const float* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

float norm4(const float* a)
{
    float s = dot4(a, a);
    // The tiny term is far below the 1e-5 limits of the callers, so a zero vector still counts as
    // too short.
    return static_cast<float>(std::sqrt(static_cast<double>(s) + 1e-20));
}

} // namespace

// Takes the major axis of the ellipse that the vector part c[1..3] traces over one phase cycle.
// Its half length becomes the amplitude, and the phase of c[0] decides which end is meant.
void PlaneWaveDecomposition::dominantDirection(const std::complex<float> c[4], float dir[3], float& amplitude)
{
    const float P[3] = {c[1].real(), c[2].real(), c[3].real()};
    const float Q[3] = {c[1].imag(), c[2].imag(), c[3].imag()};
    const float g = P[0] * Q[0] + P[1] * Q[1] + P[2] * Q[2];
    const float h = (P[0] * P[0] + P[1] * P[1] + P[2] * P[2]) - (Q[0] * Q[0] + Q[1] * Q[1] + Q[2] * Q[2]);
    const double m = std::sqrt(4.0 * double(g) * double(g) + double(h) * double(h));
    auto none = [&] {
        dir[0] = 1.0f;
        dir[1] = dir[2] = 0.0f;
        amplitude = 0.0f;
    };
    // No axis stands out when the vector part is zero or traces a circle; the result is then the x
    // axis with amplitude 0.
    if (m < 1e-12)
        return none();

    const float t = static_cast<float>(double(h) / m);
    // Half-angle formulas: t is the cosine of twice the phase. The clamps stop rounding from
    // putting a negative number under the root.
    const float sinSq = std::max(0.0f, static_cast<float>((1.0 - double(t)) / 2.0));
    const float cosSq = std::max(0.0f, static_cast<float>((1.0 + double(t)) / 2.0));
    const float Sa = static_cast<float>(std::sqrt(double(sinSq)));
    const float Ci = static_cast<float>(std::sqrt(double(cosSq)));
    float Cb = 1.0f - sinSq < 0.0f ? 0.0f : static_cast<float>(std::sqrt(1.0 - double(sinSq)));
    float Sj = 1.0f - cosSq < 0.0f ? 0.0f : static_cast<float>(std::sqrt(1.0 - double(cosSq)));
    // The sign of sin(2 phase) is the sign of P.Q alone; h = 0 must not hide it.
    if (g > 0.0f)
        Cb = -Cb;
    if (g < 0.0f)
        Sj = -Sj;

    float z0[2] = {Sj, -Ci};
    float z1[2] = {-Cb, Sa};
    float L = Sa * Sj - Ci * Cb;
    if (std::fabs(L) < 1e-5f)
        L = 1.0f;

    const float w[2] = {c[0].real(), c[0].imag()};
    // The two flips make c[0] and the vector part agree in sign along each axis. For c = (1, 0, 1,
    // 0), z1 is (-1, 0) and L is -1, nothing is flipped, and the result is +y with amplitude 1.
    if ((w[0] * z0[0] + w[1] * z0[1]) * L < 0.0f)
    {
        z1[0] = -z1[0];
        z1[1] = -z1[1];
        L = -L;
    }
    if ((w[0] * z1[0] + w[1] * z1[1]) * L < 0.0f)
    {
        z0[0] = -z0[0];
        z0[1] = -z0[1];
        L = -L;
    }

    float axis[2][3];
    float lenSq[2];
    const float* z[2] = {z0, z1};
    for (int k = 0; k < 2; ++k)
    {
        for (int i = 0; i < 3; ++i)
            axis[k][i] = (P[i] * z[k][0] + Q[i] * z[k][1]) / L;
        lenSq[k] = axis[k][0] * axis[k][0] + axis[k][1] * axis[k][1] + axis[k][2] * axis[k][2];
    }
    const int k = lenSq[0] > lenSq[1] ? 0 : 1;
    amplitude = static_cast<float>(std::sqrt(double(lenSq[k])));
    if (amplitude < 1e-5f)
        return none();
    for (int i = 0; i < 3; ++i)
        dir[i] = axis[k][i] / amplitude;
}

// Real and imaginary parts span a plane in four dimensions, and the waves are the two lines where
// it meets the cone x0^2 = x1^2 + x2^2 + x3^2. After a return of 1, only dirs[0..2] and values[0]
// hold a result.
int PlaneWaveDecomposition::decomposePlaneWaves(const std::complex<float> c[4], float dirs[6], float values[3])
{
    auto fallback = [&] {
        dominantDirection(c, dirs, values[0]);
        return 1;
    };
    const float re[4] = {c[0].real(), c[1].real(), c[2].real(), c[3].real()};
    const float im[4] = {c[0].imag(), c[1].imag(), c[2].imag(), c[3].imag()};

    const float f = norm4(re);
    if (f < 1e-5f)
        return fallback();
    float r[4], qp[4], q[4];
    for (int i = 0; i < 4; ++i)
        r[i] = re[i] / f;
    const float o = dot4(r, im);
    for (int i = 0; i < 4; ++i)
        qp[i] = im[i] - o * r[i];
    const float A = norm4(qp);
    // Waves in phase or in antiphase make the two parts parallel, so there is no plane to cut.
    if (A < 1e-5f)
        return fallback();
    for (int i = 0; i < 4; ++i)
        q[i] = qp[i] / A;
    const float p = dot4(q, im);

    const float a = r[0], l = q[0];
    const float D = a * a + l * l;
    // r and q are orthonormal, and the plane meets the cone in two lines only if D exceeds one
    // half.
    if (2.0f * D - 1.0f < 1e-5f)
        return fallback();
    const float E = static_cast<float>(std::sqrt(double(2.0f * D - 1.0f) + 1e-20));
    const float G = a + l * E, H = l - a * E, F = a - l * E, I = l + a * E;
    float nA[4], nB[4];
    for (int i = 0; i < 4; ++i)
    {
        nA[i] = G * r[i] + H * q[i];
        nB[i] = F * r[i] + I * q[i];
    }
    if (std::fabs(nA[0]) < 1e-5f || std::fabs(nB[0]) < 1e-5f)
        return fallback();
    const float K = I * G - H * F;
    if (K * K < 1e-12f)
        return fallback();

    // Solves for both complex amplitudes, scaled to a first component of 1. With waves 1 from +x
    // and i from +y, D is 2/3, nA points to +x, nB to +y, and the values are 1, 1 and 0.
    const std::complex<float> sA(nA[0] * ((I * f) / K), nA[0] * ((I * o - F * p) / K));
    const std::complex<float> sB(nB[0] * ((-H * f) / K), nB[0] * ((-H * o + G * p) / K));
    values[0] = std::abs(sA);
    values[1] = std::abs(sB);
    // The in-phase part of the product: zero for waves a quarter cycle apart.
    values[2] = sA.real() * sB.real() + sA.imag() * sB.imag();

    float lenA = 0.0f, lenB = 0.0f;
    for (int i = 0; i < 3; ++i)
    {
        dirs[i] = nA[i + 1] / nA[0];
        dirs[3 + i] = nB[i + 1] / nB[0];
        lenA += dirs[i] * dirs[i];
        lenB += dirs[3 + i] * dirs[3 + i];
    }
    // Points on the cone already give unit directions, so this catches numerical breakdown and
    // nothing is normalised.
    if (lenA < 0.5f || lenB < 0.5f)
        return fallback();
    return 2;
}
