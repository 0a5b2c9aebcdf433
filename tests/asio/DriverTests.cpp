/*
 * Drives the ASIO driver the way a host does, with a fake PortAudio underneath. A test sets the
 * fake's device list, creates the driver, makes buffers, starts it and then pushes blocks in
 * through fakepa::deliver; the driver sorts them into buffer halves and calls the host's
 * bufferSwitch, where the samples are checked. The fake and the routed callback are global, so a
 * test calls fakepa::reset before it creates a driver, and the fixture clears the callback
 * afterwards. The last tests do the same with capture threads running against the driver.
 */
#include "tests/asio/DriverTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

using namespace asiotest;

namespace
{

// Also the stride of the channel numbers: channel c of microphone m is ASIO channel 84 m + c.
constexpr int kCh = 84;

class DriverTest : public ::testing::Test
{
protected:
    // The routed functions capture locals of the test by reference. Left in place, one would be
    // called with dangling references by the next test that delivers a block.
    void TearDown() override { onBufferSwitch() = nullptr; }

    static std::vector<fakepa::Device> twoMicrophones()
    {
        // The microphones are PortAudio devices 0 and 2, with an ordinary device between them.
        // ASIO channels 84 to 167 therefore belong to device 2, and a mix-up of microphone number
        // and device number shows.
        return {{"Dorvikan 1A2B", paJACK, 84, 0}, {"system", paJACK, 2, 2}, {"hw: dorvikan 00FF (USB)", paALSA, 84, 0}};
    }

    // A block whose sample (t, c) is base + 100 t + c.
    static std::vector<float> block(int frames, float base)
    {
        // The value names its own frame and channel: with base 1000, frame 2 of channel 5 is 1205.
        // All values used here are whole numbers below 2^24, which a float holds exactly, so the
        // tests can compare with equality.
        std::vector<float> b(static_cast<size_t>(frames) * kCh);
        for (int t = 0; t < frames; ++t)
            for (int c = 0; c < kCh; ++c)
                b[static_cast<size_t>(t * kCh + c)] = base + 100.0f * t + c;
        return b;
    }

    static const float* half(const ASIOBufferInfo& b, int h) { return static_cast<const float*>(b.buffers[h]); }
};

std::string channelName(IASIO& d, int32_t c, bool isInput = true, ASIOError* result = nullptr)
{
    ASIOChannelInfo info{};
    info.channel = c;
    info.isInput = isInput ? ASIOTrue : ASIOFalse;
    const ASIOError e = d.getChannelInfo(&info);
    if (result != nullptr)
        *result = e;
    // An empty string stands for a failed query; a caller that needs the code passes result.
    return e == ASE_OK ? std::string(info.name) : std::string();
}

} // namespace

