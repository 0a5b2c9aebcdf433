/*
 * Checks DeviceRegistry and SoundDev against a scripted FakeDevice instead of sound hardware. The
 * registry tests inject a device factory and a USB probe, scan, and compare the microphones found
 * with the device's channel names, 84 per microphone. The SoundDev tests open a microphone at a
 * channel offset, and most then start it and read back its ring, metadata, position or counters.
 * Starting has to come before delivery, because the fake gets its callback from start.
 */
#include "FakeDevice.h"

#include "engine/Clock.h"
#include "engine/EngineState.h"

#include <gtest/gtest.h>

#include <thread>

using namespace dorvik;
using coretest::FakeDevice;
using coretest::micNames;

namespace
{
// The factory lambda holds its own share of the device, so a test that watches the device's
// lifetime has to replace the factory as well as reset its own pointer.
std::vector<std::shared_ptr<SoundDev>> scanWith(DeviceRegistry& reg, std::shared_ptr<FakeDevice> dev)
{
    reg.setDeviceFactory([dev] { return dev; });
    reg.setUsbProbe([](uint16_t&, uint16_t&) { return false; });
    return reg.scan();
}
} // namespace

TEST(DeviceRegistry, ParsesWholeGroupsOfMatchingNames)
{
    struct Case
    {
        const char* what;
        juce::StringArray names;
        std::vector<std::string> serials;
        std::vector<int> offsets;
    };
    juce::StringArray notConnected = micNames({"0A1B"});
    notConnected.set(0, "Not connected");
    // G is no hex digit, so the first group is dropped while the second keeps its offset of 84
    // instead of moving to 0.
    juce::StringArray badHex = micNames({"0G1B", "0C2D"});
    std::vector<Case> cases = {
        {"168 names", micNames({"0A1B", "0C2D"}), {"0A1B", "0C2D"}, {0, 84}},
        {"170 names", micNames({"0A1B", "0C2D"}, 2), {"0A1B", "0C2D"}, {0, 84}},
        {"83 names",
         [] {
             auto n = micNames({"0A1B"});
             // Removing index 83, the last name, leaves the group one short.
             n.remove(83);
             return n;
         }(),
         {},
         {}},
        {"not connected", notConnected, {}, {}},
        {"letter beyond f", badHex, {"0C2D"}, {84}},
        {"trailing text",
         [] {
             auto n = micNames({"0A1B"});
             n.set(0, "0A1B 1x");
             return n;
         }(),
         {},
         {}},
    };
    for (auto& c : cases)
    {
        DeviceRegistry reg;
        auto list = scanWith(reg, std::make_shared<FakeDevice>(c.names));
        ASSERT_EQ(list.size(), c.serials.size()) << c.what;
        for (size_t i = 0; i < list.size(); ++i)
        {
            EXPECT_EQ(list[i]->serialText(), c.serials[i]) << c.what;
            EXPECT_EQ(list[i]->getChannelOffset(), c.offsets[i]) << c.what;
        }
        // The second scan returns the registered microphones without scanning again.
        reg.setDeviceFactory([] { return nullptr; });
        EXPECT_EQ(reg.scan().size(), c.serials.size()) << c.what;
    }
}

TEST(DeviceRegistry, DuplicateSerialListsRegisteredOneFirstAndKeepsTheDeviceOpen)
{
    DeviceRegistry reg;
    std::atomic<bool> closed{false};
    auto dev = std::make_shared<FakeDevice>(micNames({"ABCD", "ABCD"}));
    dev->closedFlag = &closed;
    std::weak_ptr<FakeDevice> weak = dev;
    auto list = scanWith(reg, dev);
    dev.reset();
    // Releases the factory's share of the device; from here the microphones keep it open.
    reg.setDeviceFactory(nullptr);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], list[1]); // the registered microphone, listed again before the second
    EXPECT_EQ(list[2]->getChannelOffset(), 84);
    list.pop_back(); // the unregistered duplicate goes: the shared device stays open
    EXPECT_FALSE(closed.load());
    list.clear();
    // With the list cleared and no factory set, this microphone can only come from the registry,
    // which therefore still owns it.
    auto again = reg.scan();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->getChannelOffset(), 0);
    EXPECT_FALSE(closed.load());
}

