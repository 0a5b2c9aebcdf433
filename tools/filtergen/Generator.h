// Filter-set generator: designs the compiled-in beamforming filter sets from the array
// model and writes them as WAV files; evaluates designed taps against the model.
#pragma once

#include "sim/array/ArrayModel.h"

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dorvik::filtergen {

using array::cplx;
using array::Mat3;
using array::Vec3;

inline constexpr int kTaps = 199;
inline constexpr int kCentre = 99;
inline constexpr int kOrder = 7;          // highest spherical-harmonic order of the encoder
inline constexpr int kDesignFft = 512;    // design grid: kDesignFft / 2 + 1 bins at 40202 Hz
inline constexpr double kIntegratorHz = 1000.0;

// How a beam is designed.
enum class Method {
    leastSquares,  // regularised spherical-harmonic fit of the target pattern
    maxDirectivity,// maximum directivity under a white-noise-gain floor (first order below 600 Hz)
    maxWhiteNoiseGain,
    binaural,      // direction-domain fit of measured HRTFs (see Hrtf.cpp)
};

struct Beam {
    std::string label;
    Method method = Method::leastSquares;
    // Target in the world frame: complex response to a plane wave from a world direction
    // at frequency f. Frequency-independent targets set frequencyDependent = false.
    std::function<cplx(const Vec3& world, double f)> pattern;
    bool frequencyDependent = false;
    Vec3 look{1, 0, 0};          // world; on-axis direction (normalisation, special methods)
    bool normaliseOnAxis = true; // rescale after order shaping so that the look direction is 1
    bool integrator = false;     // taps carry the first-order integrator section
    double orderCapDb = 24.0;    // largest inverse mode-strength gain for orders >= 2 (>= 1 without integrator)
    double magnitudeOnlyAbove = 14000.0;  // Hz: magnitude-only fit from here up
    int magnitudePasses = 0;     // further alternating-projection passes of the magnitude-only fit
    double minWngDb = -8.0;      // maxDirectivity floor (design value; accepted figure -10)
    double firstOrderBelowHz = 400;      // maxDirectivity: first-order hypercardioid below, handed
    double maxDirectivityAboveHz = 800;  // over (raised cosine in log f) up to here
    int ear = 0;                 // binaural: 0 left, 1 right
    int maxOrder = kOrder;
    // Per order n >= 2: frequency from which the order is rendered at full strength (0: no
    // onset). Below it a steep zero-phase high-pass takes the order out, so that the Tikhonov
    // cap (orderCapDb) only guards the noise gain and costs nothing where the order is used.
    std::array<double, kOrder + 1> orderFromHz{};
    // Optional frequency-independent parts of the pattern, mixed with weights mixWeights(f):
    // the design fits each part once instead of the whole pattern at every bin.
    std::vector<std::function<cplx(const Vec3& world, double f)>> mixParts;
    std::function<std::vector<double>(double f)> mixWeights;
    // What order shaping removes from order 2 is refitted into orders 0 and 1, relative to
    // the target, over the frontal horizontal half-plane (spaced pairs: keeps their phase
    // differences where order 2 is out of reach).
    bool horizontalCompensation = false;
};

struct FilterSet {
    std::string name;
    std::vector<Beam> beams;
};

// The 32 sets in file-name order.
std::vector<FilterSet> filterSets(const std::string& sofaPath);

// Designed taps of one set and orientation: beams x 84 x 199 (beam k, capsule m at
// (k * 84 + m) * 199), as stored in the file.
struct DesignedSet {
    std::string name;
    array::Orientation orientation;
    std::vector<Beam> beams;
    std::vector<float> taps;
};

DesignedSet designSet(const FilterSet& set, array::Orientation o, const std::string& sofaPath);

// Binaural beams of a set: weights [beam][capsule][bin] on the design grid, without the
// common delay (empty for beams of other methods). Throws std::runtime_error when the
// HRTF file cannot be read.
std::vector<std::vector<std::vector<cplx>>> designBinaural(const std::vector<Beam>& beams,
                                                           array::Orientation o,
                                                           const std::string& sofaPath);

// WAV bytes in the compiled-in layout (58-byte header, 32-bit float, rate 40202).
std::string wavBytes(const DesignedSet& d);
std::string fileName(const std::string& set, array::Orientation o);

// Integrator section at rate: gain * (z - exp(-2 pi 1000 / rate)) / (z - 1), unit gain at Nyquist.
cplx integratorResponse(double f, double rate);

// The engine's rules, restated for design and evaluation.
bool hasIntegrator(const float* taps, int capsules, int len, double* ratio = nullptr);
void removeIntegrator(float* taps, int len, double rate);  // divide the integrator out (per capsule)
void applyDcRule(std::vector<double>& taps);               // bin 0 = -(Re X1 + Re X2 + Re X3)

// Evaluation of designed taps against the model.
struct BeamFigures {
    std::string set, beam;
    array::Orientation orientation;
    bool integrator = false;
    double integratorRatio = 0;  // E / R of the integrator test (pass below 1)
    int peakTap = 0;
    double centroid = 0;
    // per-frequency figures at the evaluation frequencies
    std::vector<double> freqs, di, wng, onAxisDb;
};
std::vector<double> evaluationFrequencies();
// Beam response (delay of the centre removed) to a plane wave from a world direction,
// with the engine's integrator handling, at temperature celsius (filters read at the
// rate 40202 c(T) / c(25)).
struct BeamResponse {
    const DesignedSet* set;
    int beam;
    std::vector<float> compact;   // 84 x 199 taps after integrator removal
    bool integrator;
    double celsius;
    double rate;
    mutable std::map<double, std::array<cplx, array::kCapsules>> cache;
    BeamResponse(const DesignedSet& s, int k, double celsius = 25.0);
    std::array<cplx, array::kCapsules> weights(double f) const;  // capsule weights incl. integrator
    cplx response(const Vec3& world, double f) const;
    double directivityDb(double f) const;  // towards the beam's look direction
    double directivityDb(double f, const Vec3& world) const;
    double wngDb(double f, const Vec3& world) const;
    double diffusePower(double f) const;   // integral over the sphere / (4 pi) of |response|^2
};

// Rigid-sphere diffuse-field Gram matrix (integral of conj(p_i) p_j over the sphere), 84 x 84,
// row-major, real.
std::vector<double> diffuseGram(double f, double c = array::kDesignSpeed);

std::vector<array::Vec3> optimiseCapsuleLayout(int n, int iterations);
void printCapsuleLayout(const std::vector<array::Vec3>& p);
std::vector<array::Vec3> fibonacciGrid(int n);

// One acceptance figure of one beam (or set) and orientation.
struct Check {
    std::string set, orientation, beam, figure;
    double value;      // measured (worst case over the band where the figure applies)
    std::string limit; // accepted range, as text
    bool pass;
};
// All acceptance figures of a designed set (one orientation), from its taps and the model.
std::vector<Check> evaluateSet(const DesignedSet& d);
// Temperature check: DI of every beam at 5 and 35 C (filters read at 40202 c(T)/c(25),
// physics at c(T)) against the 25 C figure.
std::vector<Check> evaluateTemperature(const DesignedSet& d);

// Designed set read back from the bytes of a filter file (beam definitions from filterSets).
DesignedSet fromWav(const std::string& bytes, const FilterSet& set, array::Orientation o);

// Prints the evaluation table of all sets (both orientations); returns false when a figure fails.
bool printEvaluation(const std::vector<DesignedSet>& sets);

}  // namespace dorvik::filtergen
