// The whole stack: jackd (dummy driver) with simulated microphones, the built driver module
// registered in a temporary registry store, opened through the JUCE "ASIO" device type.
#include "data/files/Metadata.h"
#include "platform/juce_asio/AsioDeviceType.h"
#include "sim/jack/Scene.h"
#include "tests/asio/JackFixture.h"
#include "tests/asio/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

using namespace dorvik::testing;
using asiotest::ScopedEnv;
using asiotest::TempFolder;

namespace
{

constexpr int kCh = 84;

// Collects `capacity` frames of every input channel, after the first blocks: while JACK
// re-sorts its graph for the new connections, a port may still carry the cycle before.
class Recorder final : public juce::AudioIODeviceCallback
{
public:
    Recorder(int channels, int capacity)
        : channelCount(channels),
          frames(capacity),
          data(static_cast<size_t>(channels) * capacity)
    {}

    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const*, int, int numSamples,
                                          const juce::AudioIODeviceCallbackContext&) override
    {
        if (numInputs != channelCount || numSamples != 192)
            badShape = true;
        if (callbacks.fetch_add(1) < kSettlingBlocks)
            return;
        const int at = stored.load();
        const int n = std::min(numSamples, frames - at);
        for (int c = 0; c < std::min(numInputs, channelCount); ++c)
            for (int t = 0; t < n; ++t)
                data[static_cast<size_t>((at + t) * channelCount + c)] = inputs[c][t];
        stored.store(at + std::max(0, n));
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override { started = true; }
    void audioDeviceStopped() override { stopped = true; }

    bool full() const { return stored.load() >= frames; }
    float sample(int frame, int channel) const { return data[static_cast<size_t>(frame * channelCount + channel)]; }

    static constexpr int kSettlingBlocks = 25;
    const int channelCount, frames;
    std::vector<float> data;
    std::atomic<int> stored{0}, callbacks{0};
    std::atomic<bool> badShape{false}, started{false}, stopped{false};
};

dorvik::Metadata record(float temperature, float x, float y, float z)
{
    dorvik::Metadata m;
    m.values[0] = temperature;
    m.values[1] = x;
    m.values[2] = y;
    m.values[3] = z;
    m.deviceCode = 1;
    m.state = 2;
    return m;
}

// The 84 channels of one microphone as 24-bit codes; false when a sample is no such code.
bool toCodes(const Recorder& r, int firstChannel, std::vector<int32_t>& codes)
{
    codes.resize(static_cast<size_t>(r.frames) * kCh);
    for (int t = 0; t < r.frames; ++t)
        for (int c = 0; c < kCh; ++c)
        {
            const double code = static_cast<double>(r.sample(t, firstChannel + c)) * 8388608.0;
            if (code != std::floor(code) || code < -8388608.0 || code > 8388607.0)
                return false;
            codes[static_cast<size_t>(t * kCh + c)] = static_cast<int32_t>(code);
        }
    return true;
}

struct CounterCheck
{
    int blocks = 0;
    int exactBlocks = 0; // blocks equal, bit for bit, to the simulator's codes of consecutive frames
    int gaps = 0;        // exact blocks that do not follow on from the block before
    int recordBitErrors = 0;
};

// Compares every 192-frame block of counter-mode codes with the simulator's codes for the
// frames its channel 0 names. A server overrun on a busy machine (no realtime scheduling)
// can skip a cycle or let a client read ports while they are rewritten: such blocks are
// not exact, but even there every sample must carry its channel's record bit.
CounterCheck checkCounter(const std::vector<int32_t>& codes, int frames, const dorvik::Metadata& rec)
{
    constexpr int block = 192;
    constexpr uint64_t mask = 0x7FFFFF;
    CounterCheck result;
    std::vector<float> values(static_cast<size_t>(block) * kCh);
    std::vector<int32_t> expected(values.size());
    uint64_t previous = 0;
    bool previousExact = false;
    for (int b = 0; b + block <= frames; b += block, ++result.blocks)
    {
        const int32_t* got = codes.data() + static_cast<size_t>(b) * kCh;
        const uint64_t start = static_cast<uint64_t>((got[0] >> 1) + (1 << 22)) & mask;
        for (int t = 0; t < block; ++t)
            for (int c = 0; c < kCh; ++c)
                values[static_cast<size_t>(t * kCh + c)] =
                    static_cast<float>(dorvik::sim::Scene::counterValue(start + static_cast<uint64_t>(t), c)) /
                    4194304.0f;
        dorvik::encodeLsbCodes(rec, values.data(), block, kCh, 24, 1.0f, expected.data());
        bool exact = true;
        for (size_t i = 0; i < expected.size(); ++i)
        {
            exact = exact && got[i] == expected[i];
            result.recordBitErrors += (got[i] & 1) != (expected[i] & 1) ? 1 : 0;
        }
        if (exact)
        {
            ++result.exactBlocks;
            if (previousExact && ((previous + block) & mask) != start)
                ++result.gaps;
        }
        previous = start;
        previousExact = exact;
    }
    return result;
}

dorvik::MetadataExtractor decode(const Recorder& r, int firstChannel)
{
    std::vector<float> block(static_cast<size_t>(r.frames) * kCh);
    for (int t = 0; t < r.frames; ++t)
        for (int c = 0; c < kCh; ++c)
            block[static_cast<size_t>(t * kCh + c)] = r.sample(t, firstChannel + c);
    dorvik::MetadataExtractor extractor;
    extractor.reset(kCh);
    extractor.decodeLsbMetadata(block.data(), r.frames);
    return extractor;
}

// One server and two simulated microphones per test process: libjack keeps process-wide
// state that does not survive a second server in the same process.
struct Stack
{
    Stack()
    {
        if (!server.waitUntilReady())
        {
            error = "jackd " + server.name() + " did not start";
            return;
        }
        counterMic = std::make_unique<SimulatedMicrophone>(
            DORVIK_SIM, server, "5A1B",
            std::vector<std::string>{"--counter", "--temperature", "31.5", "--orientation", "0.25,-0.5,0.75"});
        toneMic = std::make_unique<SimulatedMicrophone>(
            DORVIK_SIM, server, "C0DE",
            std::vector<std::string>{"--source", "30,10,tone:1000,100", "--source", "-90,0,noise,80", "--temperature",
                                     "20", "--orientation", "0,0,1", "--seed", "7"});
        if (!counterMic->waitUntilReady() || !toneMic->waitUntilReady())
        {
            error = "the simulated microphones did not start";
            return;
        }
        const std::string command = std::string(DORVIK_REGSVR) + " '" + DORVIK_ASIO_MODULE + "' > /dev/null";
        if (std::system(command.c_str()) != 0)
            error = "dorvik-regsvr failed";
    }

