/*
 * Runs UsbMicDeviceList and UsbMicDevice against the simulated bus, and once against real libusb.
 * Building a list scans the bus: it opens, identifies and closes each microphone, so many tests
 * only construct a list and then inspect its entries and the bus records. Tests of memory access
 * use OpenMic, which opens the device again after the scan and clears the log. Expected logs fix
 * the exact order and content of the transfers, and fault numbers count through that same order.
 */
#include "data/usb/UsbMic.h"
#include "tests/usb/FakeUsb.h"

#include <gtest/gtest.h>

using namespace fakeusb;

namespace
{

// Address bytes as they go over the wire, highest first, the inverse of be32: 0x100048 becomes 00
// 10 00 48.
Bytes addr(uint32_t a)
{
    return {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
}

// Opens the device of a one-device bus and claims its interface, as the firmware update does.
struct OpenMic
{
    // Member order matters: d refers into bus, and list, declared last, is destroyed first, while
    // the bus it calls for closing and exit still exists.
    Bus bus;
    Device& d;
    std::unique_ptr<UsbMicDeviceList> list;
    explicit OpenMic(Device spec = {}) : d(bus.add(std::move(spec)))
    {
        list = std::make_unique<UsbMicDeviceList>(bus);
        EXPECT_EQ(list->size(), 1u);
        (*list)[0].open();
        (*list)[0].claimInterface();
        // Drops the scan's transfers so that logs start with the tested operation.
        // Device::transfers is not reset here; tests with numbered faults do that themselves.
        d.log.clear();
    }
    UsbMicDevice& mic() { return (*list)[0]; }
};

// Runs f and tells by prefix which type it threw, since the USB code throws both std::string and
// plain C strings. Other exception types pass through to the test framework, and "nothing" means
// that f returned.
template <class F>
std::string thrownText(F&& f)
{
    try
    {
        f();
    }
    catch (const std::string& s)
    {
        return "string:" + s;
    }
    catch (const char* s)
    {
        return std::string("plain:") + s;
    }
    return "nothing";
}

} // namespace

// Accepted names contain "dorvik" or "Dorvik", at the start or later; all capitals are refused.
// The serial is what follows the first space, so "Dorvikan ABC 12" gives "ABC 12", and a name
// without a space gives an empty serial.
TEST(UsbIdentify, ProductStringsAndSerials)
{
    struct Case
    {
        std::string product;
        bool mic;
        std::string serial;
    };
    const Case cases[] = {
        {"dorvik 5A1B", true, "5A1B"},       {"Dorvikan", true, ""},
        {"Dorvikan ABC 12", true, "ABC 12"}, {"USB dorvikan mic", true, "dorvikan mic"},
        {"DORVIK 5A1B", false, ""},          {"DORVIKAN", false, ""},
        {"Some keyboard", false, ""},
    };
    for (const auto& c : cases)
    {
        Bus bus;
        Device d;
        d.product = c.product;
        bus.add(d);
        UsbMicDeviceList list(bus);
        ASSERT_EQ(list.size(), c.mic ? 1u : 0u) << c.product;
        if (c.mic)
        {
            EXPECT_EQ(list[0].serial, c.serial) << c.product;
        }
        // The bus holds a copy of d, so the check goes through bus.devices. Refused devices must
        // be closed as well.
        EXPECT_EQ(bus.devices[0]->openHandles, 0) << c.product;
    }
}

// Version words arrive low byte first, so 0x80, 0x01 is 0x0180. The uid is written in the order
// received as lower-case hex with two digits a byte, so a zero byte stays "00".
TEST(UsbIdentify, VersionAndUniqueIdWords)
{
    struct Case
    {
        Bytes version;
        uint16_t v0, v1;
        Bytes uid;
        std::string hex;
    };
    const Case cases[] = {
        {{0x34, 0x12, 0x02, 0x00}, 0x1234, 2, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "0123456789abcdef"},
        {{0x80, 0x01, 0x00, 0x00}, 0x0180, 0, {0xFF, 0, 0, 0, 0, 0, 0, 0x10}, "ff00000000000010"},
    };
    for (const auto& c : cases)
    {
        Bus bus;
        Device d;
        d.version = c.version;
        d.uid = c.uid;
        bus.add(d);
        UsbMicDeviceList list(bus);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].version, c.v0);
        EXPECT_EQ(list[0].version2, c.v1);
        EXPECT_EQ(list[0].uid, c.hex);
    }
}

