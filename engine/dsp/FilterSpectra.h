// Filter spectra of the output stage: fine capsule-filter spectra re-sampled
// on any frequency axis, products of response curves, the integrator test and
// its removal from the taps, and the energy window of a filter set.
#pragma once

#include <complex>
#include <vector>

#include "engine/dsp/FilterDesign.h"
#include "fft/FFT.h"

namespace dorvik
{

using cfloat = std::complex<float>;

// Times an interpolation position fell outside its table and was clamped;
// read and cleared off the audio thread.
int takeFracDelayClamps();

class FilterSpectrum
{
public:
    bool continueSpectrum = true;

    void init(const float* taps, int len);
    // N/2 + 1 bins of the response for a size-N transform whose frequency
    // axis is scale times the taps' own. Allocates nothing.
    void sample(cfloat* out, int N, float scale) const;

    int fineSize() const { return M_; }
    // Fine bin k (k from -2 to M/2 + 4).
    cfloat fine(int k) const { return fine_[size_t(k + 2)]; }
    cfloat phaseStep() const { return step_; }

private:
    std::vector<cfloat> fine_;
    cfloat step_{1, 0};
    int M_ = 0;
};

class SpectrumAccumulator
{
public:
    void setSize(int L);
    void setCurves(int n);
    void reset();
    void set(int i, const cfloat* curve);
    const cfloat* product() const { return products_.data() + size_t(last_) * bins_; }
    const cfloat* curve(int i) const { return curves_.data() + size_t(i) * bins_; }
    int size() const { return L_; }
    int bins() const { return bins_; }

private:
    int L_ = 0;
    int bins_ = 1;
    int n_ = 0;
    int last_ = 0;
    std::vector<cfloat> curves_;
    std::vector<cfloat> products_;
};

// True when the taps of all capsules of a beam (capsule c at c * len) hold an
// integrating low-frequency component (a ramp across the wrap).
bool hasIntegrator(const float* taps, int capsules, int len);

// Divides the response of P out of one capsule's len taps, in place; bin 0
// is replaced from bins 1 to 3.
void applyToTaps(float* taps, int len, const ZpkFilter& P);

// The bin-0 rule: bin 0 = (-(Re S[1] + Re S[2] + Re S[3]), 0).
void replaceBinZero(cfloat* spectrum, int bins);

class EnergyWindow
{
public:
    explicit EnergyWindow(int L);
    // Adds the energy of the size-L impulse response of L/2 + 1 bins.
    // Returns false when a bin's real part is NaN.
    bool add(const cfloat* spectrum);
    float centroid() const;
    // The G-tap window holding most energy: start, exclusive end; returns the
    // share of the energy dropped.
    float window(int G, int& start, int& end) const;
    float windowByShare(float share, int& start, int& end) const;
    const std::vector<float>& profile() const { return energy_; }

private:
    int L_;
    FFT fft_;
    std::vector<float> energy_;
    std::vector<float> samples_;
    std::vector<cfloat> spectrum_;
};

} // namespace dorvik
