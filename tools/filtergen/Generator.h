// Filter-set generator: designs the compiled-in beamforming filter sets from the array
// model and writes them as WAV files; evaluates designed taps against the model.
#pragma once

#include "sim/array/ArrayModel.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dorvik::filtergen
{

using array::cplx;
using array::Mat3;
using array::Vec3;

inline constexpr int kTaps = 199;
inline constexpr int kCentre = 99;
inline constexpr int kOrder = 7;       // highest spherical-harmonic order of the encoder
inline constexpr int kDesignFft = 512; // design grid: kDesignFft / 2 + 1 bins at 40202 Hz
inline constexpr double kIntegratorHz = 1000.0;

// How a beam is designed.
enum class Method
{
    leastSquares,   // regularised spherical-harmonic fit of the target pattern
    maxDirectivity, // maximum directivity under a white-noise-gain floor (first order below 600 Hz)
    maxWhiteNoiseGain,
    binaural, // direction-domain fit of measured HRTFs (see Hrtf.cpp)
};

struct Beam
{
    std::string label;
    Method method = Method::leastSquares;
    // Target in the world frame: complex response to a plane wave from a world direction
    // at frequency f. Frequency-independent targets set frequencyDependent = false.
    std::function<cplx(const Vec3& world, double f)> pattern;
    bool frequencyDependent = false;
    Vec3 look{1, 0, 0};                  // world; on-axis direction (normalisation, special methods)
    bool normaliseOnAxis = true;         // rescale after order shaping so that the look direction is 1
    bool integrator = false;             // taps carry the first-order integrator section
    double orderCapDb = 24.0;            // largest inverse mode-strength gain for orders >= 2 (>= 1 without integrator)
    double magnitudeOnlyAbove = 14000.0; // Hz: magnitude-only fit from here up
    int magnitudePasses = 0;             // further alternating-projection passes of the magnitude-only fit
    double minWngDb = -8.0;              // maxDirectivity floor (design value; accepted figure -10)
    double firstOrderBelowHz = 400;      // maxDirectivity: first-order hypercardioid below, handed
    double maxDirectivityAboveHz = 800;  // over (raised cosine in log f) up to here
    int ear = 0;                         // binaural: 0 left, 1 right
    int maxOrder = kOrder;
    // Per order n >= 2: frequency from which the order is rendered at full strength (0: no
    // onset). Below it a steep zero-phase high-pass takes the order out, so that the Tikhonov
    // cap (orderCapDb) only guards the noise gain and costs nothing where the order is used.
    std::array<double, kOrder + 1> orderFromHz{};
    // Steepness of that high-pass per order (its squared magnitude rises as f^(2 poles)).
    std::array<int, kOrder + 1> orderOnsetPoles{12, 12, 12, 12, 12, 12, 12, 12};
    // Optional frequency-independent parts of the pattern, mixed with weights mixWeights(f):
    // the design fits each part once instead of the whole pattern at every bin.
    std::vector<std::function<cplx(const Vec3& world, double f)>> mixParts;
    std::function<std::vector<double>(double f)> mixWeights;
    // What order shaping removes from order 2 is refitted into orders 0 and 1, relative to
    // the target, over the frontal horizontal half-plane (spaced pairs: keeps their phase
    // differences where order 2 is out of reach).
    bool horizontalCompensation = false;
};

struct FilterSet
{
    std::string name;
    std::vector<Beam> beams;
};

// The 32 sets in file-name order.
std::vector<FilterSet> filterSets(const std::string& sofaPath);

// Designed taps of one set and orientation: beams x 84 x 199 (beam k, capsule m at
// (k * 84 + m) * 199), as stored in the file.
struct DesignedSet
{
    std::string name;
    array::Orientation orientation;
    std::vector<Beam> beams;
    std::vector<float> taps;
};

DesignedSet designSet(const FilterSet& set, array::Orientation o, const std::string& sofaPath);

// Binaural beams of a set: weights [beam][capsule][bin] on the design grid, without the
// common delay (empty for beams of other methods). Throws std::runtime_error when the
// HRTF file cannot be read.
std::vector<std::vector<std::vector<cplx>>> designBinaural(const std::vector<Beam>& beams, array::Orientation o,
                                                           const std::string& sofaPath);

// WAV bytes in the compiled-in layout (58-byte header, 32-bit float, rate 40202).
std::string wavBytes(const DesignedSet& d);
std::string fileName(const std::string& set, array::Orientation o);

// Integrator section at rate: gain * (z - exp(-2 pi 1000 / rate)) / (z - 1), unit gain at Nyquist.
cplx integratorResponse(double f, double rate);

// The engine's rules, restated for design and evaluation.
bool hasIntegrator(const float* taps, int capsules, int len, double* ratio = nullptr);
void removeIntegrator(float* taps, int len, double rate); // divide the integrator out (per capsule)
void applyDcRule(std::vector<double>& taps);              // bin 0 = -(Re X1 + Re X2 + Re X3)

// Rigid-sphere diffuse-field Gram matrix (integral of conj(p_i) p_j over the sphere), 84 x 84,
// row-major, real.
std::vector<double> diffuseGram(double f, double c = array::kDesignSpeed);

std::vector<array::Vec3> optimiseCapsuleLayout(int n, int iterations);
void printCapsuleLayout(const std::vector<array::Vec3>& p);
std::vector<array::Vec3> fibonacciGrid(int n);

// Designs every set in both orientations on the given number of threads (0: every core);
// the result is the same for any thread count. Order: set by set, side-address first.
std::vector<DesignedSet> designAll(const std::vector<FilterSet>& sets, const std::string& sofaPath,
                                   unsigned threads = 0);

// Where the evaluation samples frequency and direction. Directions are world-frame
// quadrature nodes of the whole sphere (Gauss-Legendre in cos(elevation from the pole) times
// uniform azimuth) whose weights sum to 4 pi; cones about a beam axis are sampled at
// coneSteps azimuths.
struct EvalGrid
{
    std::vector<double> freqs; // ascending, Hz
    std::vector<Vec3> dirs;
    std::vector<double> weights;
    int coneSteps = 72;
    // perOctave points per octave from 250 Hz to 19.6 kHz, plus the band edges and the
    // third-octave centres; polar x azimuth nodes.
    static EvalGrid make(int perOctave, int polar, int azimuth, int coneSteps);
    static EvalGrid dense() { return make(24, 48, 96, 72); }
};
// Gauss-Legendre nodes and weights on [-1, 1].
void gaussLegendre(int n, std::vector<double>& x, std::vector<double>& w);
// Directions at angleDeg from axis, steps of them equally spaced around it.
std::vector<Vec3> coneDirections(const Vec3& axis, double angleDeg, int steps);

// How the engine applies a set's taps: with a low cut, beams that carry the integrator section
// lose it (division at the taps' read rate) and the output's IIR cascade restores it at 96 kHz;
// with LF 0 the taps are applied as stored.
enum class Path
{
    lowCut,
    lf0
};

// Responses of all beams of a set at one frequency (centre delay removed).
class Responses
{
public:
    virtual ~Responses() = default;
    virtual std::vector<cplx> at(const Vec3& world) const = 0; // one value per beam
    // Responses at the grid's directions: beam b, direction q at b * Q + q.
    virtual const std::vector<std::complex<float>>& onGrid() const = 0;
};

// Responses of designed taps at frequency f on grid g, by path, at 25 C.
std::unique_ptr<Responses> tapResponses(const DesignedSet& d, double f, const EvalGrid& g, Path path);
// Responses of the beams' own target patterns (for checking the evaluation itself).
std::unique_ptr<Responses> targetResponses(const DesignedSet& d, double f, const EvalGrid& g);
// Directivity index (dB) of beam b towards world direction look, with the diffuse power
// from the grid's quadrature.
double directivityDb(const Responses& r, int b, const Vec3& look, const EvalGrid& g);

// Capsule weights of beam k at frequency f at temperature celsius (taps read at
// 40202 c(T) / c(25)), centre delay removed, integrator handled by path.
std::vector<cplx> beamWeights(const DesignedSet& d, int k, double f, Path path, double celsius = 25.0);

// One acceptance figure of one beam (or set), orientation and path.
struct Check
{
    std::string set, orientation, path, beam, figure;
    double value;      // measured: the worst case over the band where the figure applies
    double atHz;       // frequency of the worst case (0 for figures of the taps)
    std::string limit; // accepted range, as text
    bool pass;
    // False for the frequency figures of the LF 0 path, which are reported, not required:
    // with 199 taps the stored integrator section matches its design only at the 199-point
    // DFT bins (see the README).
    bool asserted = true;
};
// All acceptance figures of the sets on grid g, both paths (LF 0 only for sets with an
// integrator beam), the temperature check included; threads 0 uses every core.
std::vector<Check> evaluate(const std::vector<DesignedSet>& sets, const EvalGrid& g, unsigned threads = 0);
// The figures of the beams' target patterns instead of their taps (no tap or temperature
// figures): the evaluation's own check against closed forms.
std::vector<Check> evaluateTargets(const DesignedSet& d, const EvalGrid& g);

// Designed set read back from the bytes of a filter file (beam definitions from filterSets).
DesignedSet fromWav(const std::string& bytes, const FilterSet& set, array::Orientation o);
// Every set in both orientations read back from the files that --out wrote to folder, in
// designAll's order. Throws std::runtime_error naming a file that is missing or not of its set.
std::vector<DesignedSet> readAll(const std::vector<FilterSet>& sets, const std::string& folder);

// Prints the evaluation table; returns false when a figure fails.
bool printEvaluation(const std::vector<Check>& checks);

} // namespace dorvik::filtergen