// Constructing the list must cause exactly this traffic, then release the interface and close the
// handle. The entry goes back to a null handle and interface -1.
TEST(UsbIdentify, TransferLogClaimAndClose)
{
    Bus bus;
    Device& d = bus.add();
    UsbMicDeviceList list(bus);
    ASSERT_EQ(list.size(), 1u);
    const std::vector<Transfer> expected = {
        out("TQLV"),
        in({0x34, 0x12, 0x02, 0x00}),
        out("TQLU"),
        in({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}),
    };
    EXPECT_EQ(d.log, expected);
    EXPECT_EQ(d.claimed, std::vector<int>{0});
    EXPECT_EQ(d.released, std::vector<int>{0});
    EXPECT_EQ(d.openHandles, 0);
    EXPECT_EQ(list[0].handle, nullptr);
    EXPECT_EQ(list[0].interfaceNumber, -1);
}

// Vendor 0x6666 takes another path: the serial comes from a memory block at 0x100000, 0x12 bytes
// in, and the version is fixed at 0x0100 and 0 instead of being asked for.
TEST(UsbIdentify, LegacyVendorReadsSerialFromMemory)
{
    Bus bus;
    Device spec;
    spec.vendor = 0x6666;
    spec.product = "dorvik";
    const char serial[] = "0123456789ABCDEFXYZ"; // longer than 16: cut at 16
    std::memcpy(spec.memory.data() + 0x100012, serial, sizeof serial);
    Device& d = bus.add(spec);
    UsbMicDeviceList list(bus);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].serial, "0123456789ABCDEF");
    EXPECT_EQ(list[0].version, 0x0100);
    EXPECT_EQ(list[0].version2, 0);
    // 76 bytes are 19 words of three transfers each, then TQLU and its answer; no TQLV.
    ASSERT_EQ(d.log.size(), 19u * 3 + 2);
    EXPECT_EQ(d.log[0], out("TQLR"));
    EXPECT_EQ(d.log[1], out(addr(0x100000)));
    // Word 18, the last, starts at log entry 54 with its command; the next entry is its address,
    // 0x100000 + 18 * 4 = 0x100048.
    EXPECT_EQ(d.log[18 * 3 + 1], out(addr(0x100048)));
    for (const auto& t : d.log)
        EXPECT_NE(t, out("TQLV"));

    // A serial shorter than 16 ends at its zero byte.
    Bus bus2;
    Device spec2 = spec;
    // Only 5 bytes are replaced, so after the zero come "CD" and the rest of the old serial; none
    // of that may show up in the result.
    std::memcpy(spec2.memory.data() + 0x100012, "AB\0CD", 5);
    bus2.add(spec2);
    UsbMicDeviceList list2(bus2);
    ASSERT_EQ(list2.size(), 1u);
    EXPECT_EQ(list2[0].serial, "AB");
}