TEST_F(DriverTest, ListsOnlyDevicesThatFollowTheMicrophoneRule)
{
    // Two of the eight entries qualify, so 2 * 84 = 168 inputs are expected. The others each break
    // the rule in one respect, as noted beside them.
    fakepa::reset({
        {"Dorvikan 1A2B", paJACK, 84, 0},           // 0: microphone
        {"system", paJACK, 2, 2},                   // 1
        {"Dorvikan 5555", paJACK, 84, 2},           // 2: has outputs
        {"Dorvikan 7777", paOSS, 84, 0},            // 3: other host API
        {"Dorvikan 8888", paWDMKS, 84, 0},          // 4: not a capture API here
        {"hw: dorvikan 00FF (USB)", paALSA, 84, 0}, // 5: microphone, pattern found inside
        {"Dorvikan 9999", paJACK, 83, 0},           // 6: 83 inputs
        {"Dorvikan", paJACK, 84, 0},                // 7: no serial
    });
    auto d = createDriver();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->init(nullptr), ASIOTrue);
    int32_t ins = -1, outs = -1;
    ASSERT_EQ(d->getChannels(&ins, &outs), ASE_OK);
    EXPECT_EQ(ins, 168);
    EXPECT_EQ(outs, 0);

    const struct
    {
        int32_t channel;
        const char* name;
        // Channels 83 and 84 are the two sides of the border between the microphones: the name
        // restarts at 1 and the group goes up by one.
        int32_t group;
    } cases[] = {{0, "1A2B 1", 0}, {83, "1A2B 84", 0}, {84, "00FF 1", 1}, {85, "00FF 2", 1}, {167, "00FF 84", 1}};
    for (const auto& c : cases)
    {
        ASIOChannelInfo info{};
        info.channel = c.channel;
        info.isInput = ASIOTrue;
        ASSERT_EQ(d->getChannelInfo(&info), ASE_OK) << c.channel;
        EXPECT_STREQ(info.name, c.name);
        EXPECT_EQ(info.channelGroup, c.group);
        EXPECT_EQ(info.type, ASIOSTFloat32LSB);
        EXPECT_EQ(info.isActive, ASIOFalse);
    }
    // An output can be asked for although the driver reports none. The call succeeds, since
    // channelName would return an empty string otherwise.
    EXPECT_EQ(channelName(*d, 0, false), "Not connected");

    // The streams go to the PortAudio devices of the microphones.
    ASIOBufferInfo infos[] = {input(84), input(0)};
    auto callbacks = hostCallbacks();
    ASSERT_EQ(d->createBuffers(infos, 2, 192, &callbacks), ASE_OK);
    const auto opens = fakepa::openCalls();
    ASSERT_EQ(opens.size(), 2u);
    // Microphone 1 is PortAudio device 5, as the entries between do not count. It is opened first
    // because its channel stands first in the buffer list.
    EXPECT_EQ(opens[0].device, 5);
    EXPECT_EQ(opens[1].device, 0);
}

TEST_F(DriverTest, ChannelsOutsideTheMicrophonesAreInvalidAndNothingIsWritten)
{
    fakepa::reset(twoMicrophones());
    auto d = createDriver();
    // 0 to 167 are valid. 168 is the first beyond, -84 divides evenly by the channel count and so
    // looks like channel 0 of a microphone -1, and the two extremes would overflow careless
    // arithmetic.
    for (int32_t c : {168, -1, -84, INT_MIN, INT_MAX})
    {
        ASIOChannelInfo info;
        // The pattern makes stray writes visible: after a refused call the struct must still equal
        // the copy taken before it.
        std::memset(&info, 0xAB, sizeof info);
        info.channel = c;
        info.isInput = ASIOTrue;
        ASIOChannelInfo before = info;
        EXPECT_EQ(d->getChannelInfo(&info), ASE_InvalidParameter) << c;
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << c;
    }
    EXPECT_EQ(d->getChannelInfo(nullptr), ASE_InvalidParameter);
}

TEST_F(DriverTest, WithoutPortAudioThereAreNoMicrophonesAndNothingFails)
{
    fakepa::reset(twoMicrophones());
    // Must be set before the driver is created for the driver to meet the failure.
    fakepa::failInitialize(paInternalError);
    {
        auto d = createDriver();
        int32_t ins = -1, outs = -1;
        d->getChannels(&ins, &outs);
        EXPECT_EQ(ins, 0);
        ASIOBufferInfo infos[] = {input(0)};
        auto callbacks = hostCallbacks();
        // Hosts still get working buffers without a microphone; there is just no stream behind
        // them, and start and stop have nothing to do.
        EXPECT_EQ(d->createBuffers(infos, 1, 192, &callbacks), ASE_OK);
        EXPECT_EQ(fakepa::openStreams(), 0);
        EXPECT_EQ(d->start(), ASE_OK);
        EXPECT_EQ(d->stop(), ASE_OK);
    }
    // Checked after the scope has released the driver. Pa_Terminate must be paired with a
    // successful Pa_Initialize, and there was none.
    EXPECT_EQ(fakepa::terminateCalls(), 0);
}