TEST(DeviceRegistry, FirmwareNoticeOnceWhenNothingFoundAndUsbIsOld)
{
    DeviceRegistry reg;
    int notices = 0;
    std::string title, text;
    reg.setNoticeHook([&](const std::string& t, const std::string& x, const std::string&) {
        ++notices;
        title = t;
        text = x;
    });
    reg.setDeviceFactory([] { return nullptr; });
    reg.setUsbProbe([](uint16_t& v, uint16_t& v2) {
        v = 0x0100;
        v2 = 0;
        return true;
    });
    EXPECT_TRUE(reg.scan().empty());
    EXPECT_TRUE(reg.scan().empty());
    // Two empty scans but one notice: the registry remembers having given it.
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(title, "Note");
    EXPECT_EQ(text, "The connected microphone requires a firmware update");
}

TEST(SoundDev, CountedOpenKeepsFirstRingAndReportsErrors)
{
    auto dev = std::make_shared<FakeDevice>(micNames({"0A1B", "0C2D"}));
    SoundDev mic(dev, 84);
    dev->openError = "busy";
    EXPECT_FALSE(mic.open(1000, 96000));
    // A failed open leaves the count at 0 and keeps the device's text as the last error, which the
    // next success clears.
    EXPECT_EQ(mic.getOpenCount(), 0);
    EXPECT_EQ(mic.getLastError(), "busy");
    dev->openError = "";
    EXPECT_TRUE(mic.open(1000, 96000));
    EXPECT_TRUE(mic.getLastError().isEmpty());
    // For offset 84 the mask has 84 bits, the lowest at 84, so the first microphone's channels are
    // not requested.
    EXPECT_EQ(dev->openedInputs.countNumberOfSetBits(), 84);
    EXPECT_EQ(dev->openedInputs.findNextSetBit(0), 84);
    EXPECT_EQ(dev->openedBuffer, 192);
    EXPECT_DOUBLE_EQ(dev->openedRate, 96000.0);
    EXPECT_TRUE(mic.open(5000, 96000));
    // Three calls reach the device twice: the failure and the first success. The last call just
    // raises the count, so its request for 5000 frames does not resize the ring of 1000.
    EXPECT_EQ(dev->opens.load(), 2);
    EXPECT_EQ(mic.ring.getCapacity(), 1000);
    EXPECT_EQ(mic.getOpenCount(), 2);
}

