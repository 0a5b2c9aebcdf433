// The sound scene of the simulated microphone: plane-wave sources rendered through the
// array model into the 84 capsule signals, quantised to 24-bit codes with the metadata
// record in the least significant bits of channels 0 to 79. Deterministic for a seed.
#pragma once

#include "data/files/Metadata.h"
#include "sim/array/ArrayModel.h"

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace dorvik::sim
{

struct Source
{
    enum class Signal
    {
        Tone,
        Noise,
    };
    double azimuth = 0.0;   // degrees, counter-clockwise from the front
    double elevation = 0.0; // degrees
    Signal signal = Signal::Tone;
    double frequency = 1000.0; // Hz (tones)
    double level = 94.0;       // dB SPL re 20 uPa, RMS at the sphere's centre
};

// Azimuth of a source at a frame of a scene whose tones turn at `rate` degrees per second.
double azimuthAt(const Source& source, double degreesPerSecond, uint64_t frame, double sampleRate);

struct SceneOptions
{
    std::vector<Source> sources;
    double temperature = 25.0;              // degrees Celsius, also in the record
    array::Vec3 orientation{0.0, 1.0, 0.0}; // the record's orientation vector (upright)
    array::Orientation mount = array::Orientation::vertical;
    uint64_t seed = 1;
    uint16_t deviceTag = 1;
    // Frame counter mode: channel c of frame f carries ((f + c) mod 2^23) - 2^22 in its
    // upper 23 bits (the record in the LSB as always); no acoustic rendering.
    bool counter = false;
    int noiseLoopFrames = 16384;
    // Tones turn counter-clockwise around the world's vertical axis at this rate (degrees
    // per second); their capsule gains follow every kMoveUpdateFrames frames.
    double turnRate = 0.0;
};

// Parses "az,el,tone:1000,94" or "az,el,noise,80"; false on malformed text.
bool parseSource(const std::string& text, Source& source);

class Scene
{
public:
    static constexpr int kChannels = array::kCapsules;
    static constexpr int kBits = 24;

    Scene(const SceneOptions& options, double sampleRate);

    // The next `frames` frames as 24-bit codes, interleaved (frame t, channel c at t * 84 + c).
    // Allocates nothing once frames has been reserved.
    void render(int32_t* codes, int frames);
    void reserve(int frames);

    uint64_t position() const { return framePosition; }
    const Metadata& record() const { return metadata; }

    // The counter mode's value of channel c at frame f (upper 23 bits of the code).
    static int32_t counterValue(uint64_t frame, int channel);

private:
    static constexpr int kMoveUpdateFrames = 96;

    struct Tone
    {
        Source source;
        double amplitude;                        // peak pressure, Pa
        std::vector<std::complex<double>> gains; // amplitude x capsule response, per capsule
    };
    void updateGains(Tone& tone, uint64_t frame) const;

    SceneOptions options;
    double rate;
    Metadata metadata;
    std::vector<Tone> tones;
    std::vector<float> noiseLoop; // noiseLoopFrames x 84, summed over the noise sources
    int noiseFrames = 0;
    std::vector<float> scratch;
    uint64_t framePosition = 0;
    double speed = 0.0;
    array::Mat3 mountRotation{};
};

} // namespace dorvik::sim
