// Beam design on a fine frequency grid at the design rate.
//
// Per bin: the rigid-sphere diffuse Gram matrix G (exact, from the modal series), the
// target pattern as body-frame spherical-harmonic coefficients up to order 7, shaped per
// order by a Tikhonov factor |b_n|^2 / (|b_n|^2 + mu^2) (b_n the normalised mode strength,
// mu from the order's gain cap), and the least-squares weights w = (G + lambda I)^-1 r
// that minimise the pattern error over the whole sphere (spatial aliasing included).
// From 14 kHz the fit is magnitude-only (phase taken from the previous bin's beam, then
// refined by a few alternating projections against the exact grid pattern) and the
// diffuse-field power is matched to the target's. Weights get the common delay of
// tap 99; beams with an integrator are divided by the integrator section, so the taps
// hold a compact filter; the integrator is put back on the 199-point grid at the end.
#include "tools/filtergen/Generator.h"

#include <Eigen/Dense>
#include <unsupported/Eigen/FFT>

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace dorvik::filtergen
{

using namespace dorvik::array;
namespace
{

constexpr int kCoeffs = (kOrder + 1) * (kOrder + 1);
constexpr int kGrid = 1200;

struct Geometry
{
    Eigen::MatrixXd cosines; // 84 x 84 capsule cosines
    Eigen::MatrixXd Yc;      // 84 x 64 SH at capsules
    std::vector<Vec3> grid;  // body frame
    Eigen::MatrixXd Yg;      // Q x 64
    Eigen::MatrixXd pinv;    // 64 x Q
    Geometry()
    {
        const auto& u = capsuleDirections();
        cosines.resize(kCapsules, kCapsules);
        Yc.resize(kCapsules, kCoeffs);
        for (int i = 0; i < kCapsules; ++i)
        {
            for (int j = 0; j < kCapsules; ++j)
                cosines(i, j) = std::clamp(u[i][0] * u[j][0] + u[i][1] * u[j][1] + u[i][2] * u[j][2], -1.0, 1.0);
            auto y = realSphericalHarmonics(kOrder, u[i]);
            for (int c = 0; c < kCoeffs; ++c)
                Yc(i, c) = y[c];
        }
        grid = fibonacciGrid(kGrid);
        Yg.resize(kGrid, kCoeffs);
        for (int q = 0; q < kGrid; ++q)
        {
            auto y = realSphericalHarmonics(kOrder, grid[q]);
            for (int c = 0; c < kCoeffs; ++c)
                Yg(q, c) = y[c];
        }
        pinv = (Yg.transpose() * Yg).ldlt().solve(Yg.transpose());
    }
};

const Geometry& geometry()
{
    static const Geometry g;
    return g;
}

// Real matrix times complex vector without a complex copy of the matrix.
Eigen::VectorXcd mul(const Eigen::MatrixXd& M, const Eigen::VectorXcd& v)
{
    Eigen::VectorXd re = M * v.real(), im = M * v.imag();
    Eigen::VectorXcd out(re.size());
    for (Eigen::Index i = 0; i < re.size(); ++i)
        out(i) = cplx(re(i), im(i));
    return out;
}

Eigen::VectorXcd mulT(const Eigen::MatrixXd& M, const Eigen::VectorXcd& v)
{
    Eigen::VectorXd re = M.transpose() * v.real(), im = M.transpose() * v.imag();
    Eigen::VectorXcd out(re.size());
    for (Eigen::Index i = 0; i < re.size(); ++i)
        out(i) = cplx(re(i), im(i));
    return out;
}

int orderOf(int acn)
{
    return static_cast<int>(std::floor(std::sqrt(static_cast<double>(acn))));
}

std::vector<cplx> modalSeries(double ka)
{
    const int N = seriesOrder(ka);
    std::vector<cplx> B(N + 1);
    for (int n = 0; n <= N; ++n)
        B[n] = modalCoefficient(n, ka);
    return B;
}

Eigen::MatrixXd gramFrom(const std::vector<cplx>& B)
{
    const auto& g = geometry();
    Eigen::MatrixXd G(kCapsules, kCapsules);
    const int N = static_cast<int>(B.size()) - 1;
    std::vector<double> w(N + 1), p(N + 1);
    for (int n = 0; n <= N; ++n)
        w[n] = std::norm(B[n]) * 4.0 * M_PI / (2.0 * n + 1.0);
    for (int i = 0; i < kCapsules; ++i)
        for (int j = i; j < kCapsules; ++j)
        {
            const double x = g.cosines(i, j);
            double p0 = 1, p1 = x, s = w[0];
            if (N >= 1)
                s += w[1] * x;
            for (int n = 1; n < N; ++n)
            {
                const double p2 = ((2.0 * n + 1.0) * x * p1 - n * p0) / (n + 1.0);
                s += w[n + 1] * p2;
                p0 = p1;
                p1 = p2;
            }
            G(i, j) = G(j, i) = s;
        }
    return G;
}

double binFrequency(int k)
{
    return k == 0 ? 1.0 : kDesignRate * k / kDesignFft;
}

// Per-bin quantities shared by all sets and orientations.
struct BinData
{
    std::vector<cplx> B;
    Eigen::MatrixXd G;
    double scale;
    Eigen::LLT<Eigen::MatrixXd> llt;
};

const std::vector<BinData>& binData()
{
    static const std::vector<BinData> bins = [] {
        std::vector<BinData> v(kDesignFft / 2 + 1);
        for (int k = 0; k <= kDesignFft / 2; ++k)
        {
            const double ka = 2.0 * M_PI * binFrequency(k) * kRadius / kDesignSpeed;
            v[k].B = modalSeries(ka);
            v[k].G = gramFrom(v[k].B);
            v[k].scale = v[k].G.trace() / kCapsules;
            v[k].llt.compute(v[k].G + 1e-6 * v[k].scale * Eigen::MatrixXd::Identity(kCapsules, kCapsules));
        }
        return v;
    }();
    return bins;
}

} // namespace

std::vector<Vec3> fibonacciGrid(int n)
{
    std::vector<Vec3> p(n);
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < n; ++i)
    {
        const double z = 1.0 - (2.0 * i + 1.0) / n, r = std::sqrt(1.0 - z * z);
        p[i] = {r * std::cos(golden * i), r * std::sin(golden * i), z};
    }
    return p;
}

