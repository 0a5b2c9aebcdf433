// Filter stage of one Output: catalogue FIR sets turned into beam matrix
// spectra at the input rate and the current speed of sound, the presence
// peak, the beam matrix, and the per-beam IIR cascades after a start-up mute.
#pragma once

#include <memory>
#include <vector>

#include "engine/dsp/BeamMatrix.h"
#include "engine/dsp/FilterDesign.h"
#include "engine/dsp/FilterSpectra.h"
#include "engine/dsp/InputStage.h"

namespace dorvik
{

class ConfigFile;
class ParallelPool;

class MicFilterOut
{
public:
    explicit MicFilterOut(std::shared_ptr<MetaFilterIn> input);

    // Loads the beamformer's filter set from the catalogue and prepares
    // everything. Raises Dorvik error 9 for a beamformer without beams that is
    // not the raw input, or for a filter set that gives a NaN spectrum;
    // catalogue errors pass through.
    void setup(int beamformer, int orientation, float LF, float LFE_f, int LFE_n, float presence_f,
               float presence_boost, float presence_Q, int oversample);

    // The same from taps in hand (tap-major: tap t, beam b, capsule c at
    // (t * beams + b) * capsules + c). taps = 0 is the raw input.
    void setupFromTaps(int taps, int beams, int capsules, const float* coefficients, float rateScale,
                       const std::vector<bool>& lfeFlags, float LF, float LFE_f, int LFE_n, float presence_f,
                       float presence_boost, float presence_Q, int oversample);

    // speedOfSound(T) * rateScale / (2 pi); set before every proc.
    void setSpeedFactor(float f) { speedFactor_ = f; }
    float getSpeedFactor() const { return speedFactor_; }
    // The speed factor for the input stage's current temperature.
    float currentSpeedFactor() const;

    // n input frames (normally getNframes()); writes oversample * n frames of
    // getNumBeams() interleaved floats. Allocates nothing.
    void proc(float* out, int n, ParallelPool& pool);

    int getNumBeams() const { return beams_; }
    int getNframes() const { return matrix_.getNframes(); }
    ConvMtxOut& matrix() { return matrix_; }
    const ConvMtxOut& matrix() const { return matrix_; }

    float getRateScale() const { return rateScale_; }
    int getTaps() const { return taps_; }
    int getL() const { return L_; }
    int getWindowStart() const { return windowStart_; }
    int getOversample() const { return oversample_; }
    bool isRaw() const { return raw_; }
    float getLFE_f() const { return LFE_f_; }
    const std::vector<IirCascade>& cascades() const { return bank_.cascades(); }
    const IirCascadeBank& cascadeBank() const { return bank_; }

    // Filters refreshed per proc for temperature tracking (1).
    int refreshCount = 1;

private:
    void configure(int taps, int beams, const float* coefficients, int os);
    void buildSpectra();
    void update(bool raw);
    void refresh(int i);
    // Spectrum of filter i (beam i / capsules, capsule i % capsules) at the current speed
    // factor, L/2 + 1 bins valid until the next call. Allocates nothing.
    const cfloat* filterSpectrum(int i);

    std::shared_ptr<MetaFilterIn> input_;
    float LF_ = 20;
    float presence_f_ = 0;
    float presence_boost_ = 0;
    float presence_Q_ = 0;
    int L_ = 0;
    int beams_ = 0;
    int capsules_ = 84;
    std::vector<FilterSpectrum> spectra_;
    int taps_ = 0;
    float speedFactor_ = 0;
    ConvMtxOut matrix_;
    IirCascadeBank bank_; // one cascade per beam (none for the raw input)
    int nextRefresh_ = 0;
    // The speed factor each filter in the matrix was made for: a refresh at that factor would
    // give the same bits, so it is passed over (a recording plays at one temperature).
    std::vector<float> madeFor_;
    int windowStart_ = 0;
    int startup_ = 0;
    float LFE_f_ = 0;
    int LFE_n_ = 0;
    int oversample_ = 1;
    std::vector<bool> lfe_;
    ConfigFile* catalogue_ = nullptr;
    float rateScale_ = 0;
    bool raw_ = false;
    std::vector<cfloat> presence_; // L/2 + 1: the presence curve, or ones
    bool hasPresence_ = false;
    std::vector<cfloat> prefix_;        // L/2 + 1: what every filter shares (shift x presence)
    std::vector<cfloat> refreshBuffer_; // L/2 + 1: a sampled capsule spectrum
    std::vector<cfloat> filterBuffer_;  // L/2 + 1: one filter's spectrum
};

} // namespace dorvik
