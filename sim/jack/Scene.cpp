/*
 * Turns plane-wave sources into interleaved 24-bit codes, block by block. The constructor does the
 * slow part: it fills the metadata record, computes complex capsule gains per tone and pre-renders
 * the noise sources into one summed loop. render() adds both up, or writes the counter instead,
 * encodes the result with the record and advances framePosition. Phase, loop position and turning
 * angle all come from that frame number, so the rendered sound does not depend on how a run is
 * split into blocks.
 */
#include "sim/jack/Scene.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

namespace dorvik::sim
{
namespace
{

double rmsPressure(double dbSpl)
{
    // 20 uPa is the 0 dB reference: 94 dB gives 20e-6 * 10^4.7, about 1.002 Pa RMS.
    return 20e-6 * std::pow(10.0, dbSpl / 20.0);
}

bool parseDouble(const std::string& text, double& value)
{
    // strtod returns 0 for an empty text and leaves end on the terminator, which the test below
    // would accept as a number.
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "10x" fails; strtod also accepts "inf" and "nan", which
    // isfinite refuses.
    return end != nullptr && *end == 0 && std::isfinite(value);
}

} // namespace

bool parseSource(const std::string& text, Source& source)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        parts.push_back(part);
    // getline yields no part after a final comma, so "0,0,noise," counts three parts and fails
    // here.
    if (parts.size() != 4)
        return false;
    // Parsed into a local, so the caller's source stays untouched on failure.
    Source s;
    if (!parseDouble(parts[0], s.azimuth) || !parseDouble(parts[1], s.elevation) || !parseDouble(parts[3], s.level))
        return false;
    if (parts[2] == "noise")
        s.signal = Source::Signal::Noise;
    else if (parts[2].rfind("tone:", 0) == 0)
    {
        s.signal = Source::Signal::Tone;
        if (!parseDouble(parts[2].substr(5), s.frequency) || s.frequency <= 0.0)
            return false;
    }
    else
        return false;
    source = s;
    return true;
}

double azimuthAt(const Source& source, double degreesPerSecond, uint64_t frame, double sampleRate)
{
    // The angle grows without wrapping at 360: 90 degrees/s at frame 48000 and 96 kHz adds 45.
    return source.azimuth + degreesPerSecond * static_cast<double>(frame) / sampleRate;
}

void Scene::updateGains(Tone& tone, uint64_t frame) const
{
    const double az = azimuthAt(tone.source, options.turnRate, frame, rate);
    // The turn is applied in world coordinates and only then rotated into the body frame, so the
    // mount does not tilt the turning axis.
    const array::Vec3 body = array::rotate(mountRotation, array::directionFromAngles(az, tone.source.elevation));
    const auto responses = array::capsuleResponses(body, tone.source.frequency, speed);
    tone.gains.resize(responses.size());
    for (size_t m = 0; m < responses.size(); ++m)
        tone.gains[m] = responses[m] * tone.amplitude;
}

int32_t Scene::counterValue(uint64_t frame, int channel)
{
    // Runs from -4194304 at frame 0, channel 0 to 4194303, then wraps.
    return static_cast<int32_t>((frame + static_cast<uint64_t>(channel)) & 0x7FFFFF) - (1 << 22);
}

