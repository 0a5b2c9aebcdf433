// The programming run on the simulated bus, and the texts and checks around it.
#include "app/firmware/FirmwareUpdate.h"
#include "tests/usb/FakeUsb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace dorvik::firmware;

namespace
{

// Repeatable test bytes in which neighbours differ, so a shifted or swapped word shows up. With
// seed 1 they run 1, 14, 27; at index 20 the sum 261 wraps to 5. The sequence repeats after 256
// bytes.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 13 + seed);
    return b;
}

// 32 bytes, or eight memory words, whose first two are replaced by the marker that
// isValidCalibration looks for.
const Bytes calibration = [] {
    Bytes b = pattern(32, 5);
    b[0] = 0xF1;
    b[1] = 0xC0;
    return b;
}();

// Writes straight into the fake's memory, past the bus, so it adds neither transfers nor log
// entries. The range is not checked: address plus size must lie within the memory.
void put(fakeusb::Device& d, uint32_t address, const Bytes& bytes)
{
    std::copy(bytes.begin(), bytes.end(), d.memory.begin() + address);
}

Bytes at(const fakeusb::Device& d, uint32_t address, size_t n)
{
    return Bytes(d.memory.begin() + address, d.memory.begin() + address + n);
}

// Addresses of the memory words written, in order.
std::vector<uint32_t> writtenWords(const fakeusb::Device& d)
{
    std::vector<uint32_t> words;
    // A write shows up as a command entry followed by an entry whose first four bytes are the
    // big-endian address. Testing i + 1 against the size keeps the pair within the log and also
    // works for an empty one, where size() - 1 would wrap.
    for (size_t i = 0; i + 1 < d.log.size(); ++i)
        if (d.log[i] == fakeusb::out("TQLW"))
            words.push_back(fakeusb::be32(d.log[i + 1].data, 0));
    return words;
}

// One simulated device with everything a run needs. dev points at the device inside bus, so a test
// can prepare or inspect it between steps.
struct Rig
{
    fakeusb::Bus bus;
    fakeusb::Device* dev;
    ProgramProgress progress;
    std::vector<double> samples;

    explicit Rig(fakeusb::Device d = {}) { dev = &bus.add(std::move(d)); }
    std::string program(const Bytes& image)
    {
        // Listing the device uses the bus as well, so the log is cleared and the hook set only
        // afterwards: both then cover the programming run alone.
        UsbMicDeviceList list(bus);
        EXPECT_EQ(list.size(), 1u);
        dev->log.clear();
        // Records the progress at each transfer, which lets a test follow the bar without a second
        // thread.
        dev->onTransfer = [this] { samples.push_back(progress.value()); };
        auto reason = programFirmware(list[0], image, calibration, progress);
        dev->onTransfer = nullptr;
        return reason;
    }
};

} // namespace

TEST(FirmwareTexts, VersionsAndMicrophones)
{
    // Just the low two bytes count: 0x10A0B gives 0x0A = 10 and 0x0B = 11, and the 1 above them is
    // dropped.
    struct
    {
        long long version;
        const char* text;
    } versions[] = {{0x0102, "1.2"}, {0x10A0B, "10.11"}, {258, "1.2"}, {0, "0.0"}, {0xFFFF, "255.255"}};
    for (auto& c : versions)
        EXPECT_EQ(versionText(c.version), c.text) << c.version;

    // A leading 0 is not enough for the shorter name: "01AB" gets it, "0" alone does not. An empty
    // serial leaves the space at the end.
    struct
    {
        const char* serial;
        const char* text;
    } mics[] = {{"01AB", "dorvik 01AB"},
                {"5", "dorvikan 5"},
                {"5A1B", "dorvikan 5A1B"},
                {"0", "dorvikan 0"},
                {"", "dorvikan "}};
    for (auto& c : mics)
        EXPECT_EQ(microphoneItemText(c.serial), c.text) << c.serial;

    // A space becomes %20, not the plus sign used in form data.
    EXPECT_EQ(percentEncode("5A1B"), "5A1B");
    EXPECT_EQ(percentEncode("A&B C"), "A%26B%20C");
    EXPECT_EQ(calibrationUrl("https://h", "A&B C", "0123456789abcdef"),
              "https://h/dorvik/userdata_download.php?serialno=A%26B%20C&uid=0123456789abcdef");
}

