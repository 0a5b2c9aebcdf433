/*
 * Models how a plane wave reaches capsules on a rigid sphere, and turns that into impulse
 * responses and simulated recordings. capsuleResponses sums a series of spherical modes at one
 * frequency; planeWaveFirs samples it over frequency and transforms it into one filter per
 * capsule; renderPlaneWave convolves a signal with those filters. Directions are unit vectors in
 * the body's frame, with rotation helpers for the two mountings. A separate part evaluates real
 * spherical harmonics and measures how well the capsule layout separates them.
 */
#include "sim/array/ArrayModel.h"

#include <Eigen/Dense>
#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace dorvik::array
{

namespace
{

const std::array<Vec3, kCapsules> kCapsuleTable = {{
#include "sim/array/CapsuleTable.inc"
}};

// Outgoing spherical Hankel functions h_n(x) = j_n(x) - i y_n(x), n = 0..N, by upward
// recurrence (stable: |h_n| grows with n).
void hankel(int N, double x, std::vector<cplx>& h)
{
    // Filled up to h[N + 1], so h[1] exists even for N = 0. x must be above zero, since it
    // divides.
    h.resize(N + 2);
    const cplx e = std::exp(cplx(0, -x));
    h[0] = cplx(0, 1) * e / x;
    h[1] = e * cplx(-1.0 / x, 1.0 / (x * x));
    for (int n = 1; n <= N; ++n)
        h[n + 1] = (2.0 * n + 1.0) / x * h[n] - h[n - 1];
}

void legendre(int N, double x, std::vector<double>& p)
{
    p.resize(N + 1);
    p[0] = 1;
    if (N >= 1)
        p[1] = x;
    // Builds each degree from the two before it: at x = 0.5, p[2] = (3 * 0.5 * 0.5 - 1) / 2 =
    // -0.125.
    for (int n = 1; n < N; ++n)
        p[n + 1] = ((2.0 * n + 1.0) * x * p[n] - n * p[n - 1]) / (n + 1.0);
}

} // namespace

double speedOfSound(double celsius)
{
    // Computed in single precision. 20 degrees give 331.3 * sqrt(1.0732), about 343.2 m/s.
    float t = static_cast<float>(celsius);
    return static_cast<double>(331.3f * std::sqrt(1.0f + t / 273.15f));
}

const std::array<Vec3, kCapsules>& capsuleDirections()
{
    return kCapsuleTable;
}

Mat3 orientationRotation(Orientation o)
{
    // Each matrix permutes the axes, with one sign change here, so its transpose is its inverse
    // and rotateTransposed undoes rotate. Vertical takes (0, 0, 1) to (0, 1, 0).
    if (o == Orientation::vertical)
        return {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}};
    return {{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}};
}

Vec3 rotate(const Mat3& r, const Vec3& v)
{
    Vec3 o{};
    for (int i = 0; i < 3; ++i)
        o[i] = r[i][0] * v[0] + r[i][1] * v[1] + r[i][2] * v[2];
    return o;
}

Vec3 rotateTransposed(const Mat3& r, const Vec3& v)
{
    Vec3 o{};
    for (int i = 0; i < 3; ++i)
        o[i] = r[0][i] * v[0] + r[1][i] * v[1] + r[2][i] * v[2];
    return o;
}

Vec3 directionFromAngles(double azimuthDeg, double elevationDeg)
{
    // Azimuth turns from +x towards +y and elevation rises towards +z; the result has unit length.
    const double az = azimuthDeg * M_PI / 180.0, el = elevationDeg * M_PI / 180.0;
    return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
}

int seriesOrder(double ka)
{
    // Enough modes for the series to settle, growing with ka: ka = 7 gives 7 + 4 * 2 + 12 = 27.
    // The cap of 80 bounds the work.
    return std::min(80, static_cast<int>(ka + 4.0 * std::cbrt(ka + 1.0) + 12.0));
}

cplx modalCoefficient(int n, double ka)
{
    // The limit for ka towards zero: a sphere tiny against the wavelength leaves just the constant
    // mode. The formula below would divide by zero.
    if (ka <= 0)
        return n == 0 ? cplx(1, 0) : cplx(0, 0);
    std::vector<cplx> h;
    hankel(n + 1, ka, h);
    // Derivative of h_n at the surface, from h_0' = -h_1 and h_n' = h_(n-1) - (n + 1) / ka * h_n.
    // It stands in the denominator because the normal velocity vanishes on a rigid surface.
    const cplx dh = n == 0 ? -h[1] : h[n - 1] - (n + 1.0) / ka * h[n];
    cplx jn(1, 0);
    for (int i = 0; i < n % 4; ++i)
        jn *= cplx(0, 1);
    return (2.0 * n + 1.0) * jn * cplx(0, -1) / (ka * ka * dh);
}