Scene::Scene(const SceneOptions& o, double sampleRate) : options(o), rate(sampleRate)
{
    metadata.values[0] = static_cast<float>(options.temperature);
    for (int i = 0; i < 3; ++i)
        metadata.values[i + 1] = static_cast<float>(options.orientation[static_cast<size_t>(i)]);
    metadata.deviceCode = options.deviceTag;
    metadata.state = 2;
    // speed and mountRotation stay zero here; render() reads neither in counter mode.
    if (options.counter)
        return;

    const double c = array::speedOfSound(options.temperature);
    const array::Mat3 r = array::orientationRotation(options.mount);
    // Both members must be set before updateGains() below, which reads them.
    speed = c;
    mountRotation = r;
    std::mt19937_64 random(options.seed);
    for (const auto& s : options.sources)
    {
        const array::Vec3 body = array::rotate(r, array::directionFromAngles(s.azimuth, s.elevation));
        const double p = rmsPressure(s.level);
        if (s.signal == Source::Signal::Tone)
        {
            // The level is RMS and a sine's peak is sqrt(2) higher: 1.002 Pa becomes about 1.417.
            Tone tone{s, p * std::sqrt(2.0), {}};
            updateGains(tone, 0);
            tones.push_back(std::move(tone));
            continue;
        }
        // Noise: a seeded loop, rendered circularly through the capsule filters.
        const int loop = std::max(1024, options.noiseLoopFrames);
        constexpr int taps = 256;
        std::normal_distribution<float> normal(0.0f, static_cast<float>(p));
        std::vector<float> noise(static_cast<size_t>(loop));
        for (auto& v : noise)
            v = normal(random);
        // The loop's first 256 frames are repeated at its end. Dropping the first 256 rendered
        // frames then removes the filters' run-in, and the loop's end joins its start without a
        // step.
        std::vector<float> extended(static_cast<size_t>(loop + taps));
        for (size_t i = 0; i < extended.size(); ++i)
            extended[i] = noise[i % static_cast<size_t>(loop)];
        const auto rendered = array::renderPlaneWave(extended, body, rate, taps, c);
        noiseLoop.resize(static_cast<size_t>(loop) * kChannels, 0.0f);
        noiseFrames = loop;
        for (size_t i = 0; i < noiseLoop.size(); ++i)
            noiseLoop[i] += rendered[static_cast<size_t>(taps) * kChannels + i];
    }
}

void Scene::reserve(int frames)
{
    if (scratch.size() < static_cast<size_t>(frames) * kChannels)
        scratch.resize(static_cast<size_t>(frames) * kChannels);
}

void Scene::render(int32_t* codes, int frames)
{
    if (frames <= 0)
        return;
    reserve(frames);
    float* out = scratch.data();
    float gain = kDefaultEncodeGain;
    if (options.counter)
    {
        // v / 2^22 encodes to the code 2 v (+ record bit) with gain 1, exactly.
        gain = 1.0f;
        for (int t = 0; t < frames; ++t)
            for (int ch = 0; ch < kChannels; ++ch)
                out[t * kChannels + ch] =
                    static_cast<float>(counterValue(framePosition + static_cast<uint64_t>(t), ch)) / 4194304.0f;
    }
    else
    {
        std::fill(out, out + static_cast<size_t>(frames) * kChannels, 0.0f);
        for (int t = 0; t < frames; ++t)
        {
            const uint64_t f = framePosition + static_cast<uint64_t>(t);
            float* frame = out + static_cast<size_t>(t) * kChannels;
            for (auto& tone : tones)
            {
                if (options.turnRate != 0.0 && f % kMoveUpdateFrames == 0)
                    updateGains(tone, f);
                // Phase from the frame number, so the tone stays continuous over any run.
                const double cycles = std::fmod(static_cast<double>(f) * tone.source.frequency, rate) / rate;
                // The imaginary part of gain times phasor is a sine with the capsule's own
                // amplitude and phase.
                const std::complex<double> phasor = std::polar(1.0, 2.0 * M_PI * cycles);
                for (int ch = 0; ch < kChannels; ++ch)
                    frame[ch] += static_cast<float>((tone.gains[static_cast<size_t>(ch)] * phasor).imag());
            }
            if (noiseFrames > 0)
            {
                const float* n = noiseLoop.data() + (f % static_cast<uint64_t>(noiseFrames)) * kChannels;
                for (int ch = 0; ch < kChannels; ++ch)
                    frame[ch] += n[ch];
            }
        }
    }
    encodeLsbCodes(metadata, out, frames, kChannels, kBits, gain, codes);
    framePosition += static_cast<uint64_t>(frames);
}

} // namespace dorvik::sim