std::vector<double> diffuseGram(double f, double c)
{
    const double ka = 2.0 * M_PI * f * kRadius / c;
    Eigen::MatrixXd G = gramFrom(modalSeries(ka));
    std::vector<double> out(kCapsules * kCapsules);
    for (int i = 0; i < kCapsules; ++i)
        for (int j = 0; j < kCapsules; ++j)
            out[i * kCapsules + j] = G(i, j);
    return out;
}

cplx integratorResponse(double f, double rate)
{
    const double a = std::exp(-2.0 * M_PI * kIntegratorHz / rate);
    const double gain = 2.0 / (1.0 + a);
    const cplx z = std::polar(1.0, 2.0 * M_PI * f / rate);
    return gain * (z - a) / (z - 1.0);
}

void applyDcRule(std::vector<double>& taps)
{
    static const std::vector<double> cosines = [] {
        std::vector<double> c(4 * kTaps);
        for (int k = 0; k < 4; ++k)
            for (int t = 0; t < kTaps; ++t)
                c[k * kTaps + t] = std::cos(2.0 * M_PI * k * t / kTaps);
        return c;
    }();
    assert(taps.size() == static_cast<size_t>(kTaps));
    double re[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k)
        for (int t = 0; t < kTaps; ++t)
            re[k] += taps[t] * cosines[k * kTaps + t];
    const double want = -(re[1] + re[2] + re[3]);
    const double add = (want - re[0]) / kTaps;
    for (auto& v : taps)
        v += add;
}

bool hasIntegrator(const float* taps, int capsules, int len, double* ratio)
{
    const int q = len / 4, h = len / 2;
    double E = 0, R = 0;
    for (int c = 0; c < capsules; ++c)
    {
        double r = 0;
        for (int m = 0; m < h; ++m)
        {
            const double v = taps[c * len + (h + q + m) % len];
            r += (static_cast<double>(m) / h - 0.5) * v;
            E += v * v;
        }
        R += r * r;
    }
    if (ratio)
        *ratio = R > 0 ? E / R : INFINITY;
    return E < R;
}

namespace
{

// The DFT's phases of a len-point grid, indexed by (k t) mod len: exp(-j 2 pi i / len) for the
// forward transform, cos and sin of 2 pi i / len for the inverse.
struct DftPhases
{
    std::vector<cplx> forward;
    std::vector<double> cosines, sines;
    explicit DftPhases(int len) : forward(len), cosines(len), sines(len)
    {
        for (long i = 0; i < len; ++i)
        {
            forward[i] = std::polar(1.0, -2.0 * M_PI * i / len);
            const double ph = 2.0 * M_PI * i / len;
            cosines[i] = std::cos(ph);
            sines[i] = std::sin(ph);
        }
    }
};

} // namespace

void removeIntegrator(float* taps, int len, double rate)
{
    static const DftPhases filterLength(kTaps);
    const DftPhases other = len == kTaps ? DftPhases(0) : DftPhases(len);
    const DftPhases& phases = len == kTaps ? filterLength : other;
    std::vector<cplx> X(len / 2 + 1);
    for (int k = 0; k <= len / 2; ++k)
    {
        cplx s(0, 0);
        for (int t = 0, i = 0; t < len; ++t)
        {
            s += static_cast<double>(taps[t]) * phases.forward[i];
            if ((i += k) >= len)
                i -= len;
        }
        X[k] = k == 0 ? s : s / integratorResponse(rate * k / len, rate);
    }
    X[0] = cplx(-(X[1].real() + X[2].real() + X[3].real()), 0);
    for (int t = 0; t < len; ++t)
    {
        double s = X[0].real();
        for (int k = 1, i = t; k <= len / 2; ++k)
        {
            s += 2.0 * (X[k].real() * phases.cosines[i] - X[k].imag() * phases.sines[i]);
            if ((i += t) >= len)
                i -= len;
        }
        taps[t] = static_cast<float>(s / len);
    }
}

