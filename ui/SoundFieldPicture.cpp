/*
 * Turns blocks of a first-order signal into a fading colour picture of the directions sound comes
 * from. analyse transforms a block, splits each bin into plane waves and tracks a smoothed energy.
 * render scales the waves by that energy, splats them into a pyramid of resolutions, collapses it
 * into the finest level and composes the image over what persists from earlier frames. render
 * scales the stored amplitudes in place, so it expects fresh waves from analyse or setWaves each
 * time.
 */
#include "ui/SoundFieldPicture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/DirectionAnalysis.h"

// The byte loops of the render (30 frames a second over 3 MB of buffers) need the vectoriser,
// which the tree's -O2 runs only on loops of known trip counts.
#pragma GCC optimize("O3")

namespace
{
constexpr int kCentre = SoundFieldPicture::kSide / 2;
// Radius scale of the projection: the disc of directions has radius 120 pixels.
constexpr float kRadiusScale = 256.0f - 256.0f / 16.0f;

// Three quarters of a in shifts. Both terms round down, so T(255) + Q(255) = 190 + 63 = 253 and a
// weighted sum still fits a byte.
inline int T(int a)
{
    return (a >> 1) + (a >> 2);
}
inline int Q(int a)
{
    return a >> 2;
}

bool finite(const std::complex<float>& c)
{
    return std::isfinite(c.real()) && std::isfinite(c.imag());
}
} // namespace

uint8_t SoundFieldPicture::energyToPixel(float e)
{
    // A logarithmic brightness: each factor of ten in energy is worth about 65.6 steps. Energy 1
    // gives 234, 0.01 gives 102, and from about 2.1 the pixel stays at 255.
    const float v = 28.5f * std::log(e) + 234.0f;
    if (!(v > 0.0f)) // also NaN, and log(0) = -inf
        return 0;
    return v >= 255.0f ? 255 : uint8_t(int(v));
}

float SoundFieldPicture::pixelToEnergy(int v)
{
    // The inverse of energyToPixel apart from its rounding down. Pixel 0 maps to a small positive
    // energy, not to zero.
    return std::exp((float(v) - 234.0f) / 28.5f);
}

float SoundFieldPicture::hannWindow(int i, int n)
{
    // The shift by one keeps both ends above zero: n = 3 gives 0.5, 1, 0.5.
    const float q = float(i + 1) / float(n + 1);
    return float((1.0 - std::cos(2.0 * juce::MathConstants<double>::pi * double(q))) / 2.0);
}

// At 48000 Hz a block has 2 * 1600 = 3200 frames, a bin is 15 Hz wide and minBin is int(100 / 15)
// = 6. The frame count is always even.
SoundFieldPicture::SoundFieldPicture(float rate)
    : sampleRate(rate),
      // A rate below 30 Hz (or not a number) gives an empty view that analyses nothing.
      frames(rate >= 30.0f && rate < 1e7f ? 2 * int(rate / 30.0f) : 0),
      minBin(frames > 0 ? int(100.0f / (rate / float(frames))) : 0),
      transform(frames, kChannels),
      image(juce::Image::ARGB, kSide, kSide, true)
{
    // Each frame's weight is repeated for its channels, so that analyse can multiply the
    // interleaved block element by element.
    window.resize(size_t(frames) * kChannels);
    for (int i = 0; i < frames; ++i)
        std::fill_n(window.begin() + i * kChannels, kChannels, hannWindow(i, frames));
    windowed.resize(window.size());
    const int bins = frames / 2 + 1;
    spectra.resize(size_t(bins) * kChannels);
    binDirections.resize(size_t(bins));
    binAmplitudes.resize(size_t(bins));
    for (auto& level : pyramid)
        level.assign(kLevelBytes, 0);
    persistence.assign(size_t(kSide) * kSide * 3, 0);
    buildTables();
}