// Memory is read in words of 4 bytes, so 6 bytes take two words and the last two bytes received,
// A6 and A7, are dropped.
TEST(UsbMemory, ReadKeepsOnlyMissingBytesAndReportsProgress)
{
    Device spec;
    for (int i = 0; i < 8; ++i)
        spec.memory[0x1000 + i] = uint8_t(0xA0 + i);
    OpenMic m(spec);
    std::atomic<float> progress{-1};
    std::vector<float> seen;
    // The hook runs before the reader gets the transfer's result, so the sample at a word's last
    // transfer still shows the progress from before that word.
    m.d.onTransfer = [&] { seen.push_back(progress.load()); };
    auto bytes = m.mic().readMemory(6, 0x1000, &progress);
    EXPECT_EQ(bytes, (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    const std::vector<Transfer> expected = {
        out("TQLR"), out(addr(0x1000)), in({0xA0, 0xA1, 0xA2, 0xA3}),
        out("TQLR"), out(addr(0x1004)), in({0xA4, 0xA5, 0xA6, 0xA7}),
    };
    EXPECT_EQ(m.d.log, expected);
    // Progress after the first word (sampled at the next transfer) is 4/6, then 1.
    ASSERT_EQ(seen.size(), 6u);
    // Entries 0 to 2 belong to the first word; entry 3, the next word's command, is the first to
    // see its 4 of 6 bytes counted.
    EXPECT_FLOAT_EQ(seen[3], 4.0f / 6.0f);
    EXPECT_FLOAT_EQ(progress.load(), 1.0f);
}

// Six bytes fill one word and half of another, whose rest is sent as 0xFF. Each word takes four
// transfers: command, address, data and the 0x06 answer.
TEST(UsbMemory, WritePadsLastWordAndStopsAtDataSize)
{
    OpenMic m;
    std::atomic<float> progress{-1};
    // This byte lies inside the padded last word and is overwritten with 0xFF; the one at 0x2008
    // is the first beyond it and must survive.
    m.d.memory[0x2006] = 0x77;
    m.d.memory[0x2008] = 0x88;
    m.mic().writeMemory({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0x2000, &progress);
    const std::vector<Transfer> expected = {
        out("TQLW"), out(addr(0x2000)), out(Bytes{0x11, 0x22, 0x33, 0x44}), in({0x06}),
        out("TQLW"), out(addr(0x2004)), out(Bytes{0x55, 0x66, 0xFF, 0xFF}), in({0x06}),
    };
    EXPECT_EQ(m.d.log, expected);
    EXPECT_EQ(m.d.memory[0x2008], 0x88); // nothing past the last word
    EXPECT_FLOAT_EQ(progress.load(), 1.0f);

    m.d.log.clear();
    progress = -1;
    // Empty data causes no transfer at all, yet progress still ends at 1.
    m.mic().writeMemory({}, 0x2000, &progress);
    EXPECT_TRUE(m.d.log.empty());
    EXPECT_FLOAT_EQ(progress.load(), 1.0f);
}

TEST(UsbMemory, RoundTripOverCalibrationArea)
{
    OpenMic m;
    // 1027 is 256 words and 3 bytes, so the last word needs exactly one padding byte.
    Bytes data(1027);
    // As 37 is odd, the pattern runs through all 256 byte values before repeating, so a word
    // stored at a wrong place is likely to show.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 37 + 5);
    m.mic().writeMemory(data, 0x12C000, nullptr);
    EXPECT_EQ(m.mic().readMemory(data.size(), 0x12C000, nullptr), data);
    EXPECT_EQ(m.d.memory[0x12C000 + 1027], 0xFF); // padding of the last word
}

// Within one written word, transfer 1 is the command, 2 the address, 3 the data and 4 the answer.
// Error codes from the library surface as a std::string with the code's name; zero or short counts
// surface as the plain texts "Read error" and "Write error".
TEST(UsbErrors, TransferFailuresCarryTheirTexts)
{
    struct Case
    {
        const char* name;
        Faults faults;
        std::string expected;
    };
    Faults timeout;
    timeout.errorOnTransfer = 1;
    Faults inZero;
    inZero.zeroOnTransfer = 4;
    Faults outZero;
    outZero.zeroOnTransfer = 1;
    Faults partial;
    partial.partialOnTransfer = 3;
    Faults noDevice;
    noDevice.errorOnTransfer = 2;
    noDevice.errorCode = LIBUSB_ERROR_NO_DEVICE;
    const Case cases[] = {
        {"timeout", timeout, "string:LIBUSB_ERROR_TIMEOUT"},        {"in moves nothing", inZero, "plain:Read error"},
        {"out moves nothing", outZero, "plain:Write error"},        {"partial data word", partial, "plain:Write error"},
        {"device gone", noDevice, "string:LIBUSB_ERROR_NO_DEVICE"},
    };
    for (const auto& c : cases)
    {
        OpenMic m;
        m.d.faults = c.faults;
        // The scan has already used up transfer numbers; from 0 again, fault number 1 hits the
        // first transfer of writeMemory.
        m.d.transfers = 0;
        EXPECT_EQ(thrownText([&] {
                      m.mic().writeMemory({1, 2, 3, 4, 5, 6, 7, 8}, 0x3000, nullptr);
                  }),
                  c.expected)
            << c.name;
        // A failed operation leaves the device open and claimed.
        EXPECT_NE(m.mic().handle, nullptr) << c.name;
        EXPECT_GE(m.mic().interfaceNumber, 0) << c.name;
    }
    // A partial data word writes nothing to the microphone.
    OpenMic m;
    m.d.faults.partialOnTransfer = 3;
    m.d.transfers = 0;
    m.d.memory[0x3000] = 0x5A;
    EXPECT_EQ(thrownText([&] { m.mic().writeMemory({1, 2, 3, 4}, 0x3000, nullptr); }), "plain:Write error");
    EXPECT_EQ(m.d.memory[0x3000], 0x5A);

    OpenMic r;
    // A read has three transfers a word, so number 3 is the one that brings the data.
    r.d.faults.zeroOnTransfer = 3;
    r.d.transfers = 0;
    EXPECT_EQ(thrownText([&] { r.mic().readMemory(4, 0, nullptr); }), "plain:Read error");
}

TEST(UsbErrors, OpenFailureIsPlainMessage)
{
    OpenMic m;
    // OpenMic has already opened the device, so it is released and closed before the failing open
    // is tried. The fault is set only now because a device that cannot be opened during the scan
    // would not be listed.
    m.mic().releaseInterface();
    m.mic().close();
    m.d.faults.openFails = true;
    EXPECT_EQ(thrownText([&] { m.mic().open(); }), "plain:libusb_open");
    EXPECT_EQ(m.mic().handle, nullptr);
}

// Good devices stand between failing ones, so the scan has to carry on after each failure and keep
// the bus order.
TEST(UsbScan, FailingDevicesAreClosedAndSkipped)
{
    Bus bus;
    Device good;
    good.product = "Dorvikan GOOD";
    Device noOpen;
    noOpen.faults.openFails = true;
    Device noString;
    noString.faults.stringFails = true;
    Device shortUid;
    // The cut already reaches the version answer, which brings 3 of its 4 bytes.
    shortUid.faults.shortReplyBytes = 3;
    Device readFails;
    // Transfer 2 is the answer to TQLV and transfer 1 the command itself, so this device fails
    // while reading and the next one while writing.
    readFails.faults.zeroOnTransfer = 2;
    Device writeFails;
    writeFails.faults.zeroOnTransfer = 1;
    Device keyboard;
    keyboard.product = "Keyboard";
    Device second;
    second.product = "dorvik SECOND";
    for (auto* d : {&noOpen, &good, &noString, &shortUid, &readFails, &writeFails, &keyboard, &second})
        bus.add(*d);
    {
        UsbMicDeviceList list(bus);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].serial, "GOOD");
        EXPECT_EQ(list[1].serial, "SECOND");
        for (auto& d : bus.devices)
            EXPECT_EQ(d->openHandles, 0) << d->product;
        // A skipped device released the interface it had claimed.
        EXPECT_EQ(bus.devices[3]->released, std::vector<int>{0});
    }
    // Checked after the inner scope because the context ends with the list's destructor.
    EXPECT_EQ(bus.contexts, 0);
    EXPECT_TRUE(bus.listFreed);
}

// With interface 0 refused, the scan tries 1 and releases only that one. A later claim on the same
// entry ends on 1 again.
TEST(UsbScan, ClaimFallsBackToInterfaceOneAndKeepsIt)
{
    Device spec;
    spec.faults.claim0Fails = true;
    Bus bus;
    Device& d = bus.add(spec);
    UsbMicDeviceList list(bus);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(d.claimed, (std::vector<int>{0, 1}));
    EXPECT_EQ(d.released, std::vector<int>{1});
    list[0].open();
    list[0].claimInterface();
    EXPECT_EQ(list[0].interfaceNumber, 1);
    EXPECT_EQ(d.claimed.back(), 1);
}

// The device is left open and claimed on purpose: the destructor has to close it before it calls
// exit, or handleOpenAtExit would be set.
TEST(UsbScan, DestructorClosesDevicesBeforeTheContextEnds)
{
    Bus bus;
    bus.add();
    {
        UsbMicDeviceList list(bus);
        list[0].open();
        list[0].claimInterface();
    }
    EXPECT_FALSE(bus.handleOpenAtExit);
    EXPECT_EQ(bus.devices[0]->openHandles, 0);
    EXPECT_EQ(bus.calls.back(), "exit");
}

// A failing init or device list must not throw out of the constructor. After a failed list the
// context had already been started, so it still has to be ended, which the count of 0 shows.
TEST(UsbScan, BrokenLibusbGivesAnEmptyList)
{
    Bus noInit;
    noInit.initFails = true;
    noInit.add();
    EXPECT_NO_THROW({
        UsbMicDeviceList list(noInit);
        EXPECT_TRUE(list.empty());
    });

    Bus noList;
    noList.listFails = true;
    noList.add();
    EXPECT_NO_THROW({
        UsbMicDeviceList list(noList);
        EXPECT_TRUE(list.empty());
    });
    EXPECT_EQ(noList.contexts, 0);
}

TEST(UsbRealBackend, ScansTheBusWithoutFailing)
{
    // On a machine without the microphone this lists nothing; with one, each entry is complete.
    UsbMicDeviceList list;
    for (auto& mic : list)
    {
        // Eight uid bytes at two hex digits each.
        EXPECT_EQ(mic.uid.size(), 16u);
        EXPECT_EQ(mic.handle, nullptr);
    }
    EXPECT_STREQ(dorvik::libusbBackend().errorName(LIBUSB_ERROR_TIMEOUT), "LIBUSB_ERROR_TIMEOUT");
}