TEST(FirmwareTexts, VersionListReplies)
{
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Puts the tested value in the first entry and a good 513 after it, so a rejected entry is
    // seen to be skipped without ending the list.
    auto list = [](const std::string& version) { return "[{\"version\":" + version + "},{\"version\":513}]"; };
    using Versions = std::optional<std::vector<int>>;
    // nullopt stands for a reply that the reader refuses; text that is no usable list gives an
    // empty vector instead.
    const Versions badList = std::nullopt;
    // 4294967554 is 2^32 + 258, so a reader that cut it to 32 bits would report 258. The NUL case
    // passes its length, 34, because a string made from the bare literal would stop at the NUL and
    // drop the second list.
    struct
    {
        const char* name;
        std::string reply;
        Versions versions;
    } cases[] = {
        {"array", R"([{"version":258},{"version":513}])", std::vector<int>{258, 513}},
        {"zero and missing skipped", R"([{"version":0},{"name":"x"},7,{"version":769}])", std::vector<int>{769}},
        {"not an array", R"({"version":258})", std::vector<int>{}},
        {"not JSON", "<html>", std::vector<int>{}},
        {"unclosed array", R"([{"version":258})", std::vector<int>{}},
        {"NUL ends the text", std::string("[{\"version\":258}]\0[{\"version\":1}]", 34), std::vector<int>{258}},
        {"empty", "", std::vector<int>{}},
        // Numbers a version cannot have are invalid entries, not wrapped or converted.
        {"largest int", list("2147483647"), std::vector<int>{2147483647, 513}},
        {"above int", list("2147483648"), std::vector<int>{513}},
        {"wraps to 258 in 32 bits", list("4294967554"), std::vector<int>{513}},
        {"infinite", list("1e999"), std::vector<int>{513}},
        {"negative", list("-258"), std::vector<int>{513}},
        {"fraction dropped", list("258.75"), std::vector<int>{258, 513}},
        {"below one", list("0.5"), std::vector<int>{513}},
        {"numeric text", list("\"258\""), std::vector<int>{258, 513}},
        {"other text", list("\"v1.2\""), std::vector<int>{513}},
        {"text out of range", list("\"1e999\""), std::vector<int>{513}},
        {"array member", list("[258]"), std::vector<int>{513}},
        // Nesting: as deep as the reader takes, one more, and far more (no array closed).
        {"1000 deep", nested(1000), std::vector<int>{}},
        {"1001 deep", nested(1001), badList},
        {"100000 open brackets", std::string(100000, '['), badList},
        {"brackets in a string", "[\"" + std::string(2000, '[') + "\",{\"version\":258}]", std::vector<int>{258}},
    };
    for (auto& c : cases)
        EXPECT_EQ(parseVersionList(Bytes(c.reply.begin(), c.reply.end())), c.versions) << c.name;
}

TEST(FirmwareTexts, ReplyChecks)
{
    // The size given is that of the image without the marker, and the limit applies to it in the
    // same way: a reply of maxImageBytes + 4 bytes still passes.
    auto frmw = [](size_t imageBytes) {
        Bytes b(4 + imageBytes, 0);
        std::memcpy(b.data(), "FRMW", 4);
        return b;
    };
    EXPECT_TRUE(isValidFirmware(frmw(0)));
    EXPECT_TRUE(isValidFirmware(frmw(maxImageBytes)));
    EXPECT_FALSE(isValidFirmware(frmw(maxImageBytes + 1)));
    EXPECT_FALSE(isValidFirmware(Bytes{'F', 'R', 'M'}));
    EXPECT_FALSE(isValidFirmware(Bytes{'F', 'R', 'M', 'X'}));
    // Two marker bytes are enough, as no length is required, but they must come in this order.
    EXPECT_TRUE(isValidCalibration(Bytes{0xF1, 0xC0}));
    EXPECT_FALSE(isValidCalibration(Bytes{0xF1}));
    EXPECT_FALSE(isValidCalibration(Bytes{0xC0, 0xF1, 0}));
}

