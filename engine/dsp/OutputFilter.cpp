/*
 * Turns a beamformer's taps into frequency-domain matrix filters and runs the output stage: the
 * matrix first, then one recursive cascade per beam. Set-up runs configure, buildSpectra and
 * update in that order, each relying on members the earlier ones filled. The tap axis scales with
 * the speed of sound, so proc also remakes a few filters per call where speedFactor_ differs from
 * the value they were made for. With zero taps the stage is raw: each capsule feeds its own output
 * and no cascade runs.
 */
#include "engine/dsp/OutputFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "data/catalogue/ConfigFile.h"
#include "data/json/ErrorCategories.h"
#include "engine/dsp/SpeedOfSound.h"
#include "fft/ParallelPool.h"

namespace dorvik
{

// matrix_ is built from input_, not from the moved-from parameter, so input_ has to stay declared
// ahead of matrix_.
MicFilterOut::MicFilterOut(std::shared_ptr<MetaFilterIn> input)
    : input_(std::move(input)),
      matrix_(input_ ? input_->getInput() : nullptr)
{
    if (input_)
    {
        catalogue_ = input_->getCatalogue();
        capsules_ = input_->getChannels();
    }
}

// The tap rate in taps per second: sound at 340 m/s and a rateScale of 628.32 give about 34000.
// Dividing a tap count by it gives seconds.
float MicFilterOut::currentSpeedFactor() const
{
    return float(double(speedOfSound(input_->temperature())) * (double(rateScale_) * 0.5 / M_PI));
}

void MicFilterOut::setup(int beamformer, int orientation, float LF, float LFE_f, int LFE_n, float presence_f,
                         float presence_boost, float presence_Q, int oversample)
{
    if (!catalogue_)
        throwError(9);
    int taps = 0, capsules = 0, beams = 0;
    float rateScale = 0;
    catalogue_->filterInfo(beamformer, orientation, &taps, &capsules, &beams, &rateScale);
    std::vector<float> coefficients(size_t(taps) * size_t(beams) * size_t(capsules));
    if (!coefficients.empty())
        catalogue_->loadFilters(beamformer, orientation, coefficients.data());
    const bool raw = catalogue_->beamformerName(beamformer) == "Raw array input";
    std::vector<bool> lfe = catalogue_->lfeFlags(beamformer, orientation);
    if (raw)
    {
        // Zero taps is what selects raw mode in setupFromTaps; the coefficients loaded above then
        // go unused.
        taps = 0;
        beams = capsules;
    }
    else if (beams == 0 || taps == 0)
    {
        throwError(9); // not the raw input, but nothing to render
    }
    setupFromTaps(taps, beams, capsules, coefficients.data(), rateScale, lfe, LF, LFE_f, LFE_n, presence_f,
                  presence_boost, presence_Q, oversample);
}

void MicFilterOut::setupFromTaps(int taps, int beams, int capsules, const float* coefficients, float rateScale,
                                 const std::vector<bool>& lfeFlags, float LF, float LFE_f, int LFE_n, float presence_f,
                                 float presence_boost, float presence_Q, int oversample)
{
    if (!input_ || capsules <= 0 || capsules != input_->getChannels())
        throwError(9);
    raw_ = taps == 0;
    capsules_ = capsules;
    rateScale_ = rateScale;
    const int B = raw_ ? capsules : beams;
    if (B <= 0)
        throwError(9);
    // Needs rateScale_ and has to precede configure and buildSpectra, which design P and size the
    // transform with it.
    speedFactor_ = currentSpeedFactor();
    LF_ = LF;
    lfe_ = lfeFlags;
    lfe_.resize(size_t(B), false);
    const bool anyLfe = std::find(lfe_.begin(), lfe_.end(), true) != lfe_.end();
    LFE_f_ = anyLfe ? LFE_f : 0.0f;
    LFE_n_ = anyLfe ? LFE_n : 0;
    presence_f_ = presence_f;
    presence_boost_ = presence_boost;
    presence_Q_ = presence_Q;
    configure(taps, B, coefficients, oversample);
    buildSpectra();
    update(raw_);
    startup_ = 0;
    nextRefresh_ = 0;
    if (int n = takeFracDelayClamps())
        std::fprintf(stderr, "MicFilterOut: %d filter spectrum positions clamped\n", n);
}

void MicFilterOut::configure(int taps, int B, const float* coefficients, int os)
{
    taps_ = taps;
    beams_ = B;
    oversample_ = std::max(os, 1);
    spectra_.clear();
    bank_.build({});
    if (taps == 0)
        return;
    const size_t C = size_t(capsules_);
    spectra_.resize(size_t(B) * C);
    std::vector<IirCascade> cascades(static_cast<size_t>(B));

    const float R = float(oversample_) * input_->getRate();
    const ZpkFilter Dl = designOutputFilter(LF_, LFE_f_, LFE_n_, true, 0, R);
    const ZpkFilter Dn = designOutputFilter(LF_, LFE_f_, LFE_n_, false, 0, R);
    const ZpkFilter Il = designOutputFilter(LF_, LFE_f_, LFE_n_, true, 1000, R);
    const ZpkFilter In = designOutputFilter(LF_, LFE_f_, LFE_n_, false, 1000, R);
    // P is designed at the tap rate because it is divided out of the taps; the cascades run on the
    // oversampled output and use R. Il and In share its 1000 argument and replace Dl and Dn for
    // beams whose taps were divided.
    const ZpkFilter P = designOutputFilter(0, 0, 0, false, 1000, speedFactor_);

    std::vector<float> beamTaps(C * size_t(taps));
    for (int b = 0; b < B; ++b)
    {
        // Reorders to one contiguous run per capsule: with 2 beams, 84 capsules and 128 taps, tap
        // 1 of capsule 5 of beam 1 moves from index 257 to 641.
        for (size_t c = 0; c < C; ++c)
            for (int t = 0; t < taps; ++t)
                beamTaps[c * size_t(taps) + size_t(t)] = coefficients[(size_t(t) * size_t(B) + size_t(b)) * C + c];
        const bool lfeBeam = LFE_f_ != 0 && lfe_[size_t(b)];
        if (LF_ > 0 && hasIntegrator(beamTaps.data(), capsules_, taps))
        {
            for (size_t c = 0; c < C; ++c)
                applyToTaps(beamTaps.data() + c * size_t(taps), taps, P);
            cascades[size_t(b)].build((lfeBeam ? Il : In).toSections());
        }
        else
        {
            cascades[size_t(b)].build((lfeBeam ? Dl : Dn).toSections());
        }
        for (size_t c = 0; c < C; ++c)
            spectra_[size_t(b) * C + c].init(beamTaps.data() + c * size_t(taps), taps);
    }
    bank_.build(std::move(cascades));
}

void MicFilterOut::buildSpectra()
{
    const float rate = input_->getRate();
    const int g = input_->getG();
    // Filter length in input samples: 256 taps at a tap rate of 32000 and an input rate of 48000
    // need 384. L_ is also at least g, so the window of g samples chosen below fits.
    const int need = taps_ > 0 ? int(std::ceil(float(taps_) / speedFactor_ * rate)) : 0;
    L_ = nextFftSize(std::max(need, g));
    const size_t bins = size_t(L_ / 2 + 1);
    // Every filter is the product of the window shift, the presence curve and (matrix mode)
    // its own sampled capsule spectrum. Only the shared part is kept; a filter's spectrum is
    // made again whenever it is loaded into the matrix, in the same order of products.
    presence_.assign(bins, cfloat(1, 0));
    hasPresence_ = presence_f_ != 0;
    if (hasPresence_)
    {
        const double boost = std::pow(10.0, presence_boost_ / 20.0) - 1;
        const double w0 = 2 * M_PI * presence_f_;
        // Starts at bin 1 because w0 / w divides by zero at bin 0, which keeps gain 1. At w = w0
        // the imaginary part vanishes and the gain is 10^(presence_boost_ / 20), about 2 for 6 dB.
        for (size_t k = 1; k < bins; ++k)
        {
            const double w = 2 * M_PI * rate * double(k) / L_;
            presence_[k] = cfloat(1.0 + boost / std::complex<double>(1.0, presence_Q_ * (w / w0 - w0 / w)));
        }
    }
    refreshBuffer_.assign(bins, {0, 0});
    filterBuffer_.assign(bins, {0, 0});
    if (beams_ > 0)
    {
        // The energy window of the filters before the shift.
        prefix_.assign(bins, cfloat(1, 0));
        // prefix_ holds just the presence curve for now, because filterSpectrum multiplies by it;
        // update replaces it with the final factor once windowStart_ is known.
        if (hasPresence_)
            for (size_t k = 0; k < bins; ++k)
                prefix_[k] = cfloat(1, 0) * presence_[k];
        EnergyWindow energy(L_);
        const int count = taps_ > 0 ? int(spectra_.size()) : capsules_;
        for (int i = 0; i < count; ++i)
            if (!energy.add(filterSpectrum(i)))
                throwError(9); // NaN spectrum: no usable filter
        int end = 0;
        energy.window(g, windowStart_, end);
    }
}

// Index i is beam * capsules + capsule. The result sits in a shared buffer that the next call
// overwrites, so it has to be consumed before then, and calls must not overlap.
const cfloat* MicFilterOut::filterSpectrum(int i)
{
    if (taps_ == 0)
        return prefix_.data();
    const size_t bins = size_t(L_ / 2 + 1);
    spectra_[size_t(i)].sample(refreshBuffer_.data(), L_, input_->getRate() / speedFactor_);
    // The same bin-0 rule at set-up and on refresh, so that a constant temperature changes nothing.
    replaceBinZero(refreshBuffer_.data(), int(bins));
    for (size_t k = 0; k < bins; ++k)
        filterBuffer_[k] = prefix_[k] * refreshBuffer_[k];
    return filterBuffer_.data();
}

void MicFilterOut::update(bool raw)
{
    matrix_.configure(beams_, raw, oversample_);
    const size_t bins = size_t(L_ / 2 + 1);
    const double norm = 1.0 / (double(L_) * double(input_->getNfft()));
    prefix_.resize(bins);
    // This phase moves the response windowStart_ samples earlier. The product is reduced modulo L_
    // as a 64-bit integer, which keeps the angle small and accurate: k = 3000, start 700 and L_ =
    // 4096 give 2848.
    for (size_t k = 0; k < bins; ++k)
        prefix_[k] = cfloat(std::polar(norm, 2 * M_PI * double((long long)k * windowStart_ % L_) / L_));
    // Matrix mode multiplies by the presence curve (ones without one); the raw input only has
    // a presence curve to multiply by.
    if (taps_ > 0 || hasPresence_)
        for (size_t k = 0; k < bins; ++k)
            prefix_[k] = prefix_[k] * presence_[k];
    if (taps_ > 0)
    {
        const int C = capsules_;
        for (int c = 0; c < C; ++c)
            for (int b = 0; b < beams_; ++b)
                matrix_.setFilter(c, b, L_, filterSpectrum(b * C + c));
        madeFor_.assign(size_t(C) * size_t(std::max(beams_, 0)), speedFactor_);
    }
    else
    {
        for (int c = 0; c < capsules_; ++c)
            matrix_.setFilter(c, c, L_, prefix_.data());
        madeFor_.clear();
    }
}

// Undoes the index of filterSpectrum: with 84 capsules, i = 173 is capsule 5 of beam 2. Exact
// comparison works because made is a copy of speedFactor_.
void MicFilterOut::refresh(int i)
{
    float& made = madeFor_[size_t(i)];
    if (made == speedFactor_)
        return;
    matrix_.setFilter(i % capsules_, i / capsules_, L_, filterSpectrum(i));
    made = speedFactor_;
}

void MicFilterOut::proc(float* out, int n, ParallelPool& pool)
{
    if (beams_ <= 0)
        return;
    StageTimes* times = matrix_.times;
    const double t0 = times ? times->clock() : 0;
    if (taps_ > 0 && !raw_ && speedFactor_ > 0)
    {
        const int total = capsules_ * beams_;
        // Going round refreshCount filters per call spreads the cost of a changed speed factor;
        // until the round is complete the matrix mixes filters made for the old and the new one.
        for (int r = 0; r < refreshCount; ++r)
        {
            refresh(nextRefresh_);
            nextRefresh_ = (nextRefresh_ + 1) % total;
        }
    }
    const double t1 = times ? times->clock() : 0;
    if (times)
        times->refresh += t1 - t0;
    matrix_.proc(out, n, pool);
    // The matrix runs even for a null out, but the cascades and the startup count then stand
    // still. Raw mode also leaves here, with the matrix output unchanged and no startup silence.
    if (!out || bank_.channels() == 0)
        return;
    const double t2 = times ? times->clock() : 0;

    const int B = beams_;
    const int frames = oversample_ * n;
    const int g = input_->getG();
    // startup_ counts input frames since set-up. With g = 500 and n = 256 the first two calls give
    // silence; the third finds 512, passes each cascade its beam's mean before the first run, and
    // sets -1, which keeps the cascades running until the next set-up. The test of n avoids a
    // division by zero.
    if (startup_ > g && n > 0)
    {
        auto settleJob = [&](int b, int) {
            double sum = 0;
            for (int t = 0; t < n; ++t)
                sum += out[size_t(t) * size_t(B) + size_t(b)];
            bank_.settle(b, float(sum / n));
        };
        pool.run(settleJob, B);
        startup_ = -1;
    }
    if (startup_ < 0)
    {
        // Beams in SIMD lane groups, the same samples as one cascade per beam.
        auto runJob = [&](int j, int) { bank_.runJob(j, frames, out); };
        pool.run(runJob, bank_.jobs());
    }
    else
    {
        std::fill(out, out + size_t(frames) * size_t(B), 0.0f);
        startup_ += n;
    }
    if (times)
        times->filters += times->clock() - t2;
}

} // namespace dorvik