void SoundFieldPicture::buildTables()
{
    // Hemisphere weights: the lower hemisphere shows through a grid of dark lines.
    static const char pattern[] = "*   *   *   ****";
    solidMask.resize(size_t(kSide) * kSide);
    gridMask.resize(size_t(kSide) * kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
        {
            const float d = std::sqrt(float((x - kCentre) * (x - kCentre) + (y - kCentre) * (y - kCentre)));
            const float H = 1.0f - d / 128.0f;
            const float t = pattern[(y % 4) * 4 + (x % 4)] == '*' ? 0.0f : 1.0f;
            // The solid mask falls from 255 at the centre to 127 at distance 128. On the dark grid
            // cells the other mask rises from 0 to 127, so the grid is strongest in the middle and
            // fades out towards the rim.
            solidMask[size_t(y * kSide + x)] = uint8_t(int((H + (1.0f - H) / 2.0f) * 255.0f));
            gridMask[size_t(y * kSide + x)] = uint8_t(int((H * t + (1.0f - H) / 2.0f) * 255.0f));
        }

    // Adds two log-scale pixels as energies: 200 and 200 give 219, as doubling the energy adds
    // about 20 steps. Zero means no energy and is handled apart, because pixelToEnergy(0) is not
    // zero.
    logAdd.resize(256 * 256);
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            logAdd[size_t(a * 256 + b)] =
                a == 0 || b == 0 ? uint8_t(a + b) : energyToPixel(pixelToEnergy(a) + pixelToEnergy(b));

    // Red up to about 200 Hz, green at about 1 kHz, blue from about 5 kHz, linear in log f.
    binColour.resize(size_t(frames / 2 + 1));
    for (int m = 0; m <= frames / 2; ++m)
    {
        // The half-bin offset keeps the logarithm finite for bin 0. The three weights add up to 1,
        // so a colour divides a wave's energy among the channels.
        float F = (std::log((float(m) + 0.5f) * sampleRate / float(frames)) - 6.9f) / 1.6f + 1.0f;
        F = std::clamp(F, 0.0f, 2.0f);
        binColour[size_t(m)] =
            F < 1.0f ? std::array<float, 3>{1.0f - F, F, 0.0f} : std::array<float, 3>{0.0f, 2.0f - F, F - 1.0f};
    }
}

void SoundFieldPicture::analyse(const float* block)
{
    // block must hold frames * kChannels interleaved samples.
    for (size_t i = 0; i < windowed.size(); ++i)
        windowed[i] = window[i] * block[i];
    transform.forward(windowed.data(), spectra.data(), dorvik::processPool);

    float sum = 0.0f;
    // Bins outside this range keep whatever setWaves stored in them.
    for (int k = minBin; k < frames / 2 - 1; ++k)
    {
        auto& dirs = binDirections[size_t(k)];
        auto& amps = binAmplitudes[size_t(k)];
        // Cleared before the checks, so a bin that is skipped shows no waves from an earlier
        // block.
        dirs.clear();
        amps.clear();
        std::complex<float> v[4];
        float e = 0.0f;
        for (int c = 0; c < kChannels; ++c)
        {
            v[c] = spectra[size_t(k * kChannels + c)] * 100.0f;
            e += std::norm(v[c]);
        }
        if (!std::isfinite(e) || !finite(v[0]) || !finite(v[1]) || !finite(v[2]) || !finite(v[3]))
            continue;
        float d[6], values[3];
        const int count = PlaneWaveDecomposition::decomposePlaneWaves(v, d, values);
        // One non-finite direction or amplitude drops the whole bin, before its energy can enter
        // the sum.
        bool usable = true;
        for (int i = 0; i < count * 3; ++i)
            usable = usable && std::isfinite(d[i]);
        for (int i = 0; i < count; ++i)
            usable = usable && std::isfinite(values[i]);
        if (!usable)
            continue;
        sum += e;
        for (int i = 0; i < count; ++i)
        {
            // Reorders (d0, d1, d2) to (d2, d0, d1), which splat reads as x to the front, y to the
            // left and z choosing the hemisphere.
            dirs.push_back({d[3 * i + 2], d[3 * i], d[3 * i + 1]});
            amps.push_back(values[i]);
        }
    }
    // Fast attack, slower release. A block whose energy overflows single precision leaves the
    // energy as it was: an infinite one would scale every later block to black.
    const float next =
        float(sum > energy ? 0.7 * double(energy) + 0.3 * double(sum) : 0.85 * double(energy) + 0.15 * double(sum));
    // A rise from 100 to 200 gives 70 + 60 = 130; a drop from 100 to 0 gives 85.
    if (std::isfinite(next))
        energy = next;
}

void SoundFieldPicture::setWaves(int bin, std::vector<Direction> directions, std::vector<float> amplitudes)
{
    if (bin < 0 || bin >= int(binDirections.size()))
        return;
    // Padded with silence or cut to match, because splat indexes the amplitudes by the direction's
    // position.
    amplitudes.resize(directions.size(), 0.0f);
    binDirections[size_t(bin)] = std::move(directions);
    binAmplitudes[size_t(bin)] = std::move(amplitudes);
}

void SoundFieldPicture::reset()
{
    for (auto& level : pyramid)
        std::fill(level.begin(), level.end(), uint8_t(0));
    std::fill(persistence.begin(), persistence.end(), uint8_t(0));
    std::vector<float> silence(size_t(frames) * kChannels, 0.0f);
    // Analysing silence replaces the waves of the analysed bins by ones without amplitude. The
    // smoothed energy is not cleared but falls to 85 percent.
    analyse(silence.data());
}

const juce::Image& SoundFieldPicture::render()
{
    // The floor avoids a division by zero and keeps near-silence from being scaled up to full
    // brightness.
    if (energy < 1000000.0f)
        energy = 1000000.0f;
    // A wave whose squared amplitude is a ten-thousandth of the energy comes out with a square of
    // 1, which is pixel 234 before colouring.
    const float scale = 100.0f / std::sqrt(energy);
    for (auto& amps : binAmplitudes)
        for (auto& a : amps)
            a *= scale;
    for (int n = 0; n < kLevels; ++n)
        std::memset(pyramid[size_t(n)].data(), 0, size_t(6 * (kSide >> n)) * kSide);
    splat();
    collapse();
    compose();
    return image;
}

void SoundFieldPicture::splat()
{
    // Starts one above minBin, as each bin is compared with the one below it.
    for (int k = minBin + 1; k <= frames / 2; ++k)
    {
        const auto& dirs = binDirections[size_t(k)];
        const auto& prev = binDirections[size_t(k - 1)];
        // Waves are paired by index with those of the lower bin; one without a partner is not
        // drawn.
        const size_t waves = std::min(dirs.size(), prev.size());
        for (size_t i = 0; i < waves; ++i)
        {
            const auto& [x, y, z] = dirs[i];
            const int h = z > 0.0f ? 1 : 0;
            // Lambert azimuthal equal-area projection of each hemisphere: front up, left left.
            const float e = std::sqrt(1.0f / (1.0f + std::fabs(z)));
            // On the horizon z is 0 and e is 1, so a wave from the left (y = 1) lands at 128 - 120
            // = 8. A wave from either pole lands in the centre.
            const float fc = 128.0f - 0.5f * kRadiusScale * y * e;
            const float fr = 128.0f - 0.5f * kRadiusScale * x * e;
            // Written as a negated test so that NaN is skipped too, before the conversions to int.
            if (!(fc > -1.0f && fc < 256.0f && fr > -1.0f && fr < 256.0f))
                continue;
            int column = int(fc);
            int row = int(fr);
            if (column < 0 || column > 255 || row < 0 || row > 255)
                continue;
            // How far the direction moved from the neighbouring bin decides the level.
            const float dx = x - prev[i][0], dy = y - prev[i][1];
            // The movement is measured in pixels of the finest level. Neighbouring bins that agree
            // give a sharp dot, and scattered ones a wide, faint blob.
            int U = int(0.5f * kRadiusScale * std::sqrt(dx * dx + dy * dy));
            const float a = binAmplitudes[size_t(k)][i];
            float J = a * a;
            int level = 0;
            // U = 10 halves to 5, 2 and 1 and so ends at level 3, with J divided by 8 * 8 * 8 =
            // 512.
            while (U > 1 && level < kLevels - 1)
            {
                U /= 2;
                ++level;
                J *= 0.125f;
            }
            deposit(level, row >> level, column >> level, h, J, binColour[size_t(k)]);
        }
    }
}

void SoundFieldPicture::deposit(int level, int row, int column, int h, float J, const std::array<float, 3>& colour)
{
    // Leaves a fading halo on the coarser levels until the contribution falls below 64.
    while (level < kLevels)
    {
        bool strong = false;
        for (int c = 0; c < 3; ++c)
        {
            const uint8_t add = energyToPixel(J * colour[size_t(c)]);
            // A pixel row takes six lines: three colours of the lower hemisphere, then three of
            // the upper one.
            uint8_t& p = levelLine(level, 6 * row + 3 * h + c)[column];
            p = logAdd[size_t(p) * 256 + add];
            strong = strong || add >= 64;
        }
        if (!strong)
            return;
        column /= 2;
        row /= 2;
        // Dividing by 32 costs about 99 brightness steps: a pure colour at 234 leaves 135 on the
        // next level and 36 on the one after, where the halo ends.
        J /= 32.0f;
        ++level;
    }
}

void SoundFieldPicture::upsample(int level)
{
    // Separable 2x upsampling with the weights (1/4, 3/4) on bytes: rows into the scratch
    // buffer, then columns back into the level.
    const int w = kSide >> level;
    const int lines = 6 * w;
    for (int l = 0; l < lines; ++l)
    {
        const uint8_t* in = levelLine(level, l);
        uint8_t* out = levelLine(kLevels, l);
        // The outermost pixels have no neighbour on one side and are copied unchanged.
        out[0] = in[0];
        // Each input pixel makes two outputs, each leaning towards its nearer neighbour. Inputs
        // 100 and 200 give 75 + 50 = 125 and 150 + 25 = 175 between them.
        for (int j = 1; j < w; ++j)
            out[2 * j] = uint8_t(T(in[j]) + Q(in[j - 1]));
        for (int j = 0; j < w - 1; ++j)
            out[2 * j + 1] = uint8_t(T(in[j]) + Q(in[j + 1]));
        out[2 * w - 1] = in[w - 1];
    }
    const int width = 2 * w;
    // The first and last rows are copied for the same reason, with all six of their lines.
    for (int s = 0; s < 6; ++s)
    {
        std::memcpy(levelLine(level, s), levelLine(kLevels, s), size_t(width));
        std::memcpy(levelLine(level, 6 * (2 * w - 1) + s), levelLine(kLevels, 6 * (w - 1) + s), size_t(width));
    }
    // Even output rows lean on the row above, and the odd ones in the next loop on the row below.
    // Both read from the scratch buffer, because the level itself is being overwritten.
    for (int j = 1; j < w; ++j)
        for (int s = 0; s < 6; ++s)
        {
            const uint8_t* a = levelLine(kLevels, 6 * j + s);
            const uint8_t* b = levelLine(kLevels, 6 * (j - 1) + s);
            uint8_t* out = levelLine(level, 6 * (2 * j) + s);
            for (int x = 0; x < width; ++x)
                out[x] = uint8_t(T(a[x]) + Q(b[x]));
        }
    for (int j = 0; j < w - 1; ++j)
        for (int s = 0; s < 6; ++s)
        {
            const uint8_t* a = levelLine(kLevels, 6 * j + s);
            const uint8_t* b = levelLine(kLevels, 6 * (j + 1) + s);
            uint8_t* out = levelLine(level, 6 * (2 * j + 1) + s);
            for (int x = 0; x < width; ++x)
                out[x] = uint8_t(T(a[x]) + Q(b[x]));
        }
}

void SoundFieldPicture::collapse()
{
    // Runs from coarse to fine, so that each level already contains the coarser ones when it is
    // enlarged and added to the next. The sums saturate at 255 instead of wrapping.
    for (int n = kLevels - 1; n >= 1; --n)
    {
        upsample(n);
        const int width = 2 * (kSide >> n);
        for (int l = 0; l < 6 * width; ++l)
        {
            const uint8_t* src = levelLine(n, l);
            uint8_t* dst = levelLine(n - 1, l);
            for (int x = 0; x < width; ++x)
                dst[x] = uint8_t(std::min(255, int(dst[x]) + int(src[x])));
        }
    }
}

void SoundFieldPicture::compose()
{
    juce::Image::BitmapData bitmap(image, juce::Image::BitmapData::writeOnly);
    uint16_t out[3][kSide];
    for (int j = 0; j < kSide; ++j)
    {
        std::memset(out, 0, sizeof(out));
        for (int h = 0; h < 2; ++h)
        {
            const uint8_t* mask = (h == 0 ? gridMask : solidMask).data() + size_t(j) * kSide;
            for (int c = 0; c < 3; ++c)
            {
                const uint8_t* L = levelLine(0, 6 * j + 3 * h + c);
                // Both hemispheres use the same persistence line, so a pixel without new light
                // fades twice in one render: 100 becomes 69, then 48.
                uint8_t* P = persistence.data() + size_t(3 * j + c) * kSide;
                uint16_t* o = out[c];
                for (int x = 0; x < kSide; ++x)
                {
                    const int lm = (int(L[x]) * int(mask[x])) >> 8;
                    // The old value keeps 179/256, about 70 percent, and the new light is added
                    // twice, with saturation: P = 100 and lm = 20 give 69 + 20 + 20 = 109.
                    const int p = std::min(255, std::min(255, ((int(P[x]) * 179) >> 8) + lm) + lm);
                    P[x] = uint8_t(p);
                    o[x] = uint16_t(std::min(255, int(o[x]) + p));
                }
            }
        }
        auto* line = reinterpret_cast<uint32_t*>(bitmap.getLinePointer(j));
        for (int x = 0; x < kSide; ++x)
        {
            const uint32_t r = (uint32_t(out[0][x]) * 255u) >> 8;
            const uint32_t g = (uint32_t(out[1][x]) * 255u) >> 8;
            const uint32_t b = (uint32_t(out[2][x]) * 255u) >> 8;
            // Alpha is always full, so premultiplied and plain colour values are the same here.
            line[x] = 0xff000000u | (r << 16) | (g << 8) | b;
        }
    }
}