std::array<cplx, kCapsules> capsuleResponses(const Vec3& bodyDir, double f, double c)
{
    std::array<cplx, kCapsules> out{};
    const double ka = 2.0 * M_PI * std::abs(f) * kRadius / c;
    if (ka <= 0)
    {
        out.fill(cplx(1, 0));
        return out;
    }
    const int N = seriesOrder(ka);
    // The mode weights are the same for all capsules, so they are computed once; jn steps through
    // the powers of i. It is the formula of modalCoefficient, and the two must stay alike.
    std::vector<cplx> h, B(N + 1);
    hankel(N + 1, ka, h);
    cplx jn(1, 0);
    for (int n = 0; n <= N; ++n)
    {
        const cplx dh = n == 0 ? -h[1] : h[n - 1] - (n + 1.0) / ka * h[n];
        B[n] = (2.0 * n + 1.0) * jn * cplx(0, -1) / (ka * ka * dh);
        jn *= cplx(0, 1);
    }
    std::vector<double> p;
    for (int m = 0; m < kCapsules; ++m)
    {
        const Vec3& u = kCapsuleTable[m];
        // Cosine of the angle between capsule and wave direction. Rounding can push it just past
        // 1, hence the clamp.
        const double x = std::clamp(u[0] * bodyDir[0] + u[1] * bodyDir[1] + u[2] * bodyDir[2], -1.0, 1.0);
        legendre(N, x, p);
        cplx s(0, 0);
        // Summed from the highest order down, so the small terms add up before the large ones and
        // less is lost to rounding.
        for (int n = N; n >= 0; --n)
            s += B[n] * p[n];
        // A negative frequency gets the conjugate, as the spectrum of a real signal requires.
        out[m] = f < 0 ? std::conj(s) : s;
    }
    return out;
}

cplx capsuleResponse(int m, const Vec3& bodyDir, double f, double c)
{
    if (m < 0 || m >= kCapsules)
        throw std::out_of_range("capsule index");
    // Computes the whole array for one value; a loop over capsules should call capsuleResponses
    // once instead.
    return capsuleResponses(bodyDir, f, c)[m];
}

std::vector<float> planeWaveFirs(const Vec3& bodyDir, double sampleRate, int taps, double c)
{
    if (taps < 32)
        throw std::invalid_argument("planeWaveFirs: taps < 32");
    // The grid is four times the filter length, which keeps time wrap-around small. The delay of D
    // = taps / 2 makes room for capsules facing the source, which the wave reaches before the
    // sphere's centre, the time origin.
    const int N = 4 * taps, D = taps / 2;
    Eigen::FFT<double> fft;
    std::vector<std::vector<cplx>> spec(kCapsules, std::vector<cplx>(N / 2 + 1));
    for (int k = 0; k <= N / 2; ++k)
    {
        const double f = sampleRate * k / N;
        auto r = capsuleResponses(bodyDir, f, c);
        const cplx delay = std::polar(1.0, -2.0 * M_PI * k * D / N);
        for (int m = 0; m < kCapsules; ++m)
        {
            cplx v = r[m] * delay;
            // The bin at half the sample rate is its own mirror image, so it must be real for a
            // real impulse response.
            if (k == N / 2)
                v = cplx(v.real(), 0);
            spec[m][k] = v;
        }
    }
    std::vector<float> out(static_cast<size_t>(taps) * kCapsules);
    std::vector<cplx> full(N);
    std::vector<double> t;
    const int edge = taps / 8;
    for (int m = 0; m < kCapsules; ++m)
    {
        for (int k = 0; k <= N / 2; ++k)
            full[k] = spec[m][k];
        for (int k = N / 2 + 1; k < N; ++k)
            full[k] = std::conj(spec[m][N - k]);
        std::vector<cplx> time;
        fft.inv(time, full);
        for (int i = 0; i < taps; ++i)
        {
            // Raised-cosine fades over an eighth at both ends soften the cut to taps samples. With
            // taps = 32, edge is 4 and the weights start 0, 0.146, 0.5.
            double w = 1.0;
            if (i < edge)
                w = 0.5 - 0.5 * std::cos(M_PI * i / edge);
            else if (i >= taps - edge)
                w = 0.5 - 0.5 * std::cos(M_PI * (taps - 1 - i) / edge);
            out[static_cast<size_t>(m) * taps + i] = static_cast<float>(time[i].real() * w);
        }
    }
    return out;
}