TEST_F(DriverTest, SizesAndLatenciesFollowTheRate)
{
    fakepa::reset(twoMicrophones());
    auto d = createDriver();
    ASIOSampleRate rate = 0;
    d->getSampleRate(&rate);
    EXPECT_EQ(rate, 48000.0);

    const struct
    {
        double rate;
        // The sizes scale with the rate: the maximum is 30 ms, the preferred size 2 ms and the
        // latency 0.125 ms, with fractions cut off. At 44100 Hz that is 1323, 88 (from 88.2) and 5
        // (from 5.51) samples.
        int32_t maxSize, preferred, latency;
    } cases[] = {{44100, 1323, 88, 5}, {48000, 1440, 96, 6}, {88200, 2646, 176, 11}, {96000, 2880, 192, 12}};
    for (const auto& c : cases)
    {
        ASSERT_EQ(d->setSampleRate(c.rate), ASE_OK);
        int32_t minSize, maxSize, preferred, granularity, in, out;
        ASSERT_EQ(d->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        EXPECT_EQ(minSize, 16);
        EXPECT_EQ(maxSize, c.maxSize);
        EXPECT_EQ(preferred, c.preferred);
        EXPECT_EQ(granularity, 1);
        ASSERT_EQ(d->getLatencies(&in, &out), ASE_OK);
        EXPECT_EQ(in, c.latency);
        EXPECT_EQ(out, 0);
    }
    EXPECT_EQ(d->canSampleRate(48000.5), ASE_OK);
    // NaN makes every ordered comparison false, so a check written as "too low or too high" would
    // accept it, and 1e300 does not fit an integer type. Both must be refused like an ordinary
    // wrong rate.
    for (double r : {32000.0, 0.0, -48000.0, 1e300, std::nan("")})
        EXPECT_EQ(d->canSampleRate(r), ASE_NoClock) << r;
    // A refused rate changes nothing: the 96000 from the last row of the table stays in force.
    EXPECT_EQ(d->setSampleRate(32000.0), ASE_NoClock);
    d->getSampleRate(&rate);
    EXPECT_EQ(rate, 96000.0);

    EXPECT_EQ(d->setClockSource(0), ASE_OK);
    EXPECT_EQ(d->setClockSource(1), ASE_NotPresent);
    EXPECT_EQ(d->getDriverVersion(), 1);
    EXPECT_EQ(d->controlPanel(), ASE_NotPresent);
    EXPECT_EQ(d->future(1, nullptr), ASE_NotPresent);
    EXPECT_EQ(d->outputReady(), ASE_NotPresent);
}

TEST_F(DriverTest, TextsStayWithinThePublishedSizes)
{
    // 36 characters, longer than a channel name can hold, and the error text below is 300
    // characters long, so each text has to be cut.
    const std::string longSerial = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    fakepa::reset({{"Dorvikan " + longSerial, paJACK, 84, 0}});
    fakepa::failOpen(0, paInternalError);
    fakepa::setErrorText(paInternalError, std::string(300, 'x'));
    auto d = createDriver();

    unsigned char name[40];
    std::memset(name, 0xCD, sizeof name);
    d->getDriverName(reinterpret_cast<char*>(name));
    // The name fills exactly 16 bytes, eight letters and eight zeros; the bytes from 16 on must
    // keep their pattern.
    EXPECT_EQ(std::memcmp(name, "dorvikan\0\0\0\0\0\0\0\0", 16), 0);
    for (int i = 16; i < 40; ++i)
        EXPECT_EQ(name[i], 0xCD) << i;

    ASIOBufferInfo infos[] = {input(0)};
    auto callbacks = hostCallbacks();
    EXPECT_EQ(d->createBuffers(infos, 1, 192, &callbacks), ASE_InvalidMode);
    unsigned char message[200];
    std::memset(message, 0xCD, sizeof message);
    d->getErrorMessage(reinterpret_cast<char*>(message));
    // 123 characters and the terminator make 124 bytes, so the untouched part starts at index 124.
    EXPECT_EQ(std::strlen(reinterpret_cast<char*>(message)), 123u);
    for (int i = 124; i < 200; ++i)
        EXPECT_EQ(message[i], 0xCD) << i;

    // The canary lies behind the info struct, where a write past its end would land.
    struct
    {
        ASIOChannelInfo info;
        unsigned char canary[8];
    } channel;
    std::memset(&channel, 0xCD, sizeof channel);
    channel.info.channel = 83;
    channel.info.isInput = ASIOTrue;
    ASSERT_EQ(d->getChannelInfo(&channel.info), ASE_OK);
    // The name holds 31 characters and a terminator. The serial alone is longer, so the channel
    // number is cut off completely.
    EXPECT_EQ(std::string(channel.info.name), (longSerial + " 84").substr(0, 31));
    for (unsigned char c : channel.canary)
        EXPECT_EQ(c, 0xCD);

    // The count is in (room) and out (sources); nothing is written without room.
    ASIOClockSource clocks[2];
    std::memset(clocks, 0xCD, sizeof clocks);
    const ASIOClockSource untouched = clocks[0];
    int32_t count = 0;
    ASSERT_EQ(d->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(std::memcmp(&clocks[0], &untouched, sizeof untouched), 0);
    count = 2;
    // There is room for two but just one source exists, so the second entry must stay as it was.
    ASSERT_EQ(d->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].index, 0);
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].associatedGroup, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "USB");
    EXPECT_EQ(std::memcmp(&clocks[1], &untouched, sizeof untouched), 0);
}

