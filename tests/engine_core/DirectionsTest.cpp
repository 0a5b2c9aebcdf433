// Through the whole engine with the compiled-in filter sets: a recording of simulated plane
// waves (the array model at 96 kHz, written by the recording writer) played through a file
// input and its Outputs the way the application's playback renders a host block, at host
// rates of 96 and 48 kHz. Checks gains, nulls and first-order directions.
#include "data/files/RecordingFile.h"
#include "engine/EngineState.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "engine/Resample.h"
#include "fft/ParallelPool.h"
#include "sim/array/ArrayModel.h"
#include "ui/DirectionAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

using namespace dorvik;
namespace arr = dorvik::array;

namespace
{
constexpr double kRate = 96000.0;
constexpr int kSegment = 19200; // 0.2 s per direction
constexpr double kTones[2] = {1000.0, 5000.0};

struct Direction
{
    double az, el;
};
// Front, back, left, the hypercardioid's null cone, and two oblique directions.
const std::vector<Direction> kDirections = {{0, 0}, {180, 0}, {90, 0}, {109.5, 0}, {30, 20}, {-120, -35}};
const char* const kBeamformers[] = {"Omnidirectional", "Cardioid", "Hypercardioid", "Figure-of-eight front",
                                    "Ambisonics 1st order"};
constexpr int kOutputs = 5;

// One recording: each direction in turn, two tones of 0.5 Pa each.
std::unique_ptr<RecordingFile> makeRecording(int orientation)
{
    float r[9];
    OutputState probe;
    probe.setBeamformer("Omnidirectional");
    probe.orientation = orientation;
    const int rank = probe.orientationRotation(r);
    EXPECT_EQ(rank, 3);
    arr::Mat3 rot;
    for (int i = 0; i < 9; ++i)
        rot[size_t(i / 3)][size_t(i % 3)] = r[i];
    auto rec = std::make_unique<RecordingFile>(96000, 84);
    Metadata m;
    m.deviceCode = 1;
    m.values[0] = 25.0f; // the filter sets' design temperature, the model's speed of sound
    const int taps = 256;
    for (size_t s = 0; s < kDirections.size(); ++s)
    {
        // Rendered with the model's lead-in so that the segment is the steady field.
        std::vector<float> mono(size_t(kSegment + taps));
        for (size_t t = 0; t < mono.size(); ++t)
        {
            const double time = double(int64_t(s) * kSegment + int64_t(t) - taps / 2) / kRate;
            mono[t] = float(0.5 * std::sin(2 * M_PI * kTones[0] * time) + 0.5 * std::sin(2 * M_PI * kTones[1] * time));
        }
        const arr::Vec3 world = arr::directionFromAngles(kDirections[s].az, kDirections[s].el);
        auto caps = arr::renderPlaneWave(mono, arr::rotate(rot, world), kRate, taps);
        float* seg = caps.data() + size_t(taps) * 84; // frame taps + u: the field at u
        EXPECT_EQ(rec->writeFrames(seg, kSegment, m), int64_t(kSegment) * 84);
    }
    rec->seekFrames(0);
    return rec;
}

struct Played
{
    std::vector<std::vector<float>> out; // per Output, interleaved host frames
    std::vector<int> channels;
    double hostRate = 0;
};

// The application's playback of a file input: refill, pull up to the interpolation window,
// beam, and resample each Output's ring at the host rate.
Played play(RecordingFile& rec, int orientation, double hostRate)
{
    const int n = 512;
    InputState s("", false);
    s.setFileSource(&rec, 0.1f);
    s.procInterval = double(n) / hostRate;
    s.nIntervalBuffer = 3;
    for (int i = 0; i < kOutputs; ++i)
    {
        auto o = s.addOutput(i);
        o->bufferSize = 16384;
        o->LF = 0;
        o->LFE_f = 0;
        o->presence_boost = 0;
        o->setBeamformer(kBeamformers[i]);
        o->orientation = orientation;
    }
    std::shared_ptr<InputBase> live;
    {
        auto t = s.lock(live);
    }
    auto in = std::dynamic_pointer_cast<FileInput>(loadInput(live));
    Played p;
    p.hostRate = hostRate;
    EXPECT_NE(in, nullptr);
    if (in == nullptr)
        return p;
    std::vector<std::shared_ptr<Output>> outs;
    for (int i = 0; i < kOutputs; ++i)
    {
        outs.push_back(in->getOutput(i));
        EXPECT_NE(outs.back(), nullptr) << kBeamformers[i];
        if (outs.back() == nullptr)
            return p;
        p.channels.push_back(outs.back()->numChannels());
        p.out.emplace_back();
    }
    const double rate = double(in->sampleRate());
    const int64_t total = int64_t(kDirections.size()) * kSegment;
    double playPosition = 0;
    int64_t readPosition = 0;
    std::vector<float> block;
    while (playPosition * hostRate / rate < double(total) * hostRate / rate - n)
    {
        in->readFromFile(0.0f);
        const double newPosition = playPosition + rate * s.procInterval;
        const int64_t requestEnd = int64_t(newPosition + 6.0);
        for (auto& o : outs)
            o->setPosition(in->reader.getPosition() * o->oversample);
        in->pull(int(requestEnd - readPosition), processPool);
        for (size_t i = 0; i < outs.size(); ++i)
        {
            auto& o = *outs[i];
            o.process(processPool);
            block.assign(size_t(n) * size_t(p.channels[i]), 0.0f);
            CyclicalBufferReader<float> reader(&o);
            resample(reader, block.data(), o.oversample * playPosition, o.oversample * rate / hostRate, n,
                     p.channels[i]);
            p.out[i].insert(p.out[i].end(), block.begin(), block.end());
        }
        playPosition = newPosition;
        readPosition = requestEnd;
    }
    return p;
}

// Complex amplitude of a tone in channel ch of Output i over the steady middle of segment s.
std::complex<double> tone(const Played& p, int i, int ch, size_t s, double f)
{
    const double scale = p.hostRate / kRate;
    const int64_t a = int64_t((double(s) * kSegment + 0.08 * kRate) * scale);
    const int64_t len = int64_t(0.1 * p.hostRate); // whole periods of both tones
    const int c = p.channels[size_t(i)];
    std::complex<double> sum = 0;
    for (int64_t t = a; t < a + len; ++t)
        sum += double(p.out[size_t(i)][size_t(t * c + ch)]) * std::polar(1.0, -2 * M_PI * f * double(t) / p.hostRate);
    return sum * 2.0 / double(len);
}

double db(double ratio)
{
    return 20 * std::log10(ratio);
}

class EngineDirections : public ::testing::TestWithParam<double>
{};
} // namespace