TEST(ProgramRun, BackupDecision)
{
    const Bytes image = pattern(100, 1);
    // The backup is left out in one case only: a valid calibration header together with a stored
    // serial that differs from the device's own. The fake reports 5A1B, so "XXXX" differs. With
    // vendor 0x6666 the serial is read from memory, so it equals whatever is stored there.
    struct
    {
        const char* name;
        bool validHeader;
        const char* stored;
        uint16_t vendor;
        bool backup;
    } cases[] = {
        {"valid header, other serial", true, "XXXX", 0x1234, false},
        {"invalid header", false, "XXXX", 0x1234, true},
        {"same serial", true, "5A1B", 0x1234, true},
        {"serial from memory", true, "77QQ", 0x6666, true},
    };
    for (auto& c : cases)
    {
        fakeusb::Device d;
        d.vendor = c.vendor;
        // Left alone, the memory there is zero, which is no valid header.
        if (c.validHeader)
            put(d, calibrationAddress, {0xF1, 0xC0});
        put(d, storedSerialAddress, Bytes(c.stored, c.stored + std::strlen(c.stored)));
        // The memory has to be complete by now, as program() lists the device and reads it.
        Rig run(std::move(d));
        EXPECT_EQ(run.program(image), "") << c.name;
        EXPECT_TRUE(run.progress.success && run.progress.done) << c.name;
        EXPECT_EQ(at(*run.dev, imageAddress, image.size()), image) << c.name;
        EXPECT_EQ(at(*run.dev, calibrationAddress, calibration.size()), calibration) << c.name;
        // Compared in both directions: without a backup the area must not hold the image either.
        EXPECT_EQ(at(*run.dev, backupAddress, image.size()) == image, c.backup) << c.name;
        // The bar runs once from 0 to 1; a backup takes its first half.
        ASSERT_FALSE(run.samples.empty());
        EXPECT_DOUBLE_EQ(run.progress.value(), 1.0) << c.name;
        // Programming takes 231 transfers; without a backup only its 99 read-backs lie in the upper half.
        auto upper = std::count_if(run.samples.begin(), run.samples.end(), [](double v) { return v >= 0.5 - 1e-9; });
        // The 100-byte image is 25 words. Writing takes 4 transfers a word and reading 3, so image
        // and calibration need 100 + 32 to write and 75 + 24 to read, 231 in all. The limit of 100
        // allows one sample beyond the 99 read-backs.
        if (c.backup)
            EXPECT_GE(upper, 231) << c.name;
        else
            EXPECT_LE(upper, 100) << c.name;
        // The small tolerance absorbs rounding; a real step back would mean that a stretch ran
        // twice.
        for (size_t i = 1; i < run.samples.size(); ++i)
            ASSERT_GE(run.samples[i], run.samples[i - 1] - 1e-9) << c.name << " sample " << i;
        EXPECT_EQ(run.dev->openHandles, 0) << c.name;
    }
}