TEST_F(DriverTest, DeinterleavesIntoAlternatingHalves)
{
    fakepa::reset({{"Dorvikan 1A2B", paJACK, 84, 0}});
    auto d = createDriver();
    ASSERT_EQ(d->setSampleRate(96000.0), ASE_OK);
    constexpr int n = 4;
    // Microphone 0's channels 5, 0 and 83, an output, a channel beyond the last microphone
    // and a negative one (both get halves, neither gets a stream).
    ASIOBufferInfo infos[] = {input(5), input(0), output(0), input(83), input(84), input(-1)};
    constexpr int count = 6;
    auto callbacks = hostCallbacks();
    ASSERT_EQ(d->createBuffers(infos, count, n, &callbacks), ASE_OK);

    for (int k = 0; k < count; ++k)
    {
        // One continuous area in floats: an entry's two halves adjoin, and entry k starts 2 * n *
        // k after entry 0. With n = 4, entry 3 begins at float 24. The overrun check further down
        // relies on this layout.
        EXPECT_EQ(half(infos[k], 1) - half(infos[k], 0), n);
        EXPECT_EQ(half(infos[k], 0) - half(infos[0], 0), 2 * n * k);
    }
    const auto opens = fakepa::openCalls();
    // Six entries but a single stream, since just one microphone is used. It carries all 84
    // channels and the driver picks out the three wanted.
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].device, 0);
    EXPECT_EQ(opens[0].channels, 84);
    EXPECT_EQ(opens[0].format, paFloat32);
    EXPECT_DOUBLE_EQ(opens[0].latency, n / 96000.0);
    EXPECT_FALSE(opens[0].hostApiSpecific);
    EXPECT_FALSE(opens[0].hasOutput);
    EXPECT_EQ(opens[0].rate, 96000.0);
    EXPECT_EQ(opens[0].frames, static_cast<unsigned long>(n));
    EXPECT_EQ(opens[0].flags, paClipOff | paDitherOff);

    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    d->getChannelInfo(&info);
    EXPECT_EQ(info.isActive, ASIOTrue);
    // Active means present in the buffer list, not merely on a microphone whose stream is open.
    info.channel = 1;
    d->getChannelInfo(&info);
    EXPECT_EQ(info.isActive, ASIOFalse);

    std::vector<int32_t> indices;
    std::vector<int64_t> positions;
    onBufferSwitch() = [&](int32_t index) {
        indices.push_back(index);
        ASIOSamples pos;
        ASIOTimeStamp stamp;
        // Read inside the callback, the position is the number of samples before the block being
        // handed over, so the first call sees 0.
        d->getSamplePosition(&pos, &stamp);
        positions.push_back(asioToInt64(pos.hi, pos.lo));
        // The index was pushed already, hence the minus one: the second call has size 2 and
        // expects the block with base 10000.
        const float base = 10000.0f * static_cast<float>(indices.size() - 1);
        for (int t = 0; t < n; ++t)
        {
            EXPECT_EQ(half(infos[0], index)[t], base + 100.0f * t + 5);
            EXPECT_EQ(half(infos[1], index)[t], base + 100.0f * t + 0);
            EXPECT_EQ(half(infos[3], index)[t], base + 100.0f * t + 83);
            // The output and the two channels without a microphone stay silent in both halves.
            for (int k : {2, 4, 5})
                EXPECT_EQ(half(infos[k], index)[t], 0.0f);
        }
    };
    ASSERT_EQ(d->start(), ASE_OK);
    for (int cycle = 0; cycle < 3; ++cycle)
        ASSERT_TRUE(fakepa::deliver(0, block(n, 10000.0f * cycle).data(), n, 1.5 + cycle));
    EXPECT_EQ(indices, (std::vector<int32_t>{0, 1, 0}));
    EXPECT_EQ(positions, (std::vector<int64_t>{0, n, 2 * n}));
    ASIOSamples pos;
    ASIOTimeStamp stamp;
    d->getSamplePosition(&pos, &stamp);
    // After the third block the position stands at the start of the fourth, 3 * 4 = 12.
    EXPECT_EQ(asioToInt64(pos.hi, pos.lo), 3 * n);
    // The last block carried the time 3.5 s, reported in nanoseconds. 3500000000 exceeds a signed
    // 32-bit number, so the low word must be joined as unsigned.
    EXPECT_EQ(asioToInt64(stamp.hi, stamp.lo), 3500000000);

    // A longer block than the half fills the half and no more; a shorter one its frames.
    onBufferSwitch() = [&](int32_t index) { indices.push_back(index); };
    // Twelve frames for a half of four. Frame 3 is the last one kept, with the value 307 for
    // channel 0.
    auto longBlock = block(n + 8, 7.0f);
    ASSERT_TRUE(fakepa::deliver(0, longBlock.data(), n + 8));
    EXPECT_EQ(half(infos[1], 1)[n - 1], 7.0f + 100.0f * (n - 1));
    // Half 0 of entry 2 directly follows half 1 of entry 1 in memory, so a fifth frame would be
    // written here.
    EXPECT_EQ(half(infos[2], 0)[0], 0.0f); // the next entry's half is untouched
    ASSERT_TRUE(fakepa::deliver(0, block(1, 9.0f).data(), 1));
    EXPECT_EQ(half(infos[1], 0)[0], 9.0f);
    // The short block replaced frame 0 only. Frame 1 still holds 20100 from the third cycle, the
    // last one to use half 0; the rest of a half is not cleared.
    EXPECT_EQ(half(infos[1], 0)[1], 100.0f * 1 + 20000.0f);

    // A new start counts from half 0 again.
    ASSERT_EQ(d->stop(), ASE_OK);
    indices.clear();
    ASSERT_EQ(d->start(), ASE_OK);
    ASSERT_TRUE(fakepa::deliver(0, block(n, 0.0f).data(), n));
    EXPECT_EQ(indices, (std::vector<int32_t>{0}));
}

