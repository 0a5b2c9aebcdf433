// IIR design of the output filters (zero-pole-gain form, second-order
// sections) and the sections and cascades that run them. Design arithmetic
// and filter state are double precision.
#pragma once

#include <complex>
#include <vector>

namespace dorvik
{

using cdouble = std::complex<double>;

// Real coefficients (highest power first, leading 1) of the product of
// (x - r); NaN roots are skipped.
std::vector<double> polyFromRoots(const std::vector<cdouble>& roots);
std::vector<cdouble> polyMultiply(const std::vector<cdouble>& a, const std::vector<cdouble>& b);
double polyval(const std::vector<double>& c, double x);

// Smith's complex division with the engine's NaN rules.
cdouble complexDivide(cdouble num, cdouble den);

class ZpkFilter
{
public:
    std::vector<cdouble> poles;
    std::vector<cdouble> zeros;
    double gain = 1.0;

    // Matched-z Butterworth of order n, cut-off wc in radians per sample.
    static ZpkFilter butterworth(double wc, int n, bool highpass);

    void multiply(const ZpkFilter& other);
    // Maps every s-plane root r to exp(r) and appends it.
    void addAnalogRoots(const std::vector<cdouble>& sPoles, const std::vector<cdouble>& sZeros);
    void addRoots(const std::vector<cdouble>& zPoles, const std::vector<cdouble>& zZeros);
    void scale(double x) { gain *= x; }
    cdouble evaluate(cdouble z) const;

    // Six values per section: b0 b1 b2 a0 a1 a2 (a0 = 1).
    std::vector<double> toSections() const;
    void toPolynomials(std::vector<double>& a, std::vector<double>& b) const;
};

// Low cut (3rd-order Butterworth high-pass at LF), optional integrator
// section at integratorF, unit gain at Nyquist, then an LFE_n-order
// Linkwitz-Riley crossover at LFE_f (low-pass -10 dB on an LFE channel).
// A zero frequency leaves the corresponding part out.
ZpkFilter designOutputFilter(float LF, float LFE_f, int LFE_n, bool lfeChannel, float integratorF, float rate);

// Transposed direct form II section; a[0] is taken as 1.
class IirSection
{
public:
    std::vector<double> a;
    std::vector<double> b;
    std::vector<double> state; // slot j of channel i at j * channels + i
    int channels = 1;

    void set(const std::vector<double>& b, const std::vector<double>& a, int channels = 1);
    // Filters one frame of `channels` values in place.
    void step(double* frame);
    // Steady state for constant inputs per channel.
    void settleFrom(const double* levels);
    // Steady state of channel i for a constant input; returns the output.
    double settle(double level, int channel = 0);
    // Filters n samples of one channel (channels = 1) in place.
    void run(int n, float* x, int stride);
    void clear();
};

class IirCascade
{
public:
    std::vector<IirSection> sections;
    int channels = 1;

    // One section per six values of a section list.
    void build(const std::vector<double>& sectionList);
    void run(int n, float* x, int stride);
    void settle(float level);
    bool empty() const { return sections.empty(); }
};

// Instruction sets of IirCascadeBank: one cascade after another, or the lanes
// of SSE2, AVX2 or AVX-512 vectors (2, 4 or 8 doubles).
enum class IirPath
{
    scalar,
    sse2,
    avx2,
    avx512
};

// The cascades of the channels of an interleaved block (one cascade per channel)
// run together. Channels whose cascades are the same number of biquads share the
// lanes of SIMD vectors; each lane does the operations of its own cascade in the
// same order, so every channel gets bit for bit the samples and state of
// IirCascade::run on its own. Other channels run their cascade alone.
class IirCascadeBank
{
public:
    static bool supported(IirPath path);
    // The widest supported path.
    static IirPath bestPath();

    // Takes one cascade per channel, state included. Allocates; nothing else does.
    void build(std::vector<IirCascade> cascades, IirPath path = bestPath());

    int channels() const { return int(cascades_.size()); }
    IirPath path() const { return path_; }
    // The cascades with the state of the last run or settle.
    const std::vector<IirCascade>& cascades() const { return cascades_; }

    // Independent jobs of one run: lane groups, then cascades run alone.
    int jobs() const { return int(groups_.size() + alone_.size()); }
    // Filters job j's channels of n frames of channels() interleaved samples in place.
    void runJob(int j, int n, float* x);
    void run(int n, float* x);

    // IirCascade::settle of one channel's cascade.
    void settle(int channel, float level);

    // Runs one lane group: n frames of the channels in lanes (active of them, consecutive
    // from first when contiguous) of x, interleaved with the given stride.
    using Kernel = void (*)(const double* coef, double* state, int sections, const int* lanes, int active, int first,
                            int n, float* x, int stride);

private:
    struct Group
    {
        int sections = 0, width = 0, active = 0, first = 0; // width: lanes
        size_t lanes = 0, coef = 0, state = 0;              // offsets into lanes_, coef_, state_
        Kernel kernel = nullptr;
    };
    void storeState(const Group& g);

    std::vector<IirCascade> cascades_;
    IirPath path_ = IirPath::scalar;
    std::vector<Group> groups_;
    std::vector<int> alone_;   // channels run one by one
    std::vector<int> lanes_;   // channel of every lane, -1 when unused
    std::vector<int> groupOf_; // group of every channel, -1 when alone or empty
    std::vector<double> coef_, state_;
};

} // namespace dorvik
