// Outputs 1 and 2 as documents make them: the recording output stays flat, the view takes
// output 0's orientation, and existing outputs are left alone.
#include "app/document/DocumentOutputs.h"
#include "../files/TestDir.h"

#include "data/files/RecordingFile.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "fft/ParallelPool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

using namespace dorvik;

namespace
{
// Amplitude ratio in dB of the 4 kHz and 1 kHz parts of channel c over frames [0, n).
double ratio4kTo1k(const std::vector<float>& frames, int channels, int c, int n, double rate)
{
    // Correlates the channel with a complex exponential at f. Over whole periods of both tones the
    // other tone sums to zero, so each amplitude is measured alone; n must be chosen for that.
    auto amplitude = [&](double f) {
        std::complex<double> sum = 0.0;
        for (int t = 0; t < n; ++t)
            sum += double(frames[size_t(t) * size_t(channels) + size_t(c)]) *
                   std::polar(1.0, -2.0 * M_PI * f * double(t) / rate);
        return std::abs(sum);
    };
    // The factor from the number of frames is the same in both amplitudes and cancels, as does a
    // gain common to both tones. Equal tones give 0 dB.
    return 20.0 * std::log10(amplitude(4000.0) / amplitude(1000.0));
}

// Output 2's newest n frames after a second of the recording went through the engine.
std::vector<float> renderOutput2(RecordingFile& rec, float presence, int n)
{
    InputState s("", false);
    s.addOutput(0)->setBeamformer("Omnidirectional");
    addDocumentOutputs(s);
    // 0 leaves the presence setting as addDocumentOutputs made it, so the flat case tests the
    // documents' own default.
    if (presence != 0.0f)
        s.getOutput(2)->presence_f = presence;
    s.setFileSource(&rec, 1.0f);
    s.procInterval = 0.01;
    s.nIntervalBuffer = 4;
    // The same recording serves both renderings, so each starts again from its first frame.
    rec.seekFrames(0);
    auto in = std::dynamic_pointer_cast<FileInput>(s.apply(nullptr));
    EXPECT_NE(in, nullptr);
    auto out2 = in->getOutput(2);
    EXPECT_NE(out2, nullptr);
    EXPECT_EQ(out2->numChannels(), 84);
    // One second at 96 kHz, hop by hop. Reading, pulling and then processing output 2 keeps the
    // output in step with its input.
    for (int pulled = 0; pulled < 96000; pulled += in->getHop())
    {
        in->readFromFile(0.0f);
        in->pull(in->getHop(), processPool);
        out2->process(processPool);
    }
    std::vector<float> out(size_t(n) * 84);
    // Starts n frames before the write position, so the start-up of the filters is left out. n has
    // to fit the output's buffer.
    CyclicalBufferReader<float> reader(out2.get(), out2->getPosition() - n);
    reader.extractZero(n, out.data());
    return out;
}
} // namespace

TEST(DocumentOutputs, RecordingOutputIsFlatAndThePeakIsTheControl)
{
    TestDir dir;
    const double rate = 96000.0;
    RecordingFile rec(96000, 84);
    std::vector<float> frames(96000 * 84);
    // Both tones have the same level and every channel the same signal, so any difference in the
    // ratio comes from the engine.
    for (int t = 0; t < 96000; ++t)
        for (int c = 0; c < 84; ++c)
            frames[size_t(t) * 84 + size_t(c)] =
                float(0.3 * std::sin(2.0 * M_PI * 1000.0 * t / rate) + 0.3 * std::sin(2.0 * M_PI * 4000.0 * t / rate));
    Metadata m;
    m.deviceCode = 1;
    m.values[0] = 25.0f;
    rec.writeFrames(frames.data(), 96000, m);

    // At 96 kHz these are 250 periods of 1 kHz and 1000 of 4 kHz.
    const int n = 24000; // 250 ms: whole periods of both tones
    const auto flat = renderOutput2(rec, 0.0f, n);
    const auto peaked = renderOutput2(rec, 4000.0f, n);
    for (int c : {0, 41, 83})
    {
        EXPECT_NEAR(ratio4kTo1k(flat, 84, c, n, rate), 0.0, 0.1) << "channel " << c;
        // Without the sign: the control only has to show that the measurement notices a presence
        // peak, whichever way it shifts the ratio.
        EXPECT_GT(std::fabs(ratio4kTo1k(peaked, 84, c, n, rate)), 1.0) << "channel " << c;
    }
}

TEST(DocumentOutputs, ViewTakesOutput0sOrientationAndExistingOutputsStay)
{
    InputState s("", false);
    auto out0 = s.addOutput(0);
    out0->setBeamformer("Cardioid");
    out0->setOrientation("side-address");
    addDocumentOutputs(s);
    auto view = s.getOutput(1);
    auto raw = s.getOutput(2);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(view->beamformerName(), "Ambisonics 1st order");
    EXPECT_EQ(view->orientationName(), "side-address");
    EXPECT_EQ(view->LF, 0.0f);
    EXPECT_EQ(view->bufferSize, 9600);
    EXPECT_EQ(raw->beamformerName(), "Raw array input");
    EXPECT_EQ(raw->LF, 0.0f);
    EXPECT_EQ(raw->presence_f, 0.0f);
    EXPECT_EQ(raw->bufferSize, 48000);

    // A second document leaves them (and start) as they are.
    s.start = true;
    addDocumentOutputs(s);
    // Compares pointers, so an output replaced by an equal new one would fail as well.
    EXPECT_EQ(s.getOutput(1), view);
    EXPECT_EQ(s.getOutput(2), raw);
    EXPECT_TRUE(s.start);

    removeDocumentOutputs(s);
    EXPECT_EQ(s.getOutput(1), nullptr);
    EXPECT_EQ(s.getOutput(2), nullptr);
    // Removal takes the documents' two outputs and leaves output 0, the same object as before.
    EXPECT_EQ(s.getOutput(0), out0);
}
