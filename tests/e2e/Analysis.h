// Measurements on rendered host blocks: tone amplitudes per window, first-order directions
// and phase continuity.
#pragma once

#include "ui/DirectionAnalysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <vector>

namespace e2e
{

using cd = std::complex<double>;

// Complex amplitudes of a few tones on every channel of a stream, over consecutive Hann
// windows of a fixed length (the tones lie far apart against 1 / window).
class ToneMeter
{
public:
    ToneMeter(std::vector<double> frequencies, int channels, double rate, int windowFrames)
        : freqs(std::move(frequencies)),
          ch(channels),
          fs(rate),
          window(windowFrames),
          acc(freqs.size() * size_t(channels))
    {}

    // Adds interleaved frames; every completed window is appended to windows().
    void add(const float* frames, int n)
    {
        for (int t = 0; t < n; ++t, ++frame)
        {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * (double(inWindow) + 0.5) / double(window));
            for (size_t f = 0; f < freqs.size(); ++f)
            {
                const double phase = -2.0 * M_PI * freqs[f] * double(frame % long(fs)) / fs;
                const cd e = hann * cd(std::cos(phase), std::sin(phase));
                for (int c = 0; c < ch; ++c)
                    acc[f * size_t(ch) + size_t(c)] += double(frames[t * ch + c]) * e;
            }
            if (++inWindow == window)
            {
                for (auto& v : acc)
                    v *= 4.0 / window; // peak amplitude (the Hann window sums to window / 2)
                done.push_back(acc);
                std::fill(acc.begin(), acc.end(), cd());
                inWindow = 0;
            }
        }
    }

    // Window w's complex amplitude of tone f on channel c.
    cd at(size_t w, size_t f, int c) const { return done[w][f * size_t(ch) + size_t(c)]; }
    size_t windows() const { return done.size(); }

    // Median magnitude of tone f on channel c over the windows from `first` on, in dB re 1:
    // a window that holds a gap of the input reads low, and the median ignores such windows.
    double levelDb(size_t f, int c, size_t first = 0) const
    {
        std::vector<double> m;
        for (size_t w = first; w < done.size(); ++w)
            m.push_back(std::abs(at(w, f, c)));
        if (m.empty())
            return -600.0;
        std::nth_element(m.begin(), m.begin() + long(m.size() / 2), m.end());
        return 20.0 * std::log10(m[m.size() / 2] + 1e-30);
    }

private:
    std::vector<double> freqs;
    int ch;
    double fs;
    int window;
    long frame = 0;
    int inWindow = 0;
    std::vector<cd> acc;
    std::vector<std::vector<cd>> done;
};

// The world direction (x front, y left, z up) of the wave in one bin of AmbiX W, Y, Z, X.
inline std::array<double, 3> ambixDirection(cd w, cd y, cd z, cd x, float* amplitude = nullptr)
{
    const std::complex<float> c[4] = {std::complex<float>(w), std::complex<float>(y), std::complex<float>(z),
                                      std::complex<float>(x)};
    float d[3], a = 0;
    PlaneWaveDecomposition::dominantDirection(c, d, a);
    if (amplitude)
        *amplitude = a;
    return {d[2], d[0], d[1]};
}

inline double angleDegrees(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    return std::acos(std::clamp(dot / (na * nb + 1e-30), -1.0, 1.0)) * 180.0 / M_PI;
}

inline std::array<double, 3> worldDirection(double azimuthDeg, double elevationDeg)
{
    const double az = azimuthDeg * M_PI / 180.0, el = elevationDeg * M_PI / 180.0;
    return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
}

// Phase of one tone over Hann windows of 2048 frames, hop 1024, on one channel: a lost or
// repeated stretch of samples shows as a jump of the phase advance between windows.
class PhaseTracker
{
public:
    PhaseTracker(double frequency, double rate) : f(frequency), fs(rate) {}

    void add(float sample)
    {
        history.push_back(sample);
        if (history.size() == 2048)
        {
            cd sum;
            for (size_t i = 0; i < history.size(); ++i)
            {
                const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / 2048.0);
                const double phase = -2.0 * M_PI * f * double((start + long(i)) % long(fs)) / fs;
                sum += double(history[i]) * hann * cd(std::cos(phase), std::sin(phase));
            }
            phases.push_back(std::arg(sum));
            history.erase(history.begin(), history.begin() + 1024);
            start += 1024;
        }
    }

    // Largest change of the phase advance between successive windows, in degrees.
    double largestJumpDegrees(size_t firstWindow = 0) const
    {
        double worst = 0;
        auto wrap = [](double a) { return std::remainder(a, 2.0 * M_PI); };
        for (size_t j = std::max<size_t>(firstWindow, 2); j < phases.size(); ++j)
        {
            const double d1 = wrap(phases[j] - phases[j - 1]), d0 = wrap(phases[j - 1] - phases[j - 2]);
            worst = std::max(worst, std::fabs(wrap(d1 - d0)) * 180.0 / M_PI);
        }
        return worst;
    }
    size_t windows() const { return phases.size(); }
    // Windows whose phase advance changed by more than `limit` degrees.
    std::vector<size_t> jumps(double limit, size_t firstWindow = 0) const
    {
        std::vector<size_t> out;
        auto wrap = [](double a) { return std::remainder(a, 2.0 * M_PI); };
        for (size_t j = std::max<size_t>(firstWindow, 2); j < phases.size(); ++j)
        {
            const double d1 = wrap(phases[j] - phases[j - 1]), d0 = wrap(phases[j - 1] - phases[j - 2]);
            if (std::fabs(wrap(d1 - d0)) * 180.0 / M_PI > limit)
                out.push_back(j);
        }
        return out;
    }

private:
    double f, fs;
    long start = 0;
    std::vector<float> history;
    std::vector<double> phases;
};

} // namespace e2e