TEST(ProgramRun, SecondPassAfterOneFailedVerification)
{
    const Bytes image = pattern(64, 9);
    Rig run;
    bool corrupted = false;
    // Listing the device must not be sampled, so the hook is set after the list is made.
    run.dev->onTransfer = nullptr;
    UsbMicDeviceList list(run.bus);
    run.dev->onTransfer = [&] {
        run.samples.push_back(run.progress.value());
        // Spoil one word of the image once, right after its first complete write.
        if (!corrupted && at(*run.dev, imageAddress, image.size()) == image)
        {
            // Byte 8 belongs to the third word; 8 * 13 + 9 = 113, or 0x71, becomes 0x8E. The flag
            // keeps the second pass from being spoiled as well.
            run.dev->memory[imageAddress + 8] ^= 0xFF;
            corrupted = true;
        }
    };
    EXPECT_EQ(programFirmware(list[0], image, calibration, run.progress), "");
    EXPECT_TRUE(corrupted);
    EXPECT_TRUE(run.progress.success);
    EXPECT_EQ(at(*run.dev, imageAddress, image.size()), image);
    // The programming stretch (0.5 to 1) ran twice.
    int descents = 0;
    for (size_t i = 1; i < run.samples.size(); ++i)
        descents += run.samples[i] < run.samples[i - 1] - 1e-9;
    // The bar falls back once, where the second pass begins; a third pass would add another fall.
    EXPECT_EQ(descents, 1);
    EXPECT_DOUBLE_EQ(run.progress.value(), 1.0);
}

TEST(ProgramRun, BackupThatNeverVerifiesTouchesNothingElse)
{
    const Bytes image = pattern(64, 3);
    Rig run;
    UsbMicDeviceList list(run.bus);
    // Spoils the backup each time it is complete, so repeating the pass cannot help and the run
    // has to give up.
    run.dev->onTransfer = [&] {
        if (at(*run.dev, backupAddress, image.size()) == image)
            run.dev->memory[backupAddress] ^= 0xFF;
    };
    EXPECT_EQ(programFirmware(list[0], image, calibration, run.progress), "Verification failed");
    EXPECT_FALSE(run.progress.success);
    EXPECT_TRUE(run.progress.done);
    // Image and calibration areas still hold their initial zeros: the backup must verify before
    // the main copy is touched.
    EXPECT_EQ(at(*run.dev, imageAddress, image.size()), Bytes(image.size(), 0));
    EXPECT_EQ(at(*run.dev, calibrationAddress, calibration.size()), Bytes(calibration.size(), 0));
}

TEST(ProgramRun, LinkErrorAtEveryStage)
{
    const Bytes image = pattern(40, 7); // 10 words
    // Transfers per stage: probe 5 words read (15), backup write 10 x 4 and read 10 x 3,
    // image write 40, calibration write 8 x 4, image read 30, calibration read 24.
    struct
    {
        const char* stage;
        // Counted from 1 within the run, each value is the first transfer of its stage. Image
        // writing, for example, follows 15 probe and 40 + 30 backup transfers and starts at 86;
        // calibration writing starts at 126 and the read-backs at 158 and 188.
        int transfer;
    } cases[] = {
        {"probe", 1},
        {"backup", 16},
        {"image", 15 + 70 + 1},
        {"calibration", 15 + 70 + 40 + 1},
        {"read-back", 15 + 70 + 40 + 32 + 1},
        {"calibration read-back", 15 + 70 + 40 + 32 + 30 + 1},
    };
    for (auto& c : cases)
    {
        fakeusb::Bus bus;
        auto& dev = bus.add();
        ProgramProgress progress;
        std::string reason;
        {
            UsbMicDeviceList list(bus);
            // Listing the device has already used transfers, so the stage's number is added to the
            // current count.
            dev.faults.errorOnTransfer = dev.transfers + c.transfer;
            reason = programFirmware(list[0], image, calibration, progress);
        }
        EXPECT_EQ(reason, "LIBUSB_ERROR_TIMEOUT") << c.stage;
        EXPECT_FALSE(progress.success) << c.stage;
        EXPECT_TRUE(progress.done) << c.stage;
        EXPECT_EQ(dev.openHandles, 0) << c.stage;
        // An interface claimed before the error must also be given back, or the device would stay
        // blocked for others.
        EXPECT_EQ(dev.claimed.size(), dev.released.size()) << c.stage;
        // Listing again shows that the device still answers after the failure and that its serial
        // and version are unchanged.
        UsbMicDeviceList again(bus);
        ASSERT_EQ(again.size(), 1u) << c.stage;
        EXPECT_EQ(again[0].serial, "5A1B") << c.stage;
        EXPECT_EQ(again[0].version, 0x1234) << c.stage;
    }
}

