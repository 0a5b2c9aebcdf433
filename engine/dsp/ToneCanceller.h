// Steady-tone canceller for microphone Outputs.
#pragma once

#include <complex>
#include <vector>

namespace dorvik
{

class ToneCanceller
{
public:
    // N: long window in frames; the tone completes `index` cycles per
    // `period` frames.
    ToneCanceller(int channels, int N, int period = 1625, int index = 136);

    // Filters n interleaved frames in place; allocates nothing.
    void process(float* frames, int n);

    int getFreeze() const { return freeze_; }
    int getLongCount() const { return longCount_; }
    std::complex<float> longSum(int c) const { return long_[size_t(c)]; }

private:
    int phase_ = 0;
    std::vector<std::complex<float>> table_;
    std::vector<std::complex<float>> long_;
    std::vector<std::complex<float>> short_;
    int period_ = 0;
    int index_ = 0;
    int channels_ = 0;
    int longCount_ = 0;
    int shortCount_ = 0;
    int N_ = 0;
    int N10_ = 0;
    int freeze_ = 0;
};

} // namespace dorvik