std::vector<float> renderPlaneWave(const std::vector<float>& in, const Vec3& bodyDir, double sampleRate, int taps,
                                   double c)
{
    // Runs before the test for empty input, so too few taps throw even then.
    const auto firs = planeWaveFirs(bodyDir, sampleRate, taps, c);
    const size_t n = in.size();
    std::vector<float> out(n * kCapsules, 0.0f);
    if (n == 0)
        return out;
    // Overlap-add in blocks of B samples with transforms of size B + taps.
    const int B = 2048;
    int N = 1;
    // A block's result has B + taps - 1 samples and must fit in N, or its tail would wrap onto its
    // start. taps = 512 needs 2560, so N = 4096.
    while (N < B + taps)
        N <<= 1;
    Eigen::FFT<double> fft;
    std::vector<std::vector<cplx>> H(kCapsules);
    std::vector<double> buf(N);
    for (int m = 0; m < kCapsules; ++m)
    {
        std::fill(buf.begin(), buf.end(), 0.0);
        for (int i = 0; i < taps; ++i)
            buf[i] = firs[static_cast<size_t>(m) * taps + i];
        fft.fwd(H[m], buf);
    }
    std::vector<cplx> X, Y;
    std::vector<double> y;
    for (size_t start = 0; start < n; start += B)
    {
        std::fill(buf.begin(), buf.end(), 0.0);
        const size_t len = std::min<size_t>(B, n - start);
        for (size_t i = 0; i < len; ++i)
            buf[i] = in[start + i];
        fft.fwd(X, buf);
        Y.resize(X.size());
        for (int m = 0; m < kCapsules; ++m)
        {
            for (size_t k = 0; k < X.size(); ++k)
                Y[k] = X[k] * H[m][k];
            fft.inv(y, Y);
            for (int i = 0; i < N; ++i)
            {
                // Samples past the block's own length add to the start of the next block's output.
                // Those past n are dropped, so the output has the input's length and keeps the
                // filters' delay of taps / 2.
                const size_t t = start + i;
                if (t >= n)
                    break;
                out[t * kCapsules + m] += static_cast<float>(y[i]);
            }
        }
    }
    return out;
}

std::vector<double> realSphericalHarmonics(int order, const Vec3& d)
{
    const int nc = (order + 1) * (order + 1);
    std::vector<double> y(nc, 0.0);
    const double ct = std::clamp(d[2], -1.0, 1.0);
    const double st = std::sqrt(std::max(0.0, 1.0 - ct * ct));
    const double phi = std::atan2(d[1], d[0]);
    // Associated Legendre P_n^m(ct) without the Condon-Shortley phase.
    std::vector<double> P((order + 1) * (order + 1), 0.0);
    auto at = [&](int n, int m) -> double& { return P[n * (order + 1) + m]; };
    at(0, 0) = 1.0;
    // The order of the three passes matters: first the diagonal, then the entry just above it in
    // degree, then higher degrees, each from the two below it.
    for (int m = 1; m <= order; ++m)
        at(m, m) = at(m - 1, m - 1) * (2.0 * m - 1.0) * st;
    for (int m = 0; m < order; ++m)
        at(m + 1, m) = (2.0 * m + 1.0) * ct * at(m, m);
    for (int m = 0; m <= order; ++m)
        for (int n = m + 2; n <= order; ++n)
            at(n, m) = ((2.0 * n - 1.0) * ct * at(n - 1, m) - (n + m - 1.0) * at(n - 2, m)) / (n - m);
    for (int n = 0; n <= order; ++n)
        for (int m = -n; m <= n; ++m)
        {
            const int am = std::abs(m);
            double ratio = 1.0; // (n - |m|)! / (n + |m|)!
            // For n = 2 and |m| = 1 it divides by 2 and 3, giving 1!/3! = 1/6 without computing
            // large factorials. For m = 0 the loop is empty.
            for (int k = n - am + 1; k <= n + am; ++k)
                ratio /= k;
            double N = std::sqrt((2.0 * n + 1.0) / (4.0 * M_PI) * ratio);
            double v = N * at(n, am);
            if (m > 0)
                v *= std::sqrt(2.0) * std::cos(m * phi);
            if (m < 0)
                v *= std::sqrt(2.0) * std::sin(am * phi);
            // Degree n fills indices n^2 to n^2 + 2n, with m rising: degree 1 takes 1, 2 and 3.
            y[n * n + n + m] = v;
        }
    return y;
}

double shConditionNumber(int order)
{
    const int nc = (order + 1) * (order + 1);
    Eigen::MatrixXd Y(kCapsules, nc);
    for (int m = 0; m < kCapsules; ++m)
    {
        auto y = realSphericalHarmonics(order, kCapsuleTable[m]);
        for (int i = 0; i < nc; ++i)
            Y(m, i) = y[i];
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(Y);
    const auto& s = svd.singularValues();
    // JacobiSVD sorts the singular values in falling order, so this is largest over smallest. Near
    // 1 the harmonics are well separated; large values mean that small errors in the capsule
    // signals are strongly magnified.
    return s(0) / s(s.size() - 1);
}

} // namespace dorvik::array