TEST(ProgramRun, ImageBounds)
{
    // Too large to sit below the backup: refused after the probe, nothing written.
    {
        Rig run;
        // The argument is an image without a marker, so this is one byte over the limit.
        EXPECT_EQ(run.program(Bytes(maxImageBytes + 1, 1)), "Image too large");
        EXPECT_TRUE(writtenWords(*run.dev).empty());
        EXPECT_FALSE(run.progress.success);
    }
    // With a backup due, an image that would reach the identity block is refused too.
    {
        // The fresh device has no valid calibration header, which makes a backup due and brings in
        // the lower limit.
        Rig run;
        EXPECT_EQ(run.program(Bytes(maxImageBytesWithBackup + 1, 1)), "Image too large");
        EXPECT_TRUE(writtenWords(*run.dev).empty());
    }
    // Without a backup the same image is fine.
    {
        fakeusb::Device d;
        // With a valid header and no stored serial that matches 5A1B, no backup is made and the
        // larger limit applies.
        put(d, calibrationAddress, {0xF1, 0xC0});
        Rig run(std::move(d));
        // One word more than the limit with a backup.
        Bytes image = pattern(maxImageBytesWithBackup + 4, 2);
        EXPECT_EQ(run.program(image), "");
        EXPECT_EQ(at(*run.dev, imageAddress, image.size()), image);
        // The 34 bytes from 0x12 before the stored serial to the end of its 16 bytes stay zero:
        // the longer image has not run into them.
        EXPECT_EQ(at(*run.dev, storedSerialAddress - 0x12, 0x12 + 16), Bytes(0x12 + 16, 0));
    }
}

TEST(ProgramRun, EmptyImageWritesOnlyTheCalibration)
{
    Rig run;
    EXPECT_EQ(run.program({}), "");
    EXPECT_TRUE(run.progress.success);
    auto words = writtenWords(*run.dev);
    // The 32 calibration bytes make eight word writes. An empty image adds none, neither for
    // itself nor for its backup.
    ASSERT_EQ(words.size(), calibration.size() / 4);
    for (auto w : words)
        EXPECT_GE(w, calibrationAddress);
    EXPECT_EQ(at(*run.dev, calibrationAddress, calibration.size()), calibration);
}

// The reason of a failed run is complete for a reader on another thread once it sees done,
// as the programming window's timer reads it.
TEST(ProgramRunConcurrency, FailureReadOnceDone)
{
    fakeusb::Bus bus;
    auto& dev = bus.add();
    UsbMicDeviceList list(bus);
    // The 400-byte image is 100 words, whose backup alone takes 400 transfers to write, so the
    // fortieth transfer fails early in the run with the reader already polling.
    dev.faults.errorOnTransfer = dev.transfers + 40;
    ProgramProgress progress;
    const Bytes image = pattern(400, 4);
    std::thread run([&] { programFirmware(list[0], image, calibration, progress); });
    double seen = 0.0;
    // Reads just done and value() while the run is going; failure may be read only after done is
    // seen, so the run has to set done last.
    while (!progress.done)
    {
        seen = std::max(seen, progress.value());
        std::this_thread::yield();
    }
    // Checked before join on purpose of the ordering: after a join the thread's writes would be
    // visible anyway, and the check would say nothing about done.
    EXPECT_EQ(progress.failure, "LIBUSB_ERROR_TIMEOUT");
    EXPECT_FALSE(progress.success);
    EXPECT_LE(seen, 1.0);
    run.join();
}