TEST_P(EngineDirections, GainsNullsAndFirstOrderDirection)
{
    const int orientation = 0; // "vertical"
    auto rec = makeRecording(orientation);
    ASSERT_EQ(rec->lengthFrames(), int64_t(kDirections.size()) * kSegment);
    const Played p = play(*rec, orientation, GetParam());
    ASSERT_EQ(p.out.size(), size_t(kOutputs));
    ASSERT_EQ(p.channels[4], 4);
    const size_t frames = p.out[0].size();
    ASSERT_GE(double(frames), (double(kDirections.size()) - 0.1) * kSegment * GetParam() / kRate);

    for (double f : kTones)
    {
        const std::string at = std::to_string(int(f)) + " Hz, host " + std::to_string(int(GetParam()));
        // Omnidirectional: the free-field level (0.5 Pa) from every direction.
        for (size_t s = 0; s < kDirections.size(); ++s)
            EXPECT_NEAR(db(std::abs(tone(p, 0, 0, s, f)) / 0.5), 0.0, 0.3) << at << " direction " << s;
        const double cardFront = std::abs(tone(p, 1, 0, 0, f));
        EXPECT_NEAR(db(cardFront / 0.5), 0.0, 0.3) << at;
        EXPECT_GE(db(cardFront / std::abs(tone(p, 1, 0, 1, f))), 20.0) << "cardioid front/back, " << at;
        EXPECT_NEAR(db(std::abs(tone(p, 1, 0, 2, f)) / cardFront), -6.02, 0.5) << "cardioid at 90, " << at;
        const double hyperFront = std::abs(tone(p, 2, 0, 0, f));
        EXPECT_LE(db(std::abs(tone(p, 2, 0, 3, f)) / hyperFront), -20.0) << "hypercardioid null, " << at;
        EXPECT_NEAR(db(std::abs(tone(p, 2, 0, 1, f)) / hyperFront), -6.02, 0.5) << "hypercardioid rear lobe, " << at;
        const double eightFront = std::abs(tone(p, 3, 0, 0, f));
        EXPECT_LE(db(std::abs(tone(p, 3, 0, 2, f)) / eightFront), -20.0) << "figure-of-eight null, " << at;
        EXPECT_NEAR(db(std::abs(tone(p, 3, 0, 1, f)) / eightFront), 0.0, 0.3) << "figure-of-eight rear, " << at;

        // First order: AmbiX W, Y, Z, X; the dominant direction of the bin is the source's.
        for (size_t s = 0; s < kDirections.size(); ++s)
        {
            std::complex<float> c[4];
            for (int ch = 0; ch < 4; ++ch)
                c[ch] = std::complex<float>(tone(p, 4, ch, s, f));
            float dir[3], amplitude = 0;
            PlaneWaveDecomposition::dominantDirection(c, dir, amplitude);
            const arr::Vec3 got = {dir[2], dir[0], dir[1]}; // (Y, Z, X) back to (x, y, z)
            const arr::Vec3 want = arr::directionFromAngles(kDirections[s].az, kDirections[s].el);
            const double norm = std::sqrt(got[0] * got[0] + got[1] * got[1] + got[2] * got[2]);
            const double cosAngle = (got[0] * want[0] + got[1] * want[1] + got[2] * want[2]) / norm;
            EXPECT_LE(std::acos(std::min(1.0, cosAngle)) * 180 / M_PI, 3.0) << at << " direction " << s;
            EXPECT_NEAR(db(std::abs(c[0]) / 0.5), 0.0, 0.3) << "W, " << at << " direction " << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HostRate, EngineDirections, ::testing::Values(96000.0, 48000.0));