TEST_F(DriverTest, TwoMicrophonesSwitchOnceEveryCycle)
{
    fakepa::reset(twoMicrophones());
    auto d = createDriver();
    constexpr int n = 16;
    ASIOBufferInfo infos[] = {input(84 + 3), input(1)};
    auto callbacks = hostCallbacks();
    ASSERT_EQ(d->createBuffers(infos, 2, n, &callbacks), ASE_OK);
    const auto opens = fakepa::openCalls();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].device, 2); // first appearance in the buffer list
    EXPECT_EQ(opens[1].device, 0);

    std::vector<int32_t> indices;
    onBufferSwitch() = [&](int32_t index) {
        indices.push_back(index);
        // The sizes count from 1 after the push: the first switch expects bases 1000 and 2000, the
        // second 2000 and 4000.
        EXPECT_EQ(half(infos[0], index)[0], 3.0f + 1000.0f * indices.size());
        EXPECT_EQ(half(infos[1], index)[0], 1.0f + 2000.0f * indices.size());
    };
    ASSERT_EQ(d->start(), ASE_OK);
    ASSERT_TRUE(fakepa::deliver(0, block(n, 5.0f).data(), n));
    ASSERT_TRUE(fakepa::deliver(0, block(n, 2000.0f).data(), n)); // overwrites, counts once
    // Two blocks from one microphone do not complete a cycle; the switch waits until the other has
    // delivered too. The first switch then sees the newer block, 2001 on channel 1 and not 6.
    EXPECT_TRUE(indices.empty());
    ASSERT_TRUE(fakepa::deliver(2, block(n, 1000.0f).data(), n));
    EXPECT_EQ(indices, (std::vector<int32_t>{0}));
    // This time the other microphone comes first; the order within a cycle makes no difference.
    ASSERT_TRUE(fakepa::deliver(2, block(n, 2000.0f).data(), n));
    ASSERT_TRUE(fakepa::deliver(0, block(n, 4000.0f).data(), n));
    EXPECT_EQ(indices, (std::vector<int32_t>{0, 1}));
    d->stop();

    // Channels on microphone 1 only: one stream, and each delivery completes a cycle.
    fakepa::reset(twoMicrophones());
    d = createDriver();
    // Channel 100 is channel 16 of microphone 1, so device 0 is not opened and must not be waited
    // for.
    ASIOBufferInfo second[] = {input(100)};
    ASSERT_EQ(d->createBuffers(second, 1, n, &callbacks), ASE_OK);
    ASSERT_EQ(fakepa::openCalls().size(), 1u);
    EXPECT_EQ(fakepa::openCalls()[0].device, 2);
    int switches = 0;
    // The previous callback has to go: it reads through infos, whose buffers belonged to the
    // driver that was just replaced.
    onBufferSwitch() = [&](int32_t) { ++switches; };
    ASSERT_EQ(d->start(), ASE_OK);
    for (int i = 0; i < 3; ++i)
        fakepa::deliver(2, block(n, 0.0f).data(), n);
    EXPECT_EQ(switches, 3);
}

