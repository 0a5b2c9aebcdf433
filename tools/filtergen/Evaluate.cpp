// Evaluation of designed filter sets against the array model, frequency by frequency on a
// dense grid: directivity and energy figures from a whole-sphere quadrature, nulls and
// off-axis values on whole cones about the beam axis, the loudspeaker, Ambisonic and pair
// figures, the temperature check, and the figures of the taps themselves, for both of the
// engine's paths (low cut: integrator removed and restored at 96 kHz; LF 0: taps as stored).
#include "tools/filtergen/Generator.h"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace dorvik::filtergen
{

using namespace dorvik::array;

namespace
{

constexpr double kOutputRate = 96000.0; // rate of the engine's IIR cascade in the evaluation
// Band in which most figures are taken. The grid runs on to 19600 Hz; above 12 kHz
// frequencyFigures adds just the diffuse-power figure of least-squares beams.
constexpr double kBandLo = 250, kBandHi = 12000;
// Index 0 is the reference: temperatureFigures compares entries 1 and 2 with it, and evaluate
// takes the taps of entry 0 for the figures that are not about temperature. Keep 25 C first.
constexpr double kTemperatures[3] = {25.0, 5.0, 35.0};

// Level of a power ratio, so amplitudes go through std::norm first. The floor turns a zero power
// into -3000 dB instead of minus infinity, which keeps a perfect null finite for the finiteness
// test in reduce.
double db(double x)
{
    return 10.0 * std::log10(std::max(x, 1e-300));
}
double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
std::string orientationName(Orientation o)
{
    return o == Orientation::vertical ? "vertical" : "side-address";
}
const char* pathName(Path p)
{
    return p == Path::lowCut ? "low cut" : "LF 0";
}

// Rate at which the engine reads the taps at temperature T: rateScale * c(T) / (2 pi), in
// single precision as the engine computes it.
double readRate(double celsius)
{
    // Evaluated in double and then rounded to float once. A speed of 346.129 m/s gives back about
    // 40202 Hz, and a speed 1 % lower gives a rate 1 % lower, so f / rate moves with f / c just as
    // ka does in the array model.
    const float rateScale = static_cast<float>(40202.0f * 6.283185307179586 / 346.12921142578125);
    return static_cast<double>(static_cast<float>(rateScale * static_cast<float>(speedOfSound(celsius)) / 6.2831853f));
}

// Capsule pressures for world directions: Q x 84.
Eigen::MatrixXcf fieldMatrix(const std::vector<Vec3>& dirs, const Mat3& R, double f, double c)
{
    const double ka = 2.0 * M_PI * f * kRadius / c;
    // Order at which the series is cut for this ka. The sum below reads B[1] before its loop, so
    // the order has to be at least 1.
    const int N = seriesOrder(ka);
    std::vector<cplx> B(N + 1);
    for (int n = 0; n <= N; ++n)
        B[n] = modalCoefficient(n, ka);
    const auto& u = capsuleDirections();
    Eigen::MatrixXcf P(static_cast<Eigen::Index>(dirs.size()), kCapsules);
    for (size_t q = 0; q < dirs.size(); ++q)
    {
        // The grid is in world coordinates and the capsules are fixed to the array, so each
        // direction is turned into the array's frame before the angle to a capsule is taken.
        const Vec3 b = rotate(R, dirs[q]);
        for (int m = 0; m < kCapsules; ++m)
        {
            // The dot product of two unit vectors can land just outside -1..1 through rounding;
            // the clamp keeps the cosine in the range of the Legendre polynomials.
            const double x = std::clamp(dot(b, u[m]), -1.0, 1.0);
            // Sum of B[n] P_n(x), with the polynomials from the recurrence (n+1) P_(n+1) = (2n+1)
            // x P_n - n P_(n-1). For x = 0.5 and n = 1 this is (3 * 0.5 * 0.5 - 1) / 2 = -0.125,
            // which is P_2. Any factor of a term beyond P_n has to be in B already.
            double p0 = 1, p1 = x;
            cplx s = B[0] + B[1] * x;
            for (int n = 1; n < N; ++n)
            {
                const double p2 = ((2.0 * n + 1.0) * x * p1 - n * p0) / (n + 1.0);
                s += B[n + 1] * p2;
                p0 = p1;
                p1 = p2;
            }
            // Summed in double and stored in single, which halves the memory of the Q x 84 matrix
            // and the work of the product in TapResponses.
            P(static_cast<Eigen::Index>(q), m) = std::complex<float>(s);
        }
    }
    return P;
}

// The taps a path applies, per temperature: stored taps, or for beams that pass the engine's
// integrator test the compact taps after its removal at the read rate.
struct PathTaps
{
    std::vector<float> taps;      // beams x 84 x 199
    std::vector<bool> integrator; // restore the integrator section at the output rate
    double rate = kDesignRate;
};

// Works on a copy, so the set keeps its stored taps and can be asked again for another path or
// temperature. The LF 0 path returns before the integrator test, with all flags false.
PathTaps pathTaps(const DesignedSet& d, Path path, double celsius)
{
    PathTaps p;
    p.taps = d.taps;
    p.rate = readRate(celsius);
    const int nb = static_cast<int>(d.beams.size());
    p.integrator.assign(nb, false);
    if (path == Path::lf0)
        return p;
    for (int k = 0; k < nb; ++k)
    {
        // Taps lie beam by beam, then capsule by capsule, so one beam is a contiguous block of 84
        // x 199 values. The pointer goes into the copy, and the test sees the block before
        // anything is removed from it.
        float* beam = &p.taps[static_cast<size_t>(k) * kCapsules * kTaps];
        if (!hasIntegrator(beam, kCapsules, kTaps))
            continue;
        // The flag and the removal belong together: weightMatrix multiplies the integrator back
        // for flagged beams, so setting one without the other would change the low end of the
        // beam. The removal depends on p.rate, which is why evaluate prepares taps for each
        // temperature separately.
        p.integrator[k] = true;
        for (int m = 0; m < kCapsules; ++m)
            removeIntegrator(beam + m * kTaps, kTaps, p.rate);
    }
    return p;
}

// Capsule weights (84 x beams) at f: DTFT of the taps at the read rate, centre delay
// removed, integrator section restored at the output rate where the path removed it.
Eigen::MatrixXcd weightMatrix(const PathTaps& p, int nb, double f)
{
    // One phasor per tap. Counting time from kCentre makes the phasor of the centre tap 1, so a
    // filter symmetric about that tap gets a real weight with no linear phase.
    Eigen::VectorXcd e(kTaps);
    for (int t = 0; t < kTaps; ++t)
        e(t) = std::polar(1.0, -2.0 * M_PI * f * (t - kCentre) / p.rate);
    // Row-major view of the taps without copying: row k * 84 + m holds the 199 taps of beam k and
    // capsule m. A single matrix-vector product then gives the transform of all filters at once.
    const Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> T(
        p.taps.data(), static_cast<Eigen::Index>(nb) * kCapsules, kTaps);
    const Eigen::VectorXcd all = T.cast<double>() * e;
    Eigen::MatrixXcd W(kCapsules, nb);
    for (int k = 0; k < nb; ++k)
    {
        // Restored at the 96 kHz output rate and not at p.rate, because the removal happened on
        // the taps while the engine's section runs behind them at the output. Beams without the
        // flag are multiplied by 1.
        const cplx integ = p.integrator[k] ? integratorResponse(f, kOutputRate) : cplx(1, 0);
        W.col(k) = all.segment(static_cast<Eigen::Index>(k) * kCapsules, kCapsules) * integ;
    }
    return W;
}

// Capsule pressures at one frequency and orientation, kept per world direction (bit for bit):
// the figures of the sets of one orientation ask for many of the same directions (the layouts'
// rings, look directions), on both paths.
class FieldCache
{
public:
    // One cache holds for one rotation, frequency and speed, as these are not part of the key. It
    // has no lock; evaluate makes one inside each job, so one thread uses it.
    FieldCache(const Mat3& R, double f, double c) : R_(R), f_(f), c_(c) {}
    // The returned reference stays valid while further directions are added, since a std::map does
    // not move its elements on insertion.
    const std::array<cplx, kCapsules>& at(const Vec3& world)
    {
        Key key;
        std::memcpy(key.data(), world.data(), sizeof key);
        auto it = known_.find(key);
        if (it == known_.end())
            it = known_.emplace(key, capsuleResponses(rotate(R_, world), f_, c_)).first;
        return it->second;
    }

private:
    using Key = std::array<uint64_t, 3>;
    // The key is a byte copy of the three coordinates, so both types must have the same size.
    // Comparing bits means that 0.0 and -0.0 count as two directions, which costs a second
    // computation but gives no wrong value.
    static_assert(sizeof(Key) == sizeof(Vec3));
    Mat3 R_;
    double f_, c_;
    std::map<Key, std::array<cplx, kCapsules>> known_;
};

// Answers for a set of beams in two ways: the whole grid is computed once in the constructor in
// single precision, and single directions are computed on request in double from the same weights.
class TapResponses final : public Responses
{
public:
    // cache, when given, holds the pressures at R, f and c.
    TapResponses(const Eigen::MatrixXcf& P, Eigen::MatrixXcd W, const Mat3& R, double f, double c,
                 FieldCache* cache = nullptr)
        : W_(std::move(W)),
          R_(R),
          f_(f),
          c_(c),
          cache_(cache)
    {
        // W has been moved into W_ by now, so the product has to use the member. Row q and column
        // b of the result are the response of beam b in grid direction q.
        const Eigen::MatrixXcf Y = P * W_.cast<std::complex<float>>();
        grid_.assign(Y.data(), Y.data() + Y.size()); // column-major: beam b at b * Q
    }
    // Response of each beam to one world direction: the sum over the capsules of weight times
    // pressure, without conjugating the weights. The pressures come from the cache if there is one
    // and are computed here otherwise.
    std::vector<cplx> at(const Vec3& world) const override
    {
        std::array<cplx, kCapsules> own;
        if (!cache_)
            own = capsuleResponses(rotate(R_, world), f_, c_);
        const auto& p = cache_ ? cache_->at(world) : own;
        std::vector<cplx> y(static_cast<size_t>(W_.cols()), cplx(0, 0));
        for (Eigen::Index b = 0; b < W_.cols(); ++b)
            for (int m = 0; m < kCapsules; ++m)
                y[b] += W_(m, b) * p[m];
        return y;
    }
    const std::vector<std::complex<float>>& onGrid() const override { return grid_; }
    const Eigen::MatrixXcd& weights() const { return W_; }

private:
    Eigen::MatrixXcd W_;
    Mat3 R_;
    double f_, c_;
    // Not owned. The cache must outlive this object and must have been built with the same R, f
    // and c, or at() and onGrid() would describe different fields.
    FieldCache* cache_;
    std::vector<std::complex<float>> grid_;
};

// Presents the design patterns through the same interface as the taps, so the figure functions can
// be run on the targets themselves and show whether a target can meet its own limits.
class TargetResponses final : public Responses
{
public:
    // Fills the grid beam by beam, which gives the same order b * Q + q as TapResponses. The
    // functions that index onGrid() rely on it.
    TargetResponses(const DesignedSet& d, double f, const EvalGrid& g) : d_(d), f_(f)
    {
        for (const auto& b : d.beams)
            for (const auto& u : g.dirs)
                grid_.push_back(std::complex<float>(b.pattern(u, f)));
    }
    std::vector<cplx> at(const Vec3& world) const override
    {
        std::vector<cplx> y;
        for (const auto& b : d_.beams)
            y.push_back(b.pattern(world, f_));
        return y;
    }
    const std::vector<std::complex<float>>& onGrid() const override { return grid_; }

private:
    // A reference, not a copy: the designed set has to live as long as this object, because at()
    // asks its beams for their patterns.
    const DesignedSet& d_;
    double f_;
    std::vector<std::complex<float>> grid_;
};

// Mean of |y|^2 over the sphere. The grid's weights add up to 4 pi, so the division makes the
// result 1 for a beam with unit response everywhere.
double diffusePower(const Responses& r, int b, const EvalGrid& g)
{
    const size_t Q = g.dirs.size();
    const auto& y = r.onGrid();
    double s = 0;
    for (size_t q = 0; q < Q; ++q)
        s += g.weights[q] * std::norm(y[b * Q + q]);
    return s / (4.0 * M_PI);
}

} // namespace

// Finds the n nodes as roots of the Legendre polynomial P_n by Newton's method, with the weights
// that integrate over -1..1. Nodes come out from near +1 downwards. For n = 2 the first start
// value is cos(0.3 pi) = 0.588, which converges to 0.57735 with weight 1.
void gaussLegendre(int n, std::vector<double>& x, std::vector<double>& w)
{
    x.assign(n, 0.0);
    w.assign(n, 0.0);
    for (int i = 0; i < n; ++i)
    {
        double z = std::cos(M_PI * (i + 0.75) / (n + 0.5)), dp = 0;
        for (int it = 0; it < 100; ++it)
        {
            double p0 = 1, p1 = z;
            for (int k = 1; k < n; ++k)
            {
                const double p2 = ((2.0 * k + 1.0) * z * p1 - k * p0) / (k + 1.0);
                p0 = p1;
                p1 = p2;
            }
            // Derivative of P_n from P_n and P_(n-1). The roots lie strictly inside -1..1, so z *
            // z - 1 does not vanish near them.
            dp = n * (z * p1 - p0) / (z * z - 1.0);
            const double dz = p1 / dp;
            z -= dz;
            // Near a root the step may hover at rounding level without getting below this bound;
            // the limit of 100 rounds ends the loop in that case.
            if (std::abs(dz) < 1e-16)
                break;
        }
        x[i] = z;
        w[i] = 2.0 / ((1.0 - z * z) * dp * dp);
    }
}

// Builds the frequency list, sorted and without duplicates, and a product grid on the sphere:
// Gauss-Legendre nodes in z times evenly spaced azimuths. Entries of dirs and weights correspond
// by index.
EvalGrid EvalGrid::make(int perOctave, int polar, int azimuth, int coneSteps)
{
    EvalGrid g;
    g.coneSteps = coneSteps;
    for (int i = 0;; ++i)
    {
        // Steps of 1 / perOctave octave from 250 Hz: with perOctave = 3, index 3 gives 500 Hz. The
        // start value itself becomes the first frequency, on which the 250 Hz figure of OMNI
        // depends.
        const double f = kBandLo * std::pow(2.0, static_cast<double>(i) / perOctave);
        if (f > 19600.0 * (1 + 1e-9))
            break;
        g.freqs.push_back(f);
    }
    // Fixed frequencies added whatever the step. They include the band edge of 12 kHz and the
    // start points of figures, such as 500, 1000, 2000 and 4000 Hz, so a limit that begins there
    // is tested right there.
    for (double f : {315.0,  400.0,  500.0,  630.0,  800.0,  1000.0,  1250.0,  1500.0,  1600.0,  2000.0, 2500.0,
                     3150.0, 4000.0, 5000.0, 6300.0, 8000.0, 10000.0, 12000.0, 14000.0, 16000.0, 19600.0})
        g.freqs.push_back(f);
    std::sort(g.freqs.begin(), g.freqs.end());
    // Octaves of 250 Hz such as 500 or 1000 occur in both lists and may differ in the last bits
    // after pow. The relative tolerance merges them; the list must be sorted first, as unique
    // compares neighbours.
    g.freqs.erase(
        std::unique(g.freqs.begin(), g.freqs.end(), [](double a, double b) { return std::abs(a - b) < 1e-6 * b; }),
        g.freqs.end());
    std::vector<double> x, w;
    gaussLegendre(polar, x, w);
    for (int i = 0; i < polar; ++i)
        for (int j = 0; j < azimuth; ++j)
        {
            // The node x[i] is the z coordinate and r the radius of its ring. Azimuths sit half a
            // step off zero.
            const double az = 2.0 * M_PI * (j + 0.5) / azimuth, r = std::sqrt(1.0 - x[i] * x[i]);
            g.dirs.push_back({r * std::cos(az), r * std::sin(az), x[i]});
            // The Gauss weights add up to 2 and each ring to 2 pi, so all weights together add up
            // to 4 pi, the area of the unit sphere.
            g.weights.push_back(w[i] * 2.0 * M_PI / azimuth);
        }
    return g;
}

// Directions evenly spaced around the cone that makes angleDeg with the axis. The axis must be a
// unit vector; the results then are too. At 0 or 180 degrees the cone collapses and all steps give
// the same direction.
std::vector<Vec3> coneDirections(const Vec3& axis, double angleDeg, int steps)
{
    // Two unit vectors orthogonal to the axis.
    Vec3 t = std::abs(axis[2]) < 0.9 ? Vec3{0, 0, 1} : Vec3{1, 0, 0};
    // Cross product of the axis with a helper vector. The helper is z unless the axis is close to
    // z, then x, so the two are not parallel and lu stays clear of zero. For the axis (1, 0, 0), u
    // is (0, -1, 0) and v is (0, 0, -1).
    Vec3 u{axis[1] * t[2] - axis[2] * t[1], axis[2] * t[0] - axis[0] * t[2], axis[0] * t[1] - axis[1] * t[0]};
    const double lu = std::sqrt(dot(u, u));
    for (auto& v : u)
        v /= lu;
    const Vec3 v{axis[1] * u[2] - axis[2] * u[1], axis[2] * u[0] - axis[0] * u[2], axis[0] * u[1] - axis[1] * u[0]};
    const double a = angleDeg * M_PI / 180.0;
    std::vector<Vec3> out;
    for (int i = 0; i < steps; ++i)
    {
        const double p = 2.0 * M_PI * i / steps;
        Vec3 d;
        for (int k = 0; k < 3; ++k)
            d[k] = std::cos(a) * axis[k] + std::sin(a) * (std::cos(p) * u[k] + std::sin(p) * v[k]);
        out.push_back(d);
    }
    return out;
}

// Capsule weights of beam k alone. The taps of the whole set are prepared and transformed on every
// call, so a loop over many frequencies repeats the integrator removal each time; evaluate keeps
// its PathTaps instead.
std::vector<cplx> beamWeights(const DesignedSet& d, int k, double f, Path path, double celsius)
{
    const Eigen::MatrixXcd W = weightMatrix(pathTaps(d, path, celsius), static_cast<int>(d.beams.size()), f);
    // Eigen stores the matrix by columns, so the 84 weights of one beam are contiguous and can be
    // copied by pointer.
    return std::vector<cplx>(W.col(k).data(), W.col(k).data() + kCapsules);
}

// Responses at 25 C and the design speed of sound. There is no shared cache here, so at() computes
// the capsule pressures anew for each direction.
std::unique_ptr<Responses> tapResponses(const DesignedSet& d, double f, const EvalGrid& g, Path path)
{
    const Mat3 R = orientationRotation(d.orientation);
    return std::make_unique<TapResponses>(fieldMatrix(g.dirs, R, f, kDesignSpeed),
                                          weightMatrix(pathTaps(d, path, 25.0), static_cast<int>(d.beams.size()), f), R,
                                          f, kDesignSpeed);
}

std::unique_ptr<Responses> targetResponses(const DesignedSet& d, double f, const EvalGrid& g)
{
    return std::make_unique<TargetResponses>(d, f, g);
}

// On-axis power over the mean power of the sphere. For a cardioid the mean of ((1 + cos) / 2)^2 is
// 1/3, which gives 10 log10(3) = 4.77 dB, the value singleBeamFigures expects.
double directivityDb(const Responses& r, int b, const Vec3& look, const EvalGrid& g)
{
    return db(std::norm(r.at(look)[b]) / diffusePower(r, b, g));
}

namespace
{

// One value of one figure at one frequency (or of the taps).
struct Sample
{
    // lo and hi are the accepted range, ends included. An infinite end means no limit on that
    // side, and two infinite ends make a figure that is reported without a requirement.
    std::string beam, figure;
    double value, lo, hi;
};

struct Sink
{
    // Refers to a vector owned by the caller. In evaluate each job gets the slot of its own set,
    // path and frequency, so adding needs no lock.
    std::vector<Sample>& out;
    void add(const std::string& beam, const std::string& figure, double value, double lo, double hi)
    {
        out.push_back({beam, figure, value, lo, hi});
    }
};

// Matches the start of the name, so variants with a suffix count as layouts too. A new family of
// loudspeaker layouts has to be added here, or frequencyFigures sends it to pairFigures, which
// adds nothing for a name it does not know.
bool isLayout(const std::string& n)
{
    for (const char* p : {"SURROUND", "ATMOS", "AURO", "IMAX", "HAMASAKI"})
        if (n.rfind(p, 0) == 0)
            return true;
    return false;
}

// Level of a relative to ref in dB. ref must not be zero, since it is the divisor.
double relDb(cplx a, cplx ref)
{
    return db(std::norm(a) / std::norm(ref));
}

// Largest and smallest level of beam b on the cone at angle from look, relative to look.
std::pair<double, double> coneRange(const Responses& r, int b, const Vec3& look, double angle, int steps)
{
    const cplx ref = r.at(look)[b];
    double mx = -INFINITY, mn = INFINITY;
    for (const auto& u : coneDirections(look, angle, steps))
    {
        const double v = relDb(r.at(u)[b], ref);
        mx = std::max(mx, v);
        mn = std::min(mn, v);
    }
    // Smallest first, then largest; the callers unpack the pair in this order or take second as
    // the worst case of a null.
    return {mn, mx};
}

Vec3 negate(const Vec3& v)
{
    return {-v[0], -v[1], -v[2]};
}

// The set's name selects the figures, and a name that is not listed adds none. The limits are
// centred on the ideal patterns: a hypercardioid 0.25 + 0.75 cos has a directivity factor of 4, or
// 6.02 dB, and its null at acos(-1/3) = 109.47 degrees.
void singleBeamFigures(const DesignedSet& d, double f, const EvalGrid& g, const Responses& r, Sink& s)
{
    const std::string& n = d.name;
    const std::string& label = d.beams[0].label;
    const Vec3 look = d.beams[0].look;
    auto di = [&] { return directivityDb(r, 0, look, g); };
    if (n == "CARDIOID")
    {
        s.add(label, "DI (dB)", di(), 4.77 - 0.3, 4.77 + 0.3);
        const auto [mn, mx] = coneRange(r, 0, look, 90, g.coneSteps);
        // The largest deviation on the cone is at one of the two extremes, so checking both is
        // enough. With -6.40 and -5.90 dB the deviations are 0.38 and 0.12, and 0.38 is recorded.
        s.add(label, "90 deg cone, worst |dev from -6.02| (dB)", std::max(std::abs(mn + 6.02), std::abs(mx + 6.02)),
              -INFINITY, 0.5);
        s.add(label, "at 180 deg (dB)", relDb(r.at(negate(look))[0], r.at(look)[0]), -INFINITY, -25);
    }
    else if (n == "HYPERCARDIOID")
    {
        s.add(label, "DI (dB)", di(), 6.02 - 0.3, 6.02 + 0.3);
        s.add(label, "null cone at 109.47 deg, worst (dB)", coneRange(r, 0, look, 109.47, g.coneSteps).second,
              -INFINITY, -25);
    }
    else if (n == "FIG8-0" || n == "FIG8-90")
    {
        s.add(label, "DI (dB)", di(), 4.77 - 0.3, 4.77 + 0.3);
        s.add(label, "null cone at 90 deg, worst (dB)", coneRange(r, 0, look, 90, g.coneSteps).second, -INFINITY, -25);
    }
    else if (n.rfind("VOICE", 0) == 0 && f >= 1000 - 1e-9)
    {
        s.add(label, "DI from 1 kHz (dB)", di(), 7.0 - 0.5, 7.0 + 0.5);
        const auto [mn, mx] = coneRange(r, 0, look, 90, g.coneSteps);
        // -12.04 dB is an amplitude of 0.25 relative to the look direction.
        s.add(label, "90 deg cone from 1 kHz, worst |dev from -12.04| (dB)",
              std::max(std::abs(mn + 12.04), std::abs(mx + 12.04)), -INFINITY, 1.0);
        s.add(label, "at 180 deg from 1 kHz (dB)", relDb(r.at(negate(look))[0], r.at(look)[0]), -INFINITY, -20);
    }
    else if (n == "HIDIR")
    {
        const double v = di();
        // The leading "__" marks a value for internal use: reduce leaves it out of the report, and
        // seriesFigures follows it over the frequencies. Renaming it here means renaming it there.
        s.add(label, "__DI", v, -INFINITY, INFINITY);
        if (f >= 1000 - 1e-9)
            s.add(label, "DI from 1 kHz (dB)", v, 10, INFINITY);
        if (f >= 4000 - 1e-9)
            s.add(label, "DI from 4 kHz (dB)", v, 17, INFINITY);
    }
    else if (n == "OMNI")
    {
        if (f <= 8000 + 1e-9)
        {
            // The set has one beam, so the grid holds just its Q values and q indexes them
            // directly.
            const auto& y = r.onGrid();
            double mn = INFINITY, mx = -INFINITY;
            for (size_t q = 0; q < g.dirs.size(); ++q)
            {
                mn = std::min(mn, db(std::norm(y[q])));
                mx = std::max(mx, db(std::norm(y[q])));
            }
            s.add(label, "spread over the sphere to 8 kHz (dB)", mx - mn, -INFINITY, 1.0);
        }
    }
}

// Figures for the two-channel sets, chosen by name. Other names pass through without adding a
// figure.
void pairFigures(const DesignedSet& d, double f, const Responses& r, Sink& s)
{
    const std::string& n = d.name;
    if (n == "XY")
    {
        const auto y = r.at({1, 0, 0});
        // Absolute level, not relative to the look direction. A cardioid turned 45 degrees away
        // gives 0.5 + 0.5 cos 45 = 0.854, which is -1.375 dB.
        for (int k = 0; k < 2; ++k)
            s.add(d.beams[k].label, "at 0 deg, |dev from -1.37| (dB)", std::abs(db(std::norm(y[k])) + 1.375), -INFINITY,
                  0.5);
    }
    else if (n == "BLUMLEIN")
    {
        // Each channel is compared with itself: channel 1 at +45 against channel 1 at -45, and
        // channel 0 the other way round. A gain difference between the channels therefore does not
        // enter.
        const auto l = r.at(directionFromAngles(45, 0)), rr = r.at(directionFromAngles(-45, 0));
        s.add("pair", "opposite channel at +/-45 (dB)", std::max(relDb(l[1], rr[1]), relDb(rr[0], l[0])), -INFINITY,
              -25);
    }
    else if (n == "ORTF" && f < 1500)
    {
        const auto y = r.at(directionFromAngles(30, 0));
        // The phase of channel 0 against channel 1, divided by the angular frequency, in ms. A
        // spacing of 0.17 m gives 0.17 sin 30 / 346.13 = 0.2456 ms. That phase reaches half a turn
        // near 2036 Hz, where arg would wrap, so the figure stays below 1.5 kHz.
        const double tau = std::arg(y[0] * std::conj(y[1])) / (2 * M_PI * f) * 1000.0;
        s.add("pair", "delay at 30 deg below 1.5 kHz (ms)", tau, 0.2456 - 0.02, 0.2456 + 0.02);
    }
}

// Lowest frequency of a beam's figures: the Ambisonic channels of orders 2 and 3 from 1 and 2 kHz.
double channelFromHz(const DesignedSet& d, size_t k)
{
    if (d.name != "TOA")
        return kBandLo;
    // Channels are numbered so that order n covers n * n to n * n + 2n: index 0 is order 0, 1 to 3
    // order 1, 4 to 8 order 2, and 9 to 15 order 3. The cast rounds down, so index 8 gives 2.
    const int order = static_cast<int>(std::sqrt(double(k)));
    return order <= 1 ? kBandLo : order == 2 ? 1000 : 2000;
}

void ambisonicFigures(const DesignedSet& d, double f, const EvalGrid& g, const Responses& r, Sink& s)
{
    const size_t Q = g.dirs.size();
    const auto& y = r.onGrid();
    // Common phase of the set (its delay relative to tap 99): that of W.
    cplx w0(0, 0);
    // Channel 0 lies first in the grid, so y[q] is W. Integrating it over the sphere averages out
    // its deviations; dividing by the magnitude leaves a pure phase, so gain errors of W stay
    // visible below.
    for (size_t q = 0; q < Q; ++q)
        w0 += g.weights[q] * cplx(y[q]);
    const cplx ref = w0 / std::abs(w0);
    for (size_t k = 0; k < d.beams.size(); ++k)
    {
        if (f < channelFromHz(d, k) - 1e-9)
            continue;
        double mag = 0, ph = 0;
        for (size_t q = 0; q < Q; ++q)
        {
            const cplx t = d.beams[k].pattern(g.dirs[q], f);
            if (std::abs(t) < 0.5)
                continue; // main lobes (SN3D peaks are 0.5 to 1)
            // Response over target with the common phase taken out: 1 is a perfect match, and its
            // level and angle are the two errors. The skip above keeps out small targets, where
            // this division would magnify tiny differences.
            const cplx e = cplx(y[k * Q + q]) / ref / t;
            mag = std::max(mag, std::abs(db(std::norm(e))));
            ph = std::max(ph, std::abs(std::arg(e)) * 180.0 / M_PI);
        }
        s.add(d.beams[k].label, "pattern gain error (dB)", mag, -INFINITY, 0.5);
        s.add(d.beams[k].label, "pattern phase error (deg)", ph, -INFINITY, 5.0);
    }
    double err = 0;
    for (size_t q = 0; q < Q; ++q)
    {
        const cplx w = y[q];
        // Direction estimate from the real parts of conj(W) times X, Y and Z, which are channels
        // 3, 1 and 2. The phase common to the set cancels in these products, so ref is not needed.
        const Vec3 v{(std::conj(w) * cplx(y[3 * Q + q])).real(), (std::conj(w) * cplx(y[1 * Q + q])).real(),
                     (std::conj(w) * cplx(y[2 * Q + q])).real()};
        // Angle between the estimate and the true direction. The clamp keeps acos defined when
        // rounding takes the cosine past 1.
        err = std::max(err, std::acos(std::clamp(dot(v, g.dirs[q]) / std::sqrt(dot(v, v)), -1.0, 1.0)) * 180.0 / M_PI);
    }
    s.add("first order", "direction error (deg)", err, -INFINITY, 3.0);
}

// Three groups of figures from 500 Hz up: separation of the channels, evenness of their summed
// energy over the covered directions, and left/right symmetry. The last two share the directions
// and responses collected in dirs and y.
void layoutFigures(const DesignedSet& d, double f, const Responses& r, Sink& s)
{
    if (f < 500 - 1e-9)
        return;
    const int nb = static_cast<int>(d.beams.size());
    // The facing channel against the loudest other one.
    double worst = -INFINITY;
    for (int k = 0; k < nb; ++k)
    {
        const auto y = r.at(d.beams[k].look);
        for (int j = 0; j < nb; ++j)
            if (j != k)
                worst = std::max(worst, relDb(y[j], y[k]));
    }
    s.add("layout", "loudest other channel vs facing one (dB)", worst, -INFINITY, 0.0);
    // Covered directions: elevations of the layout in 5 degree steps, azimuths in 2.5 degree
    // steps (symmetric about the front, so that every direction has its mirror image).
    double elMin = 0, elMax = 0;
    // Both ends start at 0, so the horizontal ring is covered even when a layout has all its beams
    // above it.
    for (const auto& b : d.beams)
    {
        const double el = std::asin(std::clamp(b.look[2], -1.0, 1.0)) * 180.0 / M_PI;
        elMin = std::min(elMin, el);
        elMax = std::max(elMax, el);
    }
    constexpr int az = 144;
    std::vector<std::vector<cplx>> y;
    std::vector<Vec3> dirs;
    // Rings of 144 azimuths are appended one after the other, so index q splits into ring q / 144
    // and azimuth step q % 144. The mirror lookup below relies on this order.
    for (double el = elMin; el <= elMax + 1e-9; el += 5.0)
        for (int a = 0; a < az; ++a)
        {
            dirs.push_back(directionFromAngles(a * 360.0 / az, el));
            y.push_back(r.at(dirs.back()));
        }
    double mn = INFINITY, mx = -INFINITY, mean = 0;
    std::vector<double> energy;
    for (const auto& v : y)
    {
        double e = 0;
        for (const auto& c : v)
            e += std::norm(c);
        energy.push_back(e);
        // The mean is taken over the energies, not over their levels in dB.
        mean += e / y.size();
        mn = std::min(mn, db(e));
        mx = std::max(mx, db(e));
    }
    double dev = 0;
    for (double e : energy)
        dev = std::max(dev, std::abs(db(e / mean)));
    s.add("layout", "summed energy spread (dB)", mx - mn, -INFINITY, 3.0);
    // Both limits are infinite, so this figure is reported but cannot fall outside a range.
    s.add("layout", "summed energy, largest deviation from its mean (dB)", dev, -INFINITY, INFINITY);
    // Left/right mirror: beam k at u against its mirror beam at u mirrored.
    double mirror = 0;
    for (int k = 0; k < nb; ++k)
    {
        const Vec3 lk = d.beams[k].look;
        int m = -1;
        for (int j = 0; j < nb; ++j)
        {
            const Vec3 lj = d.beams[j].look;
            // The mirror beam has the same x and z and the opposite y. A beam in the median plane
            // finds itself, which tests its own symmetry; a beam without a partner is left out.
            if (std::abs(lj[0] - lk[0]) < 1e-9 && std::abs(lj[1] + lk[1]) < 1e-9 && std::abs(lj[2] - lk[2]) < 1e-9)
                m = j;
        }
        if (m < 0)
            continue;
        for (size_t q = 0; q < dirs.size(); ++q)
        {
            // Azimuth step a maps to 144 - a in the same ring: step 1 at 2.5 degrees goes to step
            // 143 at 357.5. The second modulo sends step 0 to itself and not to 144, which would
            // be the next ring.
            const size_t ring = q / az, a = q % az, qm = ring * az + (az - a) % az;
            const double va = db(std::norm(y[q][k])), vb = db(std::norm(y[qm][m]));
            // Compared where at least one side is above -10 dB. Near nulls a tiny absolute
            // difference is many dB and would dominate the result.
            if (std::max(va, vb) > -10)
                mirror = std::max(mirror, std::abs(va - vb));
        }
    }
    s.add("layout", "left/right mirror error (dB)", mirror, -INFINITY, 0.5);
}

// Figures of one set at one frequency. W: the capsule weights (null for target patterns).
void frequencyFigures(const DesignedSet& d, double f, const EvalGrid& g, const Responses& r, const Eigen::MatrixXcd* W,
                      Sink& s)
{
    const int nb = static_cast<int>(d.beams.size());
    const bool inBand = f >= kBandLo - 1e-9 && f <= kBandHi + 1e-9;
    const size_t Q = g.dirs.size();
    for (int k = 0; k < nb; ++k)
    {
        const Beam& b = d.beams[k];
        // Binaural beams get none of the per-beam figures; temperatureFigures leaves them out as
        // well.
        if (b.method == Method::binaural)
            continue;
        // Absolute level at the look direction, so this tests the normalisation of the beam
        // itself; many other figures are relative and would not show a gain error.
        if (inBand && b.normaliseOnAxis)
            s.add(b.label, "on axis (dB)", db(std::norm(r.at(b.look)[k])), -0.5, 0.5);
        if (inBand && W && (d.name == "HIDIR" || d.name == "LOWNOISE" || d.name == "OMNI"))
        {
            // White noise gain: signal power on axis over the sum of the squared weights. With
            // unit pressures, 84 weights of 1/84 give 84, or 19.24 dB. It needs capsule weights,
            // so target patterns have no such figure.
            const double wng = db(std::norm(r.at(b.look)[k]) / W->col(k).squaredNorm());
            if (d.name == "HIDIR")
                s.add(b.label, "WNG (dB)", wng, -10, INFINITY);
            if (d.name == "LOWNOISE")
                s.add(b.label, "WNG (dB)", wng, 19, INFINITY);
            // The exact comparison holds because f is an element of g.freqs, and the sorted list
            // begins with 250 Hz.
            if (d.name == "OMNI" && f == g.freqs.front())
                s.add(b.label, "WNG at 250 Hz (dB)", wng, 18.5, 20.0);
        }
        // Not tied to the band, so it also covers the grid above 12 kHz. The phase is free there;
        // the beam's diffuse power is compared with that of its target, both as integrals over the
        // sphere, hence the factor 4 pi.
        if (b.method == Method::leastSquares && f >= b.magnitudeOnlyAbove - 1e-9)
        {
            double t = 0;
            for (size_t q = 0; q < Q; ++q)
                t += g.weights[q] * std::norm(b.pattern(g.dirs[q], f));
            s.add(b.label, "magnitude-only band, diffuse power vs target (dB)",
                  db(diffusePower(r, k, g) * 4.0 * M_PI / t), -1.5, 1.5);
        }
    }
    if (!inBand)
        return;
    // Sets are told apart by the number of beams first and by name afterwards, so a one-beam set
    // goes to singleBeamFigures whatever it is called.
    if (nb == 1)
        singleBeamFigures(d, f, g, r, s);
    else if (d.name == "TOA")
        ambisonicFigures(d, f, g, r, s);
    else if (isLayout(d.name))
        layoutFigures(d, f, r, s);
    else
        pairFigures(d, f, r, s);
}

// DI of every beam at 5 and 35 C (taps read at 40202 c(T) / c(25), physics at c(T)) against 25 C.
// Direction of a beam's largest target value on the grid: the axis of its directivity index
// (the look direction, except for the Ambisonic channels).
Vec3 peakDirection(const Beam& b, const EvalGrid& g)
{
    // The grid search is for least-squares beams that are neither normalised on axis nor mixed
    // from parts; all others use their look direction.
    if (b.normaliseOnAxis || b.mixParts.size() || b.method != Method::leastSquares)
        return b.look;
    size_t best = 0;
    // The margin keeps the first of several equal peaks, so rounding does not decide between the
    // two lobes of a figure of eight. The pattern is taken at 1000 Hz, which gives one axis for
    // the whole frequency range.
    for (size_t q = 0; q < g.dirs.size(); ++q)
        if (std::abs(b.pattern(g.dirs[q], 1000)) > std::abs(b.pattern(g.dirs[best], 1000)) + 1e-9)
            best = q;
    return g.dirs[best];
}

// axis: peakDirection of every beam.
void temperatureFigures(const DesignedSet& d, double f, const std::vector<Vec3>& axis,
                        const std::array<PathTaps, 3>& taps, const std::array<std::vector<double>, 3>& grams, Sink& s)
{
    if (f < kBandLo - 1e-9 || f > kBandHi + 1e-9)
        return;
    const int nb = static_cast<int>(d.beams.size());
    const Mat3 R = orientationRotation(d.orientation);
    std::array<std::vector<double>, 3> di;
    for (int t = 0; t < 3; ++t)
    {
        // taps[t] carries both the read rate and the integrator removal for its temperature, so it
        // has to be paired with the speed of sound and the Gram matrix of the same t.
        const Eigen::MatrixXcd W = weightMatrix(taps[t], nb, f);
        const double c = speedOfSound(kTemperatures[t]);
        for (int k = 0; k < nb; ++k)
        {
            const auto p = capsuleResponses(rotate(R, axis[k]), f, c);
            cplx y(0, 0);
            for (int m = 0; m < kCapsules; ++m)
                y += W(m, k) * p[m];
            // Diffuse power as the quadratic form of the weights with the capsules' Gram matrix,
            // in place of a sum over the grid for each temperature. grams[t] must belong to this f
            // and to c; the factor 4 pi below treats it as an integral over the sphere, not a
            // mean.
            double diffuse = 0;
            for (int i = 0; i < kCapsules; ++i)
                for (int j = 0; j < kCapsules; ++j)
                    diffuse += grams[t][i * kCapsules + j] * (std::conj(W(i, k)) * W(j, k)).real();
            di[t].push_back(db(std::norm(y) * 4.0 * M_PI / diffuse));
        }
    }
    for (int k = 0; k < nb; ++k)
        if (d.beams[k].method != Method::binaural && f >= channelFromHz(d, k) - 1e-9)
            s.add(d.beams[k].label, "DI change at 5 / 35 C (dB)",
                  std::max(std::abs(di[1][k] - di[0][k]), std::abs(di[2][k] - di[0][k])), -INFINITY, 0.3);
}

// Figures of the taps a path applies: peak and energy centroid; on the low-cut path also the
// outer taps of the compact filters and the integrator test on the stored taps.
void tapFigures(const DesignedSet& d, const PathTaps& p, Path path, Sink& s)
{
    // The peak tap of the first beam becomes the accepted value for all beams of the set, so the
    // figure tests that they share one delay; where that peak lies is not limited here.
    int firstPeak = -1;
    const std::string which = path == Path::lowCut ? " (compact)" : " (stored)";
    for (size_t k = 0; k < d.beams.size(); ++k)
    {
        const std::string& label = d.beams[k].label;
        const float* taps = &p.taps[k * kCapsules * kTaps];
        // Energy per tap, summed over the capsules, so the figures describe the beam as a whole
        // and not a single filter.
        std::vector<double> e(kTaps, 0.0);
        for (int m = 0; m < kCapsules; ++m)
            for (int t = 0; t < kTaps; ++t)
                e[t] += double(taps[m * kTaps + t]) * taps[m * kTaps + t];
        const int peak = static_cast<int>(std::max_element(e.begin(), e.end()) - e.begin());
        if (firstPeak < 0)
            firstPeak = peak;
        s.add(label, "peak tap" + which, peak, firstPeak, firstPeak);
        double sc = 0, ss = 0, outer = 0, total = 0;
        for (int t = 0; t < kTaps; ++t)
        {
            // Circular mean: taps are placed on a circle and weighted by energy. Equal energy in
            // taps 198 and 0 gives 198.5, where a plain mean would give 99 and hide energy wrapped
            // around the ends.
            sc += e[t] * std::cos(2 * M_PI * t / kTaps);
            ss += e[t] * std::sin(2 * M_PI * t / kTaps);
            total += e[t];
            if (t < 10 || t >= kTaps - 10)
                outer += e[t];
        }
        double centroid = std::atan2(ss, sc) / (2 * M_PI) * kTaps;
        // atan2 returns -pi to pi; negative results move up by one turn into the range of tap
        // numbers.
        if (centroid < 0)
            centroid += kTaps;
        s.add(label, "energy centroid (tap)" + which, centroid, kCentre - 2, kCentre + 2);
        // The remaining figures concern the low-cut path: how compact the filters are after the
        // removal, and how clearly the stored taps are classified.
        if (path != Path::lowCut)
            continue;
        s.add(label, "outer 10+10 taps energy (dB)", db(outer / total), -INFINITY, -30);
        double ratio = 0;
        // Run on the stored taps of d, because those in p have already had the integrator removed.
        // The return value is not needed here, just the ratio.
        hasIntegrator(&d.taps[k * kCapsules * kTaps], kCapsules, kTaps, &ratio);
        // The design says which side of the test the beam should be on. Ratios between 0.7 and 1.5
        // are accepted for neither kind, which demands a margin on both sides of the decision.
        if (d.beams[k].integrator)
            s.add(label, "integrator test E/R (passes)", ratio, -INFINITY, 0.7);
        else
            s.add(label, "integrator test E/R (fails)", ratio, 1.5, INFINITY);
    }
}

// "Long range": DI rising with frequency (no fall of more than 0.5 dB below its running maximum).
void seriesFigures(const std::vector<std::vector<Sample>>& perFreq, const EvalGrid& g, std::vector<Sample>& extra,
                   std::vector<double>& at)
{
    // Walks the internal "__DI" values in ascending frequency. For 12, 14, 13.7, 15 and 14.2 dB
    // the falls are 0.3 and 0.8, so 0.8 is kept with its frequency. Starting the maximum at minus
    // infinity means the first value counts as no fall.
    double run = -INFINITY, drop = 0, dropHz = 0;
    std::string label;
    for (size_t i = 0; i < g.freqs.size(); ++i)
        for (const auto& x : perFreq[i])
            if (x.figure == "__DI")
            {
                label = x.beam;
                if (run - x.value > drop)
                {
                    drop = run - x.value;
                    dropHz = g.freqs[i];
                }
                run = std::max(run, x.value);
            }
    // Sets without "__DI" samples leave the label empty and get no such figure. Both vectors grow
    // together, so at[i] belongs to extra[i].
    if (!label.empty())
    {
        extra.push_back({label, "DI fall below its running maximum (dB)", drop, -INFINITY, 0.5});
        at.push_back(dropHz);
    }
}

std::string limitText(double lo, double hi)
{
    char lim[64];
    // The infinite cases come first, so the later branches print finite numbers. Equal limits
    // occur for tap numbers and are printed without decimals.
    if (lo == -INFINITY && hi == INFINITY)
        std::snprintf(lim, sizeof lim, "reported");
    else if (lo == -INFINITY)
        std::snprintf(lim, sizeof lim, "<= %.2f", hi);
    else if (hi == INFINITY)
        std::snprintf(lim, sizeof lim, ">= %.2f", lo);
    else if (lo == hi)
        std::snprintf(lim, sizeof lim, "= %.0f", lo);
    else
        std::snprintf(lim, sizeof lim, "%.2f .. %.2f", lo, hi);
    return lim;
}

// Worst value of every figure over the frequencies (index nf: figures of the taps).
void reduce(const DesignedSet& d, Path path, const std::vector<std::vector<Sample>>& perFreq, const EvalGrid& g,
            std::vector<Check>& out)
{
    // Running result of one figure: its limits, the smallest and largest value with their
    // frequencies, and whether each sample so far was finite and inside its limits.
    struct Acc
    {
        double lo, hi, mn, mnHz, mx, mxHz;
        bool pass;
    };
    // Keeps the figures in the order of their first appearance for the report; the map alone would
    // sort them by name.
    std::vector<std::pair<std::string, std::string>> order;
    std::map<std::pair<std::string, std::string>, Acc> acc;
    auto take = [&](const Sample& x, double f) {
        const auto key = std::make_pair(x.beam, x.figure);
        auto it = acc.find(key);
        if (it == acc.end())
        {
            order.push_back(key);
            // The limits shown in the report are those of the first sample, so a figure must use
            // the same limits at all frequencies under one name.
            it = acc.emplace(key, Acc{x.lo, x.hi, INFINITY, 0, -INFINITY, 0, true}).first;
        }
        Acc& a = it->second;
        if (x.value < a.mn)
        {
            a.mn = x.value;
            a.mnHz = f;
        }
        if (x.value > a.mx)
        {
            a.mx = x.value;
            a.mxHz = f;
        }
        a.pass = a.pass && std::isfinite(x.value) && x.value >= x.lo && x.value <= x.hi;
    };
    for (size_t i = 0; i < perFreq.size(); ++i)
        for (const auto& x : perFreq[i])
            if (x.figure.rfind("__", 0) != 0)
                take(x, i < g.freqs.size() ? g.freqs[i] : 0.0);
    std::vector<Sample> extra;
    std::vector<double> at;
    seriesFigures(perFreq, g, extra, at);
    for (size_t i = 0; i < extra.size(); ++i)
        take(extra[i], at[i]);
    for (const auto& key : order)
    {
        const Acc& a = acc.at(key);
        auto emit = [&](const std::string& suffix, double v, double f, bool pass) {
            out.push_back({d.name, orientationName(d.orientation), pathName(path), key.first, key.second + suffix, v, f,
                           limitText(a.lo, a.hi), pass, path == Path::lowCut || f == 0});
        };
        // A figure with two finite limits becomes two rows, because its smallest and largest value
        // can each break a different limit.
        if (a.lo > -INFINITY && a.hi < INFINITY && a.lo < a.hi)
        {
            emit(", min", a.mn, a.mnHz, a.mn >= a.lo && std::isfinite(a.mn));
            emit(", max", a.mx, a.mxHz, a.mx <= a.hi && std::isfinite(a.mx));
        }
        else if (a.lo > -INFINITY && a.hi == INFINITY)
            emit("", a.mn, a.mnHz, a.pass);
        else if (a.lo == a.hi)
            emit("", a.mx != a.lo ? a.mx : a.mn, a.mx != a.lo ? a.mxHz : a.mnHz, a.pass);
        else
            emit("", a.mx, a.mxHz, a.pass);
    }
}

// Runs fn once for each index below n. Threads take the next index from a shared counter, which
// balances jobs of uneven length. fn has to keep its writes to data of its own index.
void parallelFor(size_t n, unsigned threads, const std::function<void(size_t)>& fn)
{
    std::atomic<size_t> next{0};
    std::string failure;
    std::mutex lock;
    auto work = [&] {
        for (size_t i; (i = next++) < n;)
        {
            try
            {
                fn(i);
            }
            catch (const std::exception& e)
            {
                std::lock_guard<std::mutex> l(lock);
                // A failing job does not stop the others. The text of the last exception is kept
                // and thrown to the caller once all threads have been joined.
                failure = e.what();
            }
        }
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread works too; with one thread no other is created.
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (auto& t : pool)
        t.join();
    if (!failure.empty())
        throw std::runtime_error(failure);
}

unsigned threadCount(unsigned threads)
{
    // 0 asks for the number of hardware threads, which the standard library may report as 0 when
    // unknown; at least one is used.
    return threads ? threads : std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

std::vector<DesignedSet> designAll(const std::vector<FilterSet>& sets, const std::string& sofaPath, unsigned threads)
{
    // Two entries per set, side-address first and vertical second, in the order that readAll also
    // uses. The vector has its full size before the threads start, so each job assigns its own
    // element.
    std::vector<DesignedSet> designed(sets.size() * 2);
    parallelFor(designed.size(), threadCount(threads), [&](size_t i) {
        designed[i] = designSet(sets[i / 2], i % 2 == 0 ? Orientation::sideAddress : Orientation::vertical, sofaPath);
    });
    return designed;
}

std::vector<Check> evaluate(const std::vector<DesignedSet>& sets, const EvalGrid& g, unsigned threads)
{
    threads = threadCount(threads);
    const size_t ns = sets.size(), nf = g.freqs.size();
    std::vector<std::vector<Path>> paths(ns);
    for (size_t i = 0; i < ns; ++i)
    {
        // The LF 0 path is evaluated when at least one beam passes the integrator test. If none
        // does, both paths would apply the same stored taps and give the same figures.
        paths[i] = {Path::lowCut};
        for (size_t k = 0; k < sets[i].beams.size(); ++k)
            if (hasIntegrator(&sets[i].taps[k * kCapsules * kTaps], kCapsules, kTaps))
            {
                paths[i].push_back(Path::lf0);
                break;
            }
    }
    // Taps per set, path and temperature.
    std::vector<std::array<std::array<PathTaps, 3>, 2>> taps(ns);
    parallelFor(ns * 6, threads, [&](size_t j) {
        // Splits the job number into set, path and temperature: j = 10 is set 1, path 1,
        // temperature 1. Jobs for a second path that a set does not have do nothing.
        const size_t i = j / 6;
        const int p = static_cast<int>(j / 3 % 2), t = static_cast<int>(j % 3);
        if (p < static_cast<int>(paths[i].size()))
            taps[i][p][t] = pathTaps(sets[i], paths[i][p], kTemperatures[t]);
    });
    // Axes of the temperature figures, per set and beam (the same at every frequency).
    std::vector<std::vector<Vec3>> axes(ns);
    parallelFor(ns, threads, [&](size_t i) {
        for (const auto& b : sets[i].beams)
            axes[i].push_back(peakDirection(b, g));
    });
    // Samples per set, path and frequency (index nf: figures of the taps).
    std::vector<std::array<std::vector<std::vector<Sample>>, 2>> samples(ns);
    for (auto& s : samples)
        for (auto& p : s)
            p.resize(nf + 1);
    const Orientation orientations[2] = {Orientation::vertical, Orientation::sideAddress};
    parallelFor(2 * nf, threads, [&](size_t j) {
        // The first nf jobs are the vertical sets and the next nf the side-address ones. Within
        // each half, job 0 is the highest frequency.
        const Orientation o = orientations[j / nf];
        const size_t fi = nf - 1 - j % nf; // high frequencies (the costliest) first
        const double f = g.freqs[fi];
        bool any = false;
        for (const auto& s : sets)
            any |= s.orientation == o;
        if (!any)
            return;
        const Mat3 R = orientationRotation(o);
        // The field of the grid depends on orientation and frequency but not on the taps, so it is
        // computed once here and shared by all sets and paths of the job. The same holds for the
        // cache and the Gram matrices.
        const Eigen::MatrixXcf P = fieldMatrix(g.dirs, R, f, kDesignSpeed);
        FieldCache cache(R, f, kDesignSpeed);
        std::array<std::vector<double>, 3> grams;
        for (int t = 0; t < 3; ++t)
            grams[t] = diffuseGram(f, speedOfSound(kTemperatures[t]));
        for (size_t i = 0; i < ns; ++i)
        {
            if (sets[i].orientation != o)
                continue;
            for (size_t p = 0; p < paths[i].size(); ++p)
            {
                // Index 0 is 25 C, matching the design speed of sound used for the field.
                const TapResponses r(P, weightMatrix(taps[i][p][0], static_cast<int>(sets[i].beams.size()), f), R, f,
                                     kDesignSpeed, &cache);
                Sink sink{samples[i][p][fi]};
                frequencyFigures(sets[i], f, g, r, &r.weights(), sink);
                temperatureFigures(sets[i], f, axes[i], taps[i][p], grams, sink);
            }
        }
    });
    std::vector<Check> out;
    for (size_t i = 0; i < ns; ++i)
        for (size_t p = 0; p < paths[i].size(); ++p)
        {
            Sink sink{samples[i][p][nf]};
            // Writes into the extra slot nf and must run before reduce, which reads all slots.
            // This part runs after the threads are done, and the output follows the order of the
            // sets.
            tapFigures(sets[i], taps[i][p][0], paths[i][p], sink);
            reduce(sets[i], paths[i][p], samples[i][p], g, out);
        }
    return out;
}

std::vector<Check> evaluateTargets(const DesignedSet& d, const EvalGrid& g)
{
    // The extra slot stays empty, since target patterns have no taps. Without weights the noise
    // figures are left out as well, and the temperature figures are not run.
    std::vector<std::vector<Sample>> perFreq(g.freqs.size() + 1);
    for (size_t i = 0; i < g.freqs.size(); ++i)
    {
        const TargetResponses r(d, g.freqs[i], g);
        Sink sink{perFreq[i]};
        frequencyFigures(d, g.freqs[i], g, r, nullptr, sink);
    }
    std::vector<Check> out;
    // Labelled as the low-cut path, which makes a miss on each limited figure count as a failure.
    reduce(d, Path::lowCut, perFreq, g, out);
    return out;
}

// Rebuilds a designed set from the bytes of its file. Just the taps come from the file; beams and
// name are taken from the given set and the orientation from the caller, so they have to match
// what was written.
DesignedSet fromWav(const std::string& bytes, const FilterSet& set, Orientation o)
{
    const size_t nb = set.beams.size();
    // A 58-byte header followed by 4-byte floats. The exact size is required, which also catches a
    // file made for another number of beams and keeps the reads below inside the string.
    const size_t want = 58 + nb * kCapsules * kTaps * 4;
    if (bytes.size() != want || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error("not a filter file of set " + set.name);
    DesignedSet d;
    d.name = set.name;
    d.orientation = o;
    d.beams = set.beams;
    d.taps.resize(nb * kCapsules * kTaps);
    for (int t = 0; t < kTaps; ++t)
        for (size_t k = 0; k < nb; ++k)
            for (int m = 0; m < kCapsules; ++m)
            {
                float v;
                // The file is interleaved by tap, then beam, then capsule, while the set keeps the
                // taps of one capsule together. With two beams, t = 1, k = 0 and m = 2 is sample
                // 170 at byte 738 and goes to index 399. memcpy is needed because offset 58 is not
                // a multiple of 4.
                std::memcpy(&v, bytes.data() + 58 + ((t * nb + k) * kCapsules + m) * 4, 4);
                d.taps[(k * kCapsules + m) * kTaps + t] = v;
            }
    return d;
}

// Reads both orientations of each set in the order designAll produces. The first file that cannot
// be opened or does not fit its set ends the reading with an exception.
std::vector<DesignedSet> readAll(const std::vector<FilterSet>& sets, const std::string& folder)
{
    std::vector<DesignedSet> out;
    for (const auto& set : sets)
        for (Orientation o : {Orientation::sideAddress, Orientation::vertical})
        {
            const std::string path = folder + "/" + fileName(set.name, o);
            std::ifstream f(path, std::ios::binary);
            if (!f)
                throw std::runtime_error("cannot read " + path);
            const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            try
            {
                out.push_back(fromWav(bytes, set, o));
            }
            catch (const std::runtime_error& e)
            {
                // Adds the path, as fromWav sees the bytes alone and can name just the set.
                throw std::runtime_error(path + ": " + e.what());
            }
        }
    return out;
}

// Prints one row per check and returns whether no asserted check failed. LF 0 figures that are
// merely reported are counted apart and do not affect the result; an empty list returns true.
bool printEvaluation(const std::vector<Check>& checks)
{
    int fails = 0, outside = 0;
    std::printf("%-13s %-12s %-7s %-13s %-58s %10s %9s  %-14s %s\n", "set", "orientation", "path", "beam", "figure",
                "value", "at (Hz)", "accepted", "");
    for (const auto& c : checks)
    {
        fails += !c.pass && c.asserted;
        outside += !c.pass && !c.asserted;
        std::printf("%-13s %-12s %-7s %-13s %-58s %10.3f %9.0f  %-14s %s\n", c.set.c_str(), c.orientation.c_str(),
                    c.path.c_str(), c.beam.c_str(), c.figure.c_str(), c.value, c.atHz, c.limit.c_str(),
                    c.pass     ? "ok" :
                    c.asserted ? "FAIL" :
                                 "outside (LF 0, reported)");
    }
    std::printf("%zu figures, %d failed; %d reported LF 0 figures outside the limits\n", checks.size(), fails, outside);
    return fails == 0;
}

} // namespace dorvik::filtergen