namespace
{

// Magnitude of the order onset: a zero-phase Butterworth-like high-pass of the squared
// magnitude (f/fc)^2p / (1 + (f/fc)^2p), placed so that it is within 0.05 dB of 1 at f0.
double orderOnset(double f, double f0, int p)
{
    if (f0 <= 0)
        return 1.0;
    const double x0 = std::pow(1.0 / (std::pow(10.0, 0.005) - 1.0), 0.5 / p);
    const double x = std::pow(f * x0 / f0, 2 * p);
    return x / (1.0 + x);
}

// Body-frame SH coefficients of a world-frame pattern at frequency f.
Eigen::VectorXcd targetCoefficients(const Beam& b, const Mat3& R, double f)
{
    const auto& g = geometry();
    Eigen::VectorXcd v(kGrid);
    for (int q = 0; q < kGrid; ++q)
        v(q) = b.pattern(rotateTransposed(R, g.grid[q]), f);
    Eigen::VectorXcd t = mul(g.pinv, v);
    for (int c = (b.maxOrder + 1) * (b.maxOrder + 1); c < kCoeffs; ++c)
        t(c) = 0;
    return t;
}

Eigen::VectorXcd mixTargets(const std::vector<Eigen::VectorXcd>& parts, const std::vector<double>& w)
{
    Eigen::VectorXcd t = Eigen::VectorXcd::Zero(kCoeffs);
    for (size_t i = 0; i < parts.size(); ++i)
        t += w[i] * parts[i];
    return t;
}

cplx evalCoefficients(const Eigen::VectorXcd& t, const Vec3& body)
{
    auto y = realSphericalHarmonics(kOrder, body);
    cplx s(0, 0);
    for (int c = 0; c < kCoeffs; ++c)
        s += t(c) * y[c];
    return s;
}

// Taps from weights on the design grid: inverse transform, window to 199 taps about 99.
std::vector<double> tapsFromBins(const std::vector<cplx>& bins)
{
    Eigen::FFT<double> fft;
    std::vector<cplx> full(kDesignFft);
    for (int k = 0; k <= kDesignFft / 2; ++k)
        full[k] = bins[k];
    full[0] = cplx(full[0].real(), 0);
    full[kDesignFft / 2] = cplx(full[kDesignFft / 2].real(), 0);
    for (int k = kDesignFft / 2 + 1; k < kDesignFft; ++k)
        full[k] = std::conj(bins[kDesignFft - k]);
    std::vector<cplx> time;
    fft.inv(time, full);
    std::vector<double> taps(kTaps);
    const int flat = 64, edge = kCentre + 1 - flat;
    for (int t = 0; t < kTaps; ++t)
    {
        const int d = std::abs(t - kCentre);
        const double w = d <= flat ? 1.0 : 0.5 + 0.5 * std::cos(M_PI * (d - flat) / edge);
        taps[t] = time[t].real() * w;
    }
    return taps;
}

// exp(-j 2 pi k t / 199) for k = 0..99, t = 0..198.
const std::vector<cplx>& twiddles()
{
    static const std::vector<cplx> tw = [] {
        std::vector<cplx> v((kTaps / 2 + 1) * kTaps);
        for (int k = 0; k <= kTaps / 2; ++k)
            for (int t = 0; t < kTaps; ++t)
                v[k * kTaps + t] = std::polar(1.0, -2.0 * M_PI * ((k * t) % kTaps) / kTaps);
        return v;
    }();
    return tw;
}

// Puts the integrator section back onto compact taps on the 199-point grid; bin 0 is
// chosen so that the wrap-around stretch of the result has no mean.
std::vector<double> withIntegrator(const std::vector<double>& c)
{
    const int n = kTaps;
    std::vector<cplx> X(n / 2 + 1);
    const auto& tw = twiddles();
    for (int k = 1; k <= n / 2; ++k)
    {
        cplx s(0, 0);
        for (int t = 0; t < n; ++t)
            s += c[t] * tw[k * n + t];
        X[k] = s * integratorResponse(kDesignRate * k / n, kDesignRate);
    }
    std::vector<double> s(n);
    for (int t = 0; t < n; ++t)
    {
        double v = 0;
        for (int k = 1; k <= n / 2; ++k)
            v += 2.0 * (X[k] * std::conj(tw[k * n + t])).real();
        s[t] = v / n;
    }
    const int q = n / 4, h = n / 2;
    double mean = 0;
    for (int m = 0; m < h; ++m)
        mean += s[(h + q + m) % n];
    mean /= h;
    for (auto& v : s)
        v -= mean;
    return s;
}

// Energy of every tap of one beam's filters (summed over the capsules): weights delayed by
// shift taps, windowed to 199 taps, bin-0 rule applied (compact), and for beams with the
// integrator section also as stored (section put back on the 199-point grid).
struct TapEnergies
{
    std::vector<double> compact, stored;
};
TapEnergies tapEnergy(const std::vector<std::vector<cplx>>& beam, double shift, bool integrator)
{
    std::vector<cplx> delay(beam[0].size()), bins(beam[0].size());
    for (size_t k = 0; k < delay.size(); ++k)
        delay[k] = std::polar(1.0, -2.0 * M_PI * binFrequency(static_cast<int>(k)) * shift / kDesignRate);
    TapEnergies e{std::vector<double>(kTaps, 0.0), std::vector<double>(kTaps, 0.0)};
    for (const auto& w : beam)
    {
        for (size_t k = 0; k < bins.size(); ++k)
            bins[k] = w[k] * delay[k];
        auto taps = tapsFromBins(bins);
        applyDcRule(taps);
        const auto stored = integrator ? withIntegrator(taps) : taps;
        for (int t = 0; t < kTaps; ++t)
        {
            e.compact[t] += taps[t] * taps[t];
            e.stored[t] += stored[t] * stored[t];
        }
    }
    return e;
}

double circularCentroid(const std::vector<double>& e)
{
    double sc = 0, ss = 0;
    for (int t = 0; t < kTaps; ++t)
    {
        sc += e[t] * std::cos(2 * M_PI * t / kTaps);
        ss += e[t] * std::sin(2 * M_PI * t / kTaps);
    }
    const double c = std::atan2(ss, sc) / (2 * M_PI) * kTaps;
    return c < 0 ? c + kTaps : c;
}

// Extra common delay (taps, within +/- 1.5) beyond base after which every beam's energy
// peaks at the same tap, both in the compact filters (the engine's low-cut path) and as
// stored (LF 0), with every beam's energy centroids within 1.95 taps of tap 99; chosen for the largest
// margin of each peak over its beam's next-highest tap. 0 when that holds already or no
// shift achieves it. The peaks of beams of different orders differ
// by the fine structure of their inverted modal responses, not by their delay.
double peakAlignment(const std::vector<std::vector<std::vector<cplx>>>& W, const std::vector<bool>& integrator,
                     double base)
{
    auto peakMargin = [](const std::vector<double>& v, int& peak) {
        peak = static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
        double next = 0;
        for (int t = 0; t < kTaps; ++t)
            if (t != peak)
                next = std::max(next, v[t]);
        return next > 0 ? v[peak] / next : INFINITY;
    };
    auto score = [&](double shift, bool& agree) {
        agree = false;
        std::vector<TapEnergies> e;
        int common = -1, peak = 0;
        double margin = INFINITY;
        // Compact filters first (cheap); the stored form only for shifts where those agree.
        for (size_t b = 0; b < W.size(); ++b)
        {
            e.push_back(tapEnergy(W[b], base + shift, false));
            margin = std::min(margin, peakMargin(e.back().compact, peak));
            if (common >= 0 && peak != common)
                return 0.0;
            common = peak;
            if (std::abs(circularCentroid(e.back().compact) - kCentre) > 1.95)
                return 0.0;
        }
        common = -1;
        for (size_t b = 0; b < W.size(); ++b)
        {
            const auto& stored = integrator[b] ? tapEnergy(W[b], base + shift, true).stored : e[b].compact;
            margin = std::min(margin, peakMargin(stored, peak));
            if (common >= 0 && peak != common)
                return 0.0;
            common = peak;
            if (std::abs(circularCentroid(stored) - kCentre) > 1.95)
                return 0.0;
        }
        agree = true;
        return margin;
    };
    bool agree = false;
    score(0.0, agree);
    if (agree)
        return 0.0;
    double best = 0, bestMargin = 0;
    for (int i = 0; i <= 15; ++i)
        for (double shift : {0.1 * i, -0.1 * i})
        {
            const double m = score(shift, agree);
            if (agree && m > bestMargin * 1.001)
            {
                bestMargin = m;
                best = shift;
            }
        }
    return best;
}

// Orders 0 and 1 of the fit, over the frontal horizontal half-plane, of the order-2 part
// that order shaping took away (t - ts), added to ts; higher orders are left out (refitted
// into orders 0 and 1 they would spoil the pattern behind). The fit is relative to the
// target (its error is one of phase and level), with the target's level floored 12 dB below
// its peak so that its nulls do not dominate. The plane leaves the vertical dipole open: a
// small ridge keeps it at zero.
void compensateOnPlane(Eigen::VectorXcd& ts, const Eigen::VectorXcd& t, const Eigen::MatrixXd& Yh)
{
    constexpr int nc = 4;
    Eigen::VectorXcd removed = Eigen::VectorXcd::Zero(kCoeffs);
    removed.segment(4, 5) = (t - ts).segment(4, 5);
    const Eigen::VectorXcd lost = mul(Yh, removed), target = mul(Yh, t);
    const double floor = 0.25 * target.cwiseAbs().maxCoeff();
    Eigen::VectorXd wt(Yh.rows());
    for (Eigen::Index q = 0; q < wt.size(); ++q)
        wt(q) = 1.0 / std::pow(std::max(std::abs(target(q)), floor), 2);
    const Eigen::MatrixXd A = Yh.leftCols(nc);
    Eigen::MatrixXd N = A.transpose() * wt.asDiagonal() * A;
    N += 1e-9 * N.trace() * Eigen::MatrixXd::Identity(nc, nc);
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(N);
    const Eigen::VectorXcd rhs = mulT(A, wt.cast<cplx>().cwiseProduct(lost));
    const Eigen::VectorXd re = ldlt.solve(rhs.real()), im = ldlt.solve(rhs.imag());
    for (int c = 0; c < nc; ++c)
        ts(c) += cplx(re(c), im(c));
}

// Spherical harmonics at the world directions of the frontal horizontal half-plane (azimuth
// -90 to 90 degrees in 5 degree steps), in the body frame.
Eigen::MatrixXd horizontalHarmonics(const Mat3& R)
{
    constexpr int n = 37;
    Eigen::MatrixXd Y(n, kCoeffs);
    for (int i = 0; i < n; ++i)
    {
        const auto y = realSphericalHarmonics(kOrder, rotate(R, directionFromAngles(-90.0 + 5.0 * i, 0)));
        for (int c = 0; c < kCoeffs; ++c)
            Y(i, c) = y[c];
    }
    return Y;
}

// Exact capsule responses (all modal orders that matter) at the design grid directions,
// body frame: Q x 84 at bin k, single precision. Made once per bin and kept (they do not
// depend on the orientation).
const Eigen::MatrixXcf& gridResponses(int k)
{
    static const Eigen::MatrixXd cosines = [] {
        const auto& g = geometry();
        const auto& u = capsuleDirections();
        Eigen::MatrixXd c(kGrid, kCapsules);
        for (int q = 0; q < kGrid; ++q)
            for (int m = 0; m < kCapsules; ++m)
                c(q, m) =
                    std::clamp(g.grid[q][0] * u[m][0] + g.grid[q][1] * u[m][1] + g.grid[q][2] * u[m][2], -1.0, 1.0);
        return c;
    }();
    static std::vector<Eigen::MatrixXcf> cache(kDesignFft / 2 + 1);
    static std::vector<std::once_flag> made(kDesignFft / 2 + 1);
    std::call_once(made[k], [k] {
        const auto& B = binData()[k].B;
        const double ka = 2.0 * M_PI * binFrequency(k) * kRadius / kDesignSpeed;
        const int N = std::min(static_cast<int>(B.size()) - 1, static_cast<int>(ka) + 10);
        Eigen::MatrixXcf P(kGrid, kCapsules);
        for (int m = 0; m < kCapsules; ++m)
            for (int q = 0; q < kGrid; ++q)
            {
                const double x = cosines(q, m);
                double p0 = 1, p1 = x;
                cplx s = B[0] + B[1] * x;
                for (int n = 1; n < N; ++n)
                {
                    const double p2 = ((2.0 * n + 1.0) * x * p1 - n * p0) / (n + 1.0);
                    s += B[n + 1] * p2;
                    p0 = p1;
                    p1 = p2;
                }
                P(q, m) = std::complex<float>(s);
            }
        cache[k] = std::move(P);
    });
    return cache[k];
}

// Magnitude-only refinement (alternating projections): the pattern the weights w really
// give on the grid (P w, aliasing included) lends its phase to the wanted magnitudes amp,
// and the least-squares fit of that pattern gives the next weights. Returns the last
// pattern's coefficients in ts.
Eigen::VectorXcd refineMagnitudeOnly(Eigen::VectorXcd w, const Eigen::VectorXd& amp, const Eigen::MatrixXcf& P,
                                     const BinData& bd, int passes, Eigen::VectorXcd& ts)
{
    Eigen::VectorXcd tv(kGrid);
    for (int it = 0; it < passes; ++it)
    {
        const Eigen::VectorXcd y = (P * w.cast<std::complex<float>>()).cast<cplx>();
        for (int q = 0; q < kGrid; ++q)
            tv(q) = std::abs(y(q)) > 0 ? amp(q) * y(q) / std::abs(y(q)) : cplx(amp(q), 0);
        // Least-squares fit of the whole grid pattern (quadrature of conj(p_m) times it).
        const Eigen::VectorXcd r = (4.0 * M_PI / kGrid) * (P.adjoint() * tv.cast<std::complex<float>>()).cast<cplx>();
        w = bd.llt.solve(r.real()).cast<cplx>() + cplx(0, 1) * bd.llt.solve(r.imag()).cast<cplx>();
    }
    if (passes > 0)
        ts = mul(geometry().pinv, tv);
    return w;
}

} // namespace