TEST_F(DriverTest, StreamFailuresMapToTheirCodes)
{
    struct Case
    {
        const char* what;
        PaError error;
        ASIOError expected;
    };
    // Any failure to open gives ASE_InvalidMode. For start and stop the cause decides: an
    // unavailable device is ASE_NotPresent, anything else ASE_HWMalfunction.
    const Case cases[] = {
        {"open", paDeviceUnavailable, ASE_InvalidMode}, {"open", paInvalidSampleRate, ASE_InvalidMode},
        {"start", paDeviceUnavailable, ASE_NotPresent}, {"start", paInternalError, ASE_HWMalfunction},
        {"stop", paDeviceUnavailable, ASE_NotPresent},  {"stop", paUnanticipatedHostError, ASE_HWMalfunction}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.error));
        fakepa::reset(twoMicrophones());
        fakepa::setErrorText(c.error, std::string("failure of ") + c.what);
        const std::string what = c.what;
        // The second microphone's stream fails.
        (what == "open" ? fakepa::failOpen : what == "start" ? fakepa::failStart : fakepa::failStop)(2, c.error);
        auto d = createDriver();
        ASIOBufferInfo infos[] = {input(0), input(84)};
        auto callbacks = hostCallbacks();
        // The calls run up to the stage under test, and the stages before it must succeed, so the
        // code compared at the end comes from the right call.
        ASIOError result = d->createBuffers(infos, 2, 192, &callbacks);
        if (what != "open")
        {
            ASSERT_EQ(result, ASE_OK);
            result = d->start();
            if (what != "start")
            {
                ASSERT_EQ(result, ASE_OK);
                result = d->stop();
            }
        }
        EXPECT_EQ(result, c.expected);
        char text[kAsioErrorMessageSize];
        // The host can fetch PortAudio's own text for the failure afterwards.
        d->getErrorMessage(text);
        EXPECT_EQ(std::string(text), std::string("failure of ") + c.what);
    }
}