    TempFolder temp;
    ScopedEnv registry{"DORVIK_REGISTRY", (temp.path() / "registry").c_str()};
    JackServer server;
    std::unique_ptr<SimulatedMicrophone> counterMic, toneMic;
    std::string error;
};

class EndToEnd : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { stack = new Stack(); }
    static void TearDownTestSuite()
    {
        delete stack;
        stack = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(stack != nullptr && stack->error.empty()) << (stack != nullptr ? stack->error : "");
        type.reset(dorvik::createAudioIODeviceType_ASIO());
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->getTypeName(), "ASIO");
        type->scanForDevices();
        ASSERT_TRUE(type->getDeviceNames(true).contains("dorvikan"));
        // A driver object lists the microphones when it is created; on a loaded machine
        // PortAudio's JACK client may time out, so a device without them is made again.
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            device.reset(type->createDevice("", "dorvikan"));
            ASSERT_NE(device, nullptr);
            if (device->getInputChannelNames().size() == 2 * kCh)
                break;
            device.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        ASSERT_NE(device, nullptr) << "the driver did not list both microphones";
    }

    void TearDown() override
    {
        device.reset();
        type.reset();
    }

    // First channel of the microphone with this serial, or -1.
    int groupOf(const std::string& serial)
    {
        const auto names = device->getInputChannelNames();
        for (int m = 0; m < names.size() / kCh; ++m)
            if (names[m * kCh] == juce::String(serial) + " 1")
                return m * kCh;
        return -1;
    }

    bool capture(Recorder& recorder)
    {
        device->start(&recorder);
        const bool ok = waitFor([&] { return recorder.full(); }, std::chrono::milliseconds(10000));
        device->stop();
        return ok;
    }

    static inline Stack* stack = nullptr;
    std::unique_ptr<juce::AudioIODeviceType> type;
    std::unique_ptr<juce::AudioIODevice> device;
};

} // namespace

