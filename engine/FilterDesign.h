// IIR design of the output filters (zero-pole-gain form, second-order
// sections) and the sections and cascades that run them. Design arithmetic
// and filter state are double precision.
#pragma once

#include <complex>
#include <vector>

namespace dorvik {

using cdouble = std::complex<double>;

// Real coefficients (highest power first, leading 1) of the product of
// (x - r); NaN roots are skipped.
std::vector<double> polyFromRoots(const std::vector<cdouble>& roots);
std::vector<cdouble> polyMultiply(const std::vector<cdouble>& a, const std::vector<cdouble>& b);
double polyval(const std::vector<double>& c, double x);

// Smith's complex division with the engine's NaN rules.
cdouble complexDivide(cdouble num, cdouble den);

class ZpkFilter {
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
ZpkFilter designOutputFilter(float LF, float LFE_f, int LFE_n, bool lfeChannel,
                             float integratorF, float rate);

// Transposed direct form II section; a[0] is taken as 1.
class IirSection {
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

class IirCascade {
public:
    std::vector<IirSection> sections;
    int channels = 1;

    // One section per six values of a section list.
    void build(const std::vector<double>& sectionList);
    void run(int n, float* x, int stride);
    void settle(float level);
    bool empty() const { return sections.empty(); }
};

} // namespace dorvik
