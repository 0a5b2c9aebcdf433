#pragma once
// The picture behind the sound-field direction view: analysis of first-order Ambisonics blocks
// into per-bin plane waves, and the render of those waves into a 256 x 256 afterglow image.
// Pixels encode energy logarithmically: byte v stands for exp((v - 234) / 28.5), 0 for none.
// Message thread only (or any one thread). Every table and buffer is allocated by the
// constructor; analyse allocates only when a bin's lists grow, render never.
#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include <juce_graphics/juce_graphics.h>

#include "fft/FFT.h"

class SoundFieldPicture
{
public:
    static constexpr int kSide = 256;
    static constexpr int kLevels = 7;
    static constexpr int kChannels = 4;
    using Direction = std::array<float, 3>; // (X, Y, Z): front, left, up

    // Blocks of N = 2 (int)(sampleRate / 30) frames; bins from (int)(100 Hz / bin spacing).
    explicit SoundFieldPicture(float sampleRate);

    // block: N frames of (W, Y, Z, X), AmbiX. Bins with a non-finite value keep no waves and
    // add nothing to the energy, so a block with a NaN sample shows nothing and the next
    // normal block is drawn as usual; a block whose energy overflows leaves it unchanged.
    void analyse(const float* block);
    // Clears the pyramid and the afterglow, then analyses a silent block.
    void reset();
    // Splats the last block's waves, collapses the pyramid, blends the afterglow and returns
    // the composed opaque image (kSide x kSide, ARGB). Scales the stored amplitudes in place,
    // so a second render without a new block scales them again.
    const juce::Image& render();

    // Replaces one bin's waves (as an analysis would leave them); for tests and tools.
    void setWaves(int bin, std::vector<Direction> directions, std::vector<float> amplitudes);

    int getNumFrames() const { return frames; }
    int getMinBin() const { return minBin; }
    float getSampleRate() const { return sampleRate; }
    float getEnergy() const { return energy; }
    const std::vector<Direction>& getDirections(int bin) const { return binDirections[size_t(bin)]; }
    const std::vector<float>& getAmplitudes(int bin) const { return binAmplitudes[size_t(bin)]; }
    const std::array<float, 3>& getBinColour(int bin) const { return binColour[size_t(bin)]; }
    uint8_t getSolidMask(int x, int y) const { return solidMask[size_t(y * kSide + x)]; }
    uint8_t getGridMask(int x, int y) const { return gridMask[size_t(y * kSide + x)]; }
    uint8_t getLogAdd(int a, int b) const { return logAdd[size_t(a * 256 + b)]; }

    // 28.5 ln(e) + 234, clamped to 0..255 and truncated; 0 and NaN give 0.
    static uint8_t energyToPixel(float e);
    static float pixelToEnergy(int v);
    // (1 - cos(2 pi (i + 1) / (n + 1))) / 2, the quotient in single precision.
    static float hannWindow(int i, int n);

private:
    static constexpr size_t kLevelBytes = size_t(kSide) * kSide * 6;

    void buildTables();
    void analyseBin(int k);
    void splat();
    void deposit(int level, int row, int column, int h, float J, const std::array<float, 3>& colour);
    void collapse();
    void upsample(int level);
    void compose();
    uint8_t* levelLine(int level, int line) { return pyramid[size_t(level)].data() + size_t(line) * kSide; }

    float sampleRate;
    int frames;
    int minBin;
    float energy = 0.0f;
    std::vector<float> window;
    std::vector<float> windowed;
    std::vector<std::complex<float>> spectra;
    dorvik::FFT transform;
    std::vector<std::vector<Direction>> binDirections;
    std::vector<std::vector<float>> binAmplitudes;
    std::vector<std::array<float, 3>> binColour;

    std::array<std::vector<uint8_t>, kLevels + 1> pyramid; // levels 0..6, then scratch
    std::vector<uint8_t> persistence;                      // line 3 row + c
    std::vector<uint8_t> solidMask, gridMask, logAdd;
    juce::Image image;
};