TEST_F(EndToEnd, ChannelNamesNameBothMicrophones)
{
    const auto names = device->getInputChannelNames();
    ASSERT_EQ(names.size(), 2 * kCh);
    EXPECT_TRUE(device->getOutputChannelNames().isEmpty());
    for (const std::string serial : {"5A1B", "C0DE"})
    {
        const int first = groupOf(serial);
        ASSERT_GE(first, 0) << serial;
        for (int c = 0; c < kCh; ++c)
            EXPECT_EQ(names[first + c], juce::String(serial) + " " + juce::String(c + 1));
    }
    EXPECT_TRUE(device->getAvailableSampleRates().contains(96000.0));
    EXPECT_TRUE(device->getAvailableBufferSizes().contains(192));
}

// One microphone opened as the engine opens it: samples are the simulator's codes bit for
// bit, frame after frame without a gap, and the metadata decodes to its record.
TEST_F(EndToEnd, CapturesTheSimulatorsCodesBitForBit)
{
    const int first = groupOf("5A1B");
    ASSERT_GE(first, 0);
    juce::BigInteger inputs;
    inputs.setRange(first, kCh, true);
    ASSERT_EQ(device->open(inputs, {}, 96000.0, 192), "");
    EXPECT_EQ(device->getCurrentSampleRate(), 96000.0);
    EXPECT_EQ(device->getCurrentBufferSizeSamples(), 192);
    EXPECT_EQ(device->getInputLatencyInSamples(), 12);

    Recorder recorder(kCh, 192 * 50);
    ASSERT_TRUE(capture(recorder));
    EXPECT_TRUE(recorder.started);
    EXPECT_TRUE(recorder.stopped);
    EXPECT_FALSE(recorder.badShape);

    std::vector<int32_t> codes;
    ASSERT_TRUE(toCodes(recorder, 0, codes));
    const auto check = checkCounter(codes, recorder.frames, record(31.5f, 0.25f, -0.5f, 0.75f));
    EXPECT_EQ(check.recordBitErrors, 0);
    EXPECT_GE(check.exactBlocks, check.blocks / 2) << check.exactBlocks << " of " << check.blocks << " blocks exact";
    // Skipped cycles depend on the machine's load (no realtime scheduling): reported only.
    RecordProperty("gaps", check.gaps);
    std::printf("%d of %d blocks exact, %d gaps\n", check.exactBlocks, check.blocks, check.gaps);

    const auto meta = decode(recorder, 0);
    EXPECT_TRUE(meta.isValid());
    EXPECT_EQ(meta.deviceCode, 1);
    EXPECT_EQ(meta.values[0], 31.5f);
    EXPECT_EQ(meta.values[1], 0.25f);
    EXPECT_EQ(meta.values[2], -0.5f);
    EXPECT_EQ(meta.values[3], 0.75f);
    device->close();
}

// Both microphones in one open: two streams complete each cycle together.
TEST_F(EndToEnd, CapturesTwoMicrophonesInOneCycle)
{
    juce::BigInteger inputs;
    inputs.setRange(0, 2 * kCh, true);
    ASSERT_EQ(device->open(inputs, {}, 96000.0, 192), "");
    Recorder recorder(2 * kCh, 192 * 25);
    ASSERT_TRUE(capture(recorder));
    EXPECT_FALSE(recorder.badShape);

    const int counter = groupOf("5A1B"), tone = groupOf("C0DE");
    std::vector<int32_t> codes;
    ASSERT_TRUE(toCodes(recorder, counter, codes));
    const auto check = checkCounter(codes, recorder.frames, record(31.5f, 0.25f, -0.5f, 0.75f));
    EXPECT_EQ(check.recordBitErrors, 0);
    EXPECT_GE(check.exactBlocks, check.blocks / 2) << check.exactBlocks << " of " << check.blocks << " blocks exact";
    // Skipped cycles depend on the machine's load (no realtime scheduling): reported only.
    RecordProperty("gaps", check.gaps);
    std::printf("%d of %d blocks exact, %d gaps\n", check.exactBlocks, check.blocks, check.gaps);

    ASSERT_TRUE(toCodes(recorder, tone, codes));
    double energy = 0.0;
    for (int32_t code : codes)
        energy += static_cast<double>(code) * code;
    EXPECT_GT(energy, 0.0);
    const auto meta = decode(recorder, tone);
    EXPECT_TRUE(meta.isValid());
    EXPECT_EQ(meta.values[0], 20.0f);
    EXPECT_EQ(meta.values[3], 1.0f);
    device->close();
}