DesignedSet designSet(const FilterSet& set, Orientation o, const std::string& sofaPath)
{
    const auto& g = geometry();
    const Mat3 R = orientationRotation(o);
    const int nb = static_cast<int>(set.beams.size());
    const int bins = kDesignFft / 2 + 1;
    // weights[b][m][k]
    std::vector<std::vector<std::vector<cplx>>> W(nb,
                                                  std::vector<std::vector<cplx>>(kCapsules, std::vector<cplx>(bins)));

    std::vector<Eigen::VectorXcd> fixedTargets(nb);
    std::vector<std::vector<Eigen::VectorXcd>> partTargets(nb);
    for (int b = 0; b < nb; ++b)
        if (set.beams[b].method == Method::leastSquares && !set.beams[b].mixParts.empty())
            for (const auto& part : set.beams[b].mixParts)
            {
                Beam p = set.beams[b];
                p.pattern = part;
                partTargets[b].push_back(targetCoefficients(p, R, 0.0));
            }
        else if (set.beams[b].method == Method::leastSquares && !set.beams[b].frequencyDependent)
            fixedTargets[b] = targetCoefficients(set.beams[b], R, 0.0);

    std::vector<Eigen::VectorXcd> prevW(nb);
    Eigen::MatrixXd Yh;
    for (const auto& b : set.beams)
        if (b.horizontalCompensation && Yh.size() == 0)
            Yh = horizontalHarmonics(R);

    bool binaural = false;
    for (const auto& b : set.beams)
        binaural |= b.method == Method::binaural;
    std::vector<std::vector<std::vector<cplx>>> hrtfWeights;
    if (binaural)
        hrtfWeights = designBinaural(set.beams, o, sofaPath);

    for (int k = 0; k < bins; ++k)
    {
        const double f = binFrequency(k);
        const BinData& bd = binData()[k];
        const auto& B = bd.B;
        const Eigen::MatrixXd& G = bd.G;
        const double scale = bd.scale;
        const auto& llt = bd.llt;

        for (int bi = 0; bi < nb; ++bi)
        {
            const Beam& b = set.beams[bi];
            Eigen::VectorXcd w(kCapsules);
            const Vec3 lookBody = rotate(R, b.look);
            if (b.method == Method::binaural)
            {
                for (int m = 0; m < kCapsules; ++m)
                    w(m) = hrtfWeights[bi][m][k];
            }
            else if (b.method == Method::maxWhiteNoiseGain)
            {
                auto p = capsuleResponses(lookBody, f);
                double n2 = 0;
                for (auto& v : p)
                    n2 += std::norm(v);
                for (int m = 0; m < kCapsules; ++m)
                    w(m) = std::conj(p[m]) / n2;
            }
            else
            {
                Eigen::VectorXcd t = b.method != Method::leastSquares ? Eigen::VectorXcd::Zero(kCoeffs) :
                                     !partTargets[bi].empty()         ? mixTargets(partTargets[bi], b.mixWeights(f)) :
                                     b.frequencyDependent             ? targetCoefficients(b, R, f) :
                                                                        fixedTargets[bi];
                // Order shaping.
                Eigen::VectorXcd ts = t;
                for (int c = 0; c < kCoeffs; ++c)
                {
                    const int n = orderOf(c);
                    if (n == 0 || (n == 1 && b.integrator))
                        continue;
                    const double bn = std::abs(B[n]) / (2.0 * n + 1.0);
                    const double mu = 0.5 / std::pow(10.0, b.orderCapDb / 20.0);
                    ts(c) *= bn * bn / (bn * bn + mu * mu) * orderOnset(f, b.orderFromHz[n], b.orderOnsetPoles[n]);
                }
                if (b.horizontalCompensation)
                    compensateOnPlane(ts, t, Yh);
                if (b.normaliseOnAxis)
                {
                    const cplx want = evalCoefficients(t, lookBody), got = evalCoefficients(ts, lookBody);
                    if (std::abs(got) > 1e-9)
                        ts *= want / got;
                }
                const bool mag = f >= b.magnitudeOnlyAbove && prevW[bi].size() == kCapsules;
                Eigen::VectorXd amp;
                if (mag)
                {
                    // Previous bin's beam, orders up to 7, on the grid.
                    const auto& Bp = binData()[k - 1].B;
                    Eigen::VectorXcd yc = mulT(g.Yc, prevW[bi]);
                    for (int c = 0; c < kCoeffs; ++c)
                    {
                        const int n = orderOf(c);
                        yc(c) *= Bp[n] * (4.0 * M_PI / (2.0 * n + 1.0));
                    }
                    Eigen::VectorXcd yPrev = mul(g.Yg, yc);
                    Eigen::VectorXcd tv = mul(g.Yg, ts);
                    const cplx undelay(1, 0);
                    for (int q = 0; q < kGrid; ++q)
                    {
                        const cplx y = yPrev(q) * undelay;
                        tv(q) = std::abs(y) > 0 ? std::abs(tv(q)) * y / std::abs(y) : std::abs(tv(q));
                    }
                    amp = tv.cwiseAbs();
                    ts = mul(g.pinv, tv);
                }
                Eigen::VectorXcd coefs(kCoeffs);
                for (int c = 0; c < kCoeffs; ++c)
                {
                    const int n = orderOf(c);
                    coefs(c) = std::conj(B[n]) * (4.0 * M_PI / (2.0 * n + 1.0)) * ts(c);
                }
                Eigen::VectorXcd r = mul(g.Yc, coefs);
                if (b.method == Method::leastSquares)
                {
                    w = llt.solve(r.real()).cast<cplx>() + cplx(0, 1) * llt.solve(r.imag()).cast<cplx>();
                    if (mag && b.magnitudePasses > 0)
                        w = refineMagnitudeOnly(w, amp, gridResponses(k), bd, b.magnitudePasses, ts);
                    if (mag)
                    {
                        const double want = ts.squaredNorm();
                        const double got = w.real().dot(G * w.real()) + w.imag().dot(G * w.imag());
                        if (got > 0)
                            w *= std::sqrt(want / got);
                    }
                }
                else
                { // maxDirectivity
                    auto p = capsuleResponses(lookBody, f);
                    Eigen::VectorXcd pc(kCapsules);
                    for (int m = 0; m < kCapsules; ++m)
                        pc(m) = std::conj(p[m]);
                    auto solveMu = [&](double mu) {
                        Eigen::LLT<Eigen::MatrixXd> l(G + mu * scale * Eigen::MatrixXd::Identity(kCapsules, kCapsules));
                        Eigen::VectorXcd x =
                            l.solve(pc.real()).cast<cplx>() + cplx(0, 1) * l.solve(pc.imag()).cast<cplx>();
                        cplx y(0, 0);
                        for (int m = 0; m < kCapsules; ++m)
                            y += p[m] * x(m);
                        return Eigen::VectorXcd(x / y);
                    };
                    const double floor = std::pow(10.0, b.minWngDb / 10.0);
                    double lo = -10, hi = 3; // log10 mu
                    Eigen::VectorXcd best = solveMu(std::pow(10.0, lo));
                    if (1.0 / best.squaredNorm() < floor)
                    {
                        for (int it = 0; it < 40; ++it)
                        {
                            const double mid = 0.5 * (lo + hi);
                            Eigen::VectorXcd x = solveMu(std::pow(10.0, mid));
                            if (1.0 / x.squaredNorm() < floor)
                                lo = mid;
                            else
                            {
                                hi = mid;
                                best = x;
                            }
                        }
                    }
                    w = best;
                    // First-order hypercardioid at low frequencies (carries the integrator),
                    // handed over on a raised cosine in log frequency.
                    const double f0 = b.firstOrderBelowHz, f1 = b.maxDirectivityAboveHz;
                    if (f < f1)
                    {
                        Eigen::VectorXcd rl = Eigen::VectorXcd::Zero(kCapsules);
                        auto yl = realSphericalHarmonics(1, lookBody);
                        for (int c = 0; c < 4; ++c)
                        {
                            const int n = orderOf(c);
                            const double an = n == 0 ? 0.25 : 0.75;
                            const cplx tc = an * 4.0 * M_PI / (2.0 * n + 1.0) * yl[c];
                            const cplx coef = std::conj(B[n]) * (4.0 * M_PI / (2.0 * n + 1.0)) * tc;
                            for (int m = 0; m < kCapsules; ++m)
                                rl(m) += coef * g.Yc(m, c);
                        }
                        Eigen::VectorXcd wl =
                            llt.solve(rl.real()).cast<cplx>() + cplx(0, 1) * llt.solve(rl.imag()).cast<cplx>();
                        const double a =
                            f <= f0 ? 0.0 : 0.5 - 0.5 * std::cos(M_PI * std::log(f / f0) / std::log(f1 / f0));
                        w = (1.0 - a) * wl + a * w;
                    }
                }
            }
            prevW[bi] = w;
            const cplx delay = std::polar(1.0, -2.0 * M_PI * f * kCentre / kDesignRate);
            const cplx integ = b.integrator ? integratorResponse(f, kDesignRate) : cplx(1, 0);
            for (int m = 0; m < kCapsules; ++m)
                W[bi][m][k] = w(m) * delay / integ;
        }
    }

    // Common delay: move the set's energy centroid onto tap 99 (the inverse of the sphere's
    // modal responses adds about a / c of delay); where a beam's centroid, compact or as stored
    // with the integrator section, then lies 1.95 taps or more away, centre the range of them.
    {
        double sc = 0, ss = 0;
        for (int bi = 0; bi < nb; ++bi)
            for (int m = 0; m < kCapsules; ++m)
            {
                const auto taps = tapsFromBins(W[bi][m]);
                for (int t = 0; t < kTaps; ++t)
                {
                    sc += taps[t] * taps[t] * std::cos(2 * M_PI * t / kTaps);
                    ss += taps[t] * taps[t] * std::sin(2 * M_PI * t / kTaps);
                }
            }
        const double centroid = std::atan2(ss, sc) / (2 * M_PI) * kTaps;
        double shift = kCentre - (centroid < 0 ? centroid + kTaps : centroid);
        std::vector<bool> integrator(nb);
        double lo = INFINITY, hi = -INFINITY;
        for (int bi = 0; bi < nb; ++bi)
        {
            integrator[bi] = set.beams[bi].integrator;
            const auto e = tapEnergy(W[bi], shift, integrator[bi]);
            for (const auto* v : {&e.compact, &e.stored})
            {
                lo = std::min(lo, circularCentroid(*v));
                hi = std::max(hi, circularCentroid(*v));
            }
        }
        if (lo < kCentre - 1.95 || hi > kCentre + 1.95)
            shift += kCentre - 0.5 * (lo + hi);
        const double aligned = shift + peakAlignment(W, integrator, shift);
        for (int k = 0; k < bins; ++k)
        {
            const cplx e = std::polar(1.0, -2.0 * M_PI * binFrequency(k) * aligned / kDesignRate);
            for (int bi = 0; bi < nb; ++bi)
                for (int m = 0; m < kCapsules; ++m)
                    W[bi][m][k] *= e;
        }
    }

    DesignedSet out;
    out.name = set.name;
    out.orientation = o;
    out.beams = set.beams;
    out.taps.assign(static_cast<size_t>(nb) * kCapsules * kTaps, 0.0f);
    for (int bi = 0; bi < nb; ++bi)
        for (int m = 0; m < kCapsules; ++m)
        {
            auto taps = tapsFromBins(W[bi][m]);
            applyDcRule(taps);
            float* dst = &out.taps[(static_cast<size_t>(bi) * kCapsules + m) * kTaps];
            for (int t = 0; t < kTaps; ++t)
                dst[t] = static_cast<float>(taps[t]);
        }
    // Beams designed with the integrator section keep it only when the engine's test then
    // recognises it with margin; the others are designed again without it.
    FilterSet again = set;
    bool redesign = false;
    for (int bi = 0; bi < nb; ++bi)
    {
        if (!set.beams[bi].integrator)
            continue;
        float* beam = &out.taps[static_cast<size_t>(bi) * kCapsules * kTaps];
        for (int m = 0; m < kCapsules; ++m)
        {
            std::vector<double> c(beam + m * kTaps, beam + (m + 1) * kTaps);
            auto s = withIntegrator(c);
            for (int t = 0; t < kTaps; ++t)
                beam[m * kTaps + t] = static_cast<float>(s[t]);
        }
        double ratio = 0;
        hasIntegrator(beam, kCapsules, kTaps, &ratio);
        if (ratio >= 0.7)
        {
            again.beams[bi].integrator = false;
            redesign = true;
        }
    }
    if (redesign)
        return designSet(again, o, sofaPath);
    return out;
}