TEST_F(DriverTest, RejectsBadBufferRequests)
{
    fakepa::reset(twoMicrophones());
    auto d = createDriver();
    ASIOBufferInfo infos[] = {input(0)};
    auto callbacks = hostCallbacks();
    EXPECT_EQ(d->createBuffers(nullptr, 1, 192, &callbacks), ASE_InvalidParameter);
    EXPECT_EQ(d->createBuffers(infos, 0, 192, &callbacks), ASE_InvalidParameter);
    EXPECT_EQ(d->createBuffers(infos, -3, 192, &callbacks), ASE_InvalidParameter);
    EXPECT_EQ(d->createBuffers(infos, 1, 0, &callbacks), ASE_InvalidParameter);
    EXPECT_EQ(d->createBuffers(infos, 1, -192, &callbacks), ASE_InvalidParameter);
    EXPECT_EQ(d->createBuffers(infos, 1, 192, nullptr), ASE_InvalidParameter);
    // Bad arguments are refused before a stream is opened, and the host's list keeps its null
    // pointers.
    EXPECT_EQ(fakepa::openStreams(), 0);
    EXPECT_EQ(infos[0].buffers[0], nullptr);
    EXPECT_EQ(d->getSamplePosition(nullptr, nullptr), ASE_InvalidParameter);
}

// Rebuilding or disposing the buffers while a capture thread delivers: the streams are
// stopped and closed before the memory and the lists change (AddressSanitizer sees a
// write into freed memory otherwise).
TEST_F(DriverTest, RebuildAndDisposeWhileCapturing)
{
    fakepa::reset({{"Dorvikan 1A2B", paJACK, 84, 0}});
    auto d = createDriver();
    auto callbacks = hostCallbacks();
    std::atomic<bool> done{false};
    std::thread capture([&] {
        const auto b = block(64, 1.0f);
        // Delivery fails while no stream is running; the thread then yields and tries again until
        // it is told to finish.
        while (!done.load())
            if (!fakepa::deliver(0, b.data(), 64))
                std::this_thread::yield();
    });
    // Channel counts run from 1 to 7 and sizes from 16 to 64 frames, so the memory changes shape
    // between rounds. Even rounds dispose the buffers; after odd rounds the next createBuffers has
    // to replace them while the stream still runs. As 2 and 7 share no factor, each shape meets
    // both cases.
    for (int round = 0; round < 200; ++round)
    {
        std::vector<ASIOBufferInfo> infos;
        for (int c = 0; c <= round % 7; ++c)
            infos.push_back(input(c * 11));
        ASSERT_EQ(d->createBuffers(infos.data(), static_cast<int32_t>(infos.size()), 16 + 8 * (round % 7), &callbacks),
                  ASE_OK);
        // One stream, not two: the one of the round before must have been closed.
        EXPECT_EQ(fakepa::openStreams(), 1);
        ASSERT_EQ(d->start(), ASE_OK);
        std::this_thread::yield();
        if (round % 2 == 0)
        {
            ASSERT_EQ(d->disposeBuffers(), ASE_OK);
            EXPECT_EQ(fakepa::openStreams(), 0);
        }
    }
    // The thread is joined before the driver is released, so the final counts are read with
    // nothing still delivering.
    done = true;
    capture.join();
    d.reset();
    EXPECT_EQ(fakepa::openStreams(), 0);
    EXPECT_EQ(fakepa::terminateCalls(), 1);
}