TEST(SoundDev, CaptureCopiesAtMost84ChannelsAndStripsMetadata)
{
    auto dev = std::make_shared<FakeDevice>(micNames({"0A1B"}));
    SoundDev mic(dev, 0);
    ASSERT_TRUE(mic.open(256, 96000));
    mic.start();
    // A record with tag 1 and 21.5 degrees embedded as the microphone does.
    Metadata rec;
    rec.deviceCode = 1;
    rec.values[0] = 21.5f;
    std::vector<float> pa(84 * 192, 0.0f);
    // The level depends on the channel alone, from -1.0 to 2.0 in steps of 0.5; channel 3, checked
    // below, holds 0.5.
    for (int f = 0; f < 192; ++f)
        for (int c = 0; c < 84; ++c)
            pa[size_t(f * 84 + c)] = 0.5f * float(c % 7) - 1.0f;
    std::vector<int32_t> codes(pa.size());
    encodeLsbCodes(rec, pa.data(), 192, 84, 24, kDefaultEncodeGain, codes.data());
    std::vector<std::vector<float>> chans(86, std::vector<float>(192, 0.25f));
    // Splits the interleaved 24-bit codes into one buffer per channel; dividing by 8388608 (2^23)
    // scales them to floats within -1 to 1.
    for (int c = 0; c < 84; ++c)
        for (int f = 0; f < 192; ++f)
            chans[size_t(c)][size_t(f)] = float(codes[size_t(f * 84 + c)]) / 8388608.0f;
    std::vector<const float*> ptrs;
    for (auto& ch : chans)
        ptrs.push_back(ch.data());
    dev->deliverRaw(ptrs.data(), 86, 192); // 86 buffers: the extra two are ignored
    EXPECT_EQ(mic.ring.getPosition(), 192);
    Metadata m = mic.metadataSnapshot();
    EXPECT_EQ(m.state, 2);
    EXPECT_EQ(m.deviceCode, 1);
    EXPECT_NEAR(m.values[0], 21.5f, 1e-3);
    EXPECT_NEAR(mic.ring.data()[5 * 84 + 3], pa[5 * 84 + 3], 1e-3);

    // Fewer buffers and null pointers: the missing channels read as zero.
    std::vector<const float*> few(ptrs.begin(), ptrs.begin() + 10);
    few[2] = nullptr;
    dev->deliverRaw(few.data(), 10, 64);
    // The second delivery starts at frame 192 and its 64 frames end at 256, the ring length asked
    // for, so they can be read without wrapping. Channel 2 had a null pointer, channel 50 no
    // buffer.
    const float* frame = mic.ring.data() + 192 * 84;
    EXPECT_EQ(frame[2], 0.0f);
    EXPECT_EQ(frame[50], 0.0f);
    dev->deliverRaw(nullptr, 84, 64);
    EXPECT_EQ(mic.ring.getPosition(), 320);
    // More than the ring holds in one call: the oldest frames are skipped.
    dev->deliver(300, 84, [](int64_t, int) { return 0.0f; });
    // 320 + 300: the position counts the skipped frames too.
    EXPECT_EQ(mic.ring.getPosition(), 620);
    mic.stop();
}

TEST(SoundDev, FramePositionStaysWithinOneBufferBeforeAndTwoAfter)
{
    auto dev = std::make_shared<FakeDevice>(micNames({"0A1B"}));
    SoundDev mic(dev, 0);
    ASSERT_TRUE(mic.open(4096, 96000));
    mic.start();
    dev->deliver(1920, 84, [](int64_t, int) { return 0.0f; });
    const int64_t w = mic.ring.getPosition();
    // The estimate starts one 192-frame buffer behind the write position. 1 ms at 96 kHz adds 96
    // frames, giving w - 96; five seconds would add 480000, but the result stops two buffers
    // ahead.
    EXPECT_EQ(mic.framePosition(), w - 192); // right after a callback
    dev->now += 1000000;                     // 1 ms later
    EXPECT_EQ(mic.framePosition(), w - 96);
    dev->now += 5000000000LL; // long after
    EXPECT_EQ(mic.framePosition(), w + 384);
    dev->now -= 8000000000LL; // a clock step back
    // The clock now reads earlier than the last callback, so the lower bound applies.
    EXPECT_EQ(mic.framePosition(), w - 192);
    mic.stop();
}

TEST(SoundDevConcurrency, StartStopFromTwoThreadsLeavesCountAndDeviceInStep)
{
    auto dev = std::make_shared<FakeDevice>(micNames({"0A1B"}));
    SoundDev mic(dev, 0);
    ASSERT_TRUE(mic.open(256, 96000));
    auto worker = [&] {
        for (int i = 0; i < 20000; ++i)
        {
            mic.start();
            mic.stop();
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(mic.getStartCount(), 0);
    EXPECT_FALSE(dev->running.load());
    // Compares the two counters with each other, not with a fixed total, so the check holds
    // however the threads interleave.
    EXPECT_EQ(dev->starts.load(), dev->stops.load());
    mic.start();
    EXPECT_TRUE(dev->running.load());
    mic.stop();
    mic.stop(); // an extra stop does not go below zero
    EXPECT_EQ(mic.getStartCount(), 0);
}