std::string fileName(const std::string& set, Orientation o)
{
    return set + (o == Orientation::vertical ? "-2-vertical.wav" : "-2-side-address.wav");
}

std::string wavBytes(const DesignedSet& d)
{
    const int nb = static_cast<int>(d.beams.size());
    const uint32_t channels = static_cast<uint32_t>(nb * kCapsules);
    const uint32_t dataBytes = channels * kTaps * 4;
    std::string s;
    s.reserve(58 + dataBytes);
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](uint32_t v) {
        for (int i = 0; i < 2; ++i)
            s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    s += "RIFF";
    u32(58 + dataBytes - 16);
    s += "WAVEfmt ";
    u32(18);
    u16(3);
    u16(channels);
    u32(40202);
    u32(160808);
    u16(channels * 4);
    u16(32);
    u16(0);
    s += "fact";
    u32(4);
    u32(kTaps);
    s += "data";
    u32(dataBytes);
    for (int t = 0; t < kTaps; ++t)
        for (int bi = 0; bi < nb; ++bi)
            for (int m = 0; m < kCapsules; ++m)
            {
                const float v = d.taps[(static_cast<size_t>(bi) * kCapsules + m) * kTaps + t];
                uint32_t u;
                std::memcpy(&u, &v, 4);
                u32(u);
            }
    return s;
}

} // namespace dorvik::filtergen