// Two capture threads deliver in parallel for 10^5 cycles; every cycle switches exactly
// once, on the right half, with both microphones' samples and the right position.
TEST_F(DriverTest, TwoCaptureThreadsOverManyCycles)
{
    fakepa::reset(twoMicrophones());
    auto d = createDriver();
    constexpr int n = 16;
    constexpr int64_t cycles = 100000;
    ASIOBufferInfo infos[] = {input(2), input(84 + 7)};
    auto callbacks = hostCallbacks();
    ASSERT_EQ(d->createBuffers(infos, 2, n, &callbacks), ASE_OK);

    std::atomic<int64_t> switches{0};
    // Mismatches are counted and checked once at the end, so a broken run gives one failure
    // instead of up to 100000.
    std::atomic<int64_t> faults{0};
    onBufferSwitch() = [&](int32_t index) {
        const int64_t k = switches.load();
        ASIOSamples pos;
        ASIOTimeStamp stamp;
        d->getSamplePosition(&pos, &stamp);
        // The modulo keeps the samples exact: the largest base, 4095000, is far below 2^24, where
        // floats start to skip whole numbers. The capture threads use the same formula.
        const auto expected = static_cast<float>(k % 4096) * 1000.0f;
        if (index != k % 2 || asioToInt64(pos.hi, pos.lo) != k * n ||
            half(infos[0], index)[n - 1] != expected + 100.0f * (n - 1) + 2 || half(infos[1], index)[0] != expected + 7)
            faults.fetch_add(1);
        // Stored last, because both capture threads wait on this count: no block of the next cycle
        // can arrive while this one is still being checked.
        switches.store(k + 1);
    };
    ASSERT_EQ(d->start(), ASE_OK);
    auto run = [&](PaDeviceIndex device) {
        std::vector<float> b(static_cast<size_t>(n) * kCh);
        for (int64_t i = 0; i < cycles; ++i)
        {
            // Block i is held back until i switches have happened. A faster thread would otherwise
            // overwrite its microphone's block before the other had delivered, and that cycle
            // would be lost.
            while (switches.load() < i)
                std::this_thread::yield();
            b = block(n, static_cast<float>(i % 4096) * 1000.0f);
            fakepa::deliver(device, b.data(), n);
        }
    };
    std::thread a(run, 0), b(run, 2);
    a.join();
    b.join();
    EXPECT_EQ(switches.load(), cycles);
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(d->stop(), ASE_OK);
}

// A server that goes away mid-stream leaves PortAudio's streams running but inactive; its
// stop, close and terminate would then wait for the server for ever. The driver calls none
// of them: stop answers as for an unavailable device, and disposing and releasing return.
TEST_F(DriverTest, StreamsOfAServerThatWentAwayAreNeverStoppedOrClosed)
{
    fakepa::reset(twoMicrophones());
    fakepa::setErrorText(paDeviceUnavailable, "Device unavailable");
    auto d = createDriver();
    ASIOBufferInfo infos[] = {input(0), input(84)};
    auto callbacks = hostCallbacks();
    ASSERT_EQ(d->createBuffers(infos, 2, 16, &callbacks), ASE_OK);
    ASSERT_EQ(d->start(), ASE_OK);
    ASSERT_TRUE(fakepa::deliver(0, block(16, 0.0f).data(), 16));

    // Happens after start and one delivered block, so the streams are running and a cycle is half
    // complete when the server disappears.
    fakepa::loseServer();
    EXPECT_EQ(d->stop(), ASE_NotPresent);
    char text[kAsioErrorMessageSize];
    d->getErrorMessage(text);
    EXPECT_EQ(std::string(text), "Device unavailable");
    EXPECT_EQ(d->stop(), ASE_NotPresent); // and again, still at once
    EXPECT_EQ(d->disposeBuffers(), ASE_OK);
    // Releasing the driver must return as well, and it skips the terminate call that an ordinary
    // release makes.
    d.reset();
    // Counts calls into the fake that would have waited for the lost server.
    EXPECT_EQ(fakepa::blockedCalls(), 0);
    EXPECT_EQ(fakepa::terminateCalls(), 0);
}
