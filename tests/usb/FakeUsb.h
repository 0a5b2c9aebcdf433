/*
 * Stands in for libusb behind the UsbBackend interface, so that device code runs against Device
 * objects in memory. Bus hands out the addresses of its devices as opaque device and handle
 * pointers and casts them back in each call. Bulk OUT data gathers in a device's pending buffer
 * until a command is complete; the answer then waits in the reply queue for IN transfers. Faults
 * steer where this goes wrong, while logs and counters on Bus and Device record what the caller
 * did.
 */
#pragma once
// A simulated USB bus with microphones that answer the command protocol from a memory
// image, with a transfer log and fault injection.
#include "data/usb/UsbBackend.h"

#include <libusb.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fakeusb
{

using Bytes = std::vector<uint8_t>;

// Equality covers both endpoint and data, so a whole log can be compared with a list built by
// out() and in().
struct Transfer
{
    unsigned char endpoint;
    Bytes data; // what was sent (OUT) or received (IN)
    bool operator==(const Transfer&) const = default;
};

// The text goes in without a terminating zero: out("TQLR") is a transfer of 4 bytes.
inline Transfer out(const std::string& s)
{
    return {0x01, Bytes(s.begin(), s.end())};
}
inline Transfer out(Bytes b)
{
    return {0x01, std::move(b)};
}
inline Transfer in(Bytes b)
{
    return {0x82, std::move(b)};
}

// Transfer numbers are compared with Device::transfers, which counts IN and OUT together and is
// raised before the comparison. The first transfer is 1, so -1 matches none.
struct Faults
{
    bool openFails = false;
    bool stringFails = false;
    bool claim0Fails = false;
    int errorOnTransfer = -1; // 1-based transfer number that returns errorCode
    int errorCode = LIBUSB_ERROR_TIMEOUT;
    int zeroOnTransfer = -1;    // 1-based transfer number that moves 0 bytes
    int partialOnTransfer = -1; // 1-based OUT transfer that moves only 2 bytes
    // A negative value leaves replies whole; 3 lets 3 of the 8 uid bytes through.
    int shortReplyBytes = -1;   // every reply to TQLU/TQLV cut to this many bytes
};

struct Device
{
    uint16_t vendor = 0x1234;
    std::string product = "Dorvikan 5A1B";
    // Two 16-bit words, low byte first: 0x34, 0x12 is read as 0x1234 and 0x02, 0x00 as 2.
    Bytes version{0x34, 0x12, 0x02, 0x00};
    Bytes uid{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    // Large enough for the areas the tests use at 0x100000 and 0x12C000. Reads beyond the end give
    // 0 and writes there are dropped.
    Bytes memory = Bytes(0x130000, 0);
    Faults faults;

    std::vector<Transfer> log;
    std::vector<int> claimed; // interface numbers claimed, in order
    std::vector<int> released;
    int openHandles = 0;
    // Grows during the identification scan too, so a test that sets a numbered fault afterwards
    // first puts this back to 0.
    int transfers = 0;
    std::function<void()> onTransfer; // called after every transfer (e.g. to sample progress)

    // Protocol state.
    Bytes pending; // OUT bytes of the command being assembled
    // Answer bytes not yet fetched; what one IN transfer leaves behind is served to the next.
    std::deque<uint8_t> reply;
};

class Bus final : public dorvik::UsbBackend
{
public:
    // Held by pointer so that a Device keeps its address when the vector grows; handles and the
    // references from add() depend on that.
    std::vector<std::unique_ptr<Device>> devices;
    bool initFails = false;
    bool listFails = false;
    // Successful init calls minus exit calls, so 0 means that they balance.
    int contexts = 0;
    bool listFreed = false;
    // Set if a device still had an open handle during exit, and not reset afterwards.
    bool handleOpenAtExit = false;
    std::vector<std::string> calls;

    Device& add(Device d = {})
    {
        devices.push_back(std::make_unique<Device>(std::move(d)));
        return *devices.back();
    }

    // A device and its handle are the same address, that of the Device, so both overloads only
    // cast back.
    static Device* dev(dorvik::UsbDevice* d) { return reinterpret_cast<Device*>(d); }
    static Device* dev(dorvik::UsbDeviceHandle* h) { return reinterpret_cast<Device*>(h); }

    int init(dorvik::UsbContext** ctx) override
    {
        calls.push_back("init");
        if (initFails)
            return LIBUSB_ERROR_OTHER;
        ++contexts;
        *ctx = reinterpret_cast<dorvik::UsbContext*>(this);
        return 0;
    }
    void exit(dorvik::UsbContext*) override
    {
        calls.push_back("exit");
        for (auto& d : devices)
            handleOpenAtExit |= d->openHandles != 0;
        --contexts;
    }
    // Rebuilds the pointer table, ends it with a null entry as libusb does and returns the count
    // without that entry. The bus owns the table, so freeDeviceList has nothing to release and
    // only records the call.
    long getDeviceList(dorvik::UsbContext*, dorvik::UsbDevice*** list) override
    {
        if (listFails)
            return LIBUSB_ERROR_NO_MEM;
        table.clear();
        for (auto& d : devices)
            table.push_back(reinterpret_cast<dorvik::UsbDevice*>(d.get()));
        table.push_back(nullptr);
        *list = table.data();
        return static_cast<long>(devices.size());
    }
    void freeDeviceList(dorvik::UsbDevice**, bool) override
    {
        calls.push_back("free");
        listFreed = true;
    }
    int getDeviceDescriptor(dorvik::UsbDevice* d, dorvik::UsbDeviceDescriptor* desc) override
    {
        desc->idVendor = dev(d)->vendor;
        desc->idProduct = 0x0001;
        // In USB descriptors an index of 0 means no string, so a nonzero one is needed;
        // getStringDescriptorAscii ignores its value.
        desc->iProduct = 2;
        return 0;
    }
    int open(dorvik::UsbDevice* d, dorvik::UsbDeviceHandle** h) override
    {
        // A refused open leaves openHandles alone, so the caller owes no close for it.
        if (dev(d)->faults.openFails)
            return LIBUSB_ERROR_ACCESS;
        ++dev(d)->openHandles;
        *h = reinterpret_cast<dorvik::UsbDeviceHandle*>(d);
        return 0;
    }
    void close(dorvik::UsbDeviceHandle* h) override { --dev(h)->openHandles; }
    int getStringDescriptorAscii(dorvik::UsbDeviceHandle* h, uint8_t, unsigned char* data, int length) override
    {
        auto* d = dev(h);
        if (d->faults.stringFails)
            return LIBUSB_ERROR_PIPE;
        // One byte is kept for the terminating zero, which the returned length leaves out: with
        // length 5, "Dorvikan" gives "Dorv" and 4.
        int n = std::min<int>(length - 1, static_cast<int>(d->product.size()));
        std::memcpy(data, d->product.data(), static_cast<size_t>(n));
        data[n] = 0;
        return n;
    }
    int claimInterface(dorvik::UsbDeviceHandle* h, int n) override
    {
        auto* d = dev(h);
        // Recorded before the result is decided, so refused claims show up too: a fallback from
        // interface 0 to 1 leaves {0, 1}.
        d->claimed.push_back(n);
        return (n == 0 && d->faults.claim0Fails) || n < 0 ? LIBUSB_ERROR_BUSY : 0;
    }
    int releaseInterface(dorvik::UsbDeviceHandle* h, int n) override
    {
        dev(h)->released.push_back(n);
        return 0;
    }
    int bulkTransfer(dorvik::UsbDeviceHandle* h, unsigned char endpoint, unsigned char* data, int length,
                     int* transferred, unsigned int timeoutMs) override;
    const char* errorName(int code) override { return libusb_error_name(code); }

private:
    // Backs the list given to the caller; the next successful getDeviceList call overwrites it.
    std::vector<dorvik::UsbDevice*> table;
};

// Reads four bytes, highest first, so at + 3 must lie inside b. Bytes 00 10 00 12 give 0x100012.
inline uint32_t be32(const Bytes& b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Counts the transfer, applies the faults, then either feeds OUT bytes to the command parser or
// serves IN bytes from the reply queue. A transfer stopped by the timeout check, errorOnTransfer
// or zeroOnTransfer is counted but neither logged nor parsed.
inline int Bus::bulkTransfer(dorvik::UsbDeviceHandle* h, unsigned char endpoint, unsigned char* data, int length,
                             int* transferred, unsigned int timeoutMs)
{
    auto* d = dev(h);
    *transferred = 0;
    int number = ++d->transfers;
    // The destructor calls the hook on every return path, failures included, once the log and
    // memory are up to date and before the caller sees the result.
    struct After
    {
        Device* d;
        ~After()
        {
            if (d->onTransfer)
                d->onTransfer();
        }
    } after{d};
    // Holds callers to a timeout of 100 ms; another value fails the transfer.
    if (timeoutMs != 100)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (number == d->faults.errorOnTransfer)
        return d->faults.errorCode;
    // Reports success with 0 bytes moved, so a caller notices only by checking the transferred
    // count.
    if (number == d->faults.zeroOnTransfer)
        return 0;

    if (endpoint == 0x01)
    {
        int n = number == d->faults.partialOnTransfer ? std::min(2, length) : length;
        Bytes sent(data, data + n);
        d->log.push_back(out(sent));
        *transferred = n;
        // A command may arrive in several transfers, such as "TQLR" and then its address. It runs
        // when the buffer reaches the command's full length: 4, 8 or 12 bytes.
        d->pending.insert(d->pending.end(), sent.begin(), sent.end());
        auto& p = d->pending;
        auto cmd = p.size() >= 4 ? std::string(p.begin(), p.begin() + 4) : std::string();
        // Queues an answer, shortened if shortReplyBytes asks for it. Only the version and uid
        // answers pass through here; memory reads and write answers are not cut.
        auto cut = [&](const Bytes& answer) {
            size_t k = d->faults.shortReplyBytes >= 0 ? static_cast<size_t>(d->faults.shortReplyBytes) : answer.size();
            d->reply.insert(d->reply.end(), answer.begin(), answer.begin() + std::min(k, answer.size()));
        };
        if (cmd == "TQLV" && p.size() == 4)
        {
            cut(d->version);
            p.clear();
        }
        else if (cmd == "TQLU" && p.size() == 4)
        {
            cut(d->uid);
            p.clear();
        }
        else if (cmd == "TQLR" && p.size() == 8)
        {
            uint32_t a = be32(p, 4);
            for (uint32_t i = 0; i < 4; ++i)
                d->reply.push_back(a + i < d->memory.size() ? d->memory[a + i] : 0);
            p.clear();
        }
        else if (cmd == "TQLW" && p.size() == 12)
        {
            // Reached only with all 12 bytes: command, address and data word. A data word cut to 2
            // bytes leaves 10 in the buffer, so memory stays as it was.
            uint32_t a = be32(p, 4);
            for (uint32_t i = 0; i < 4; ++i)
                if (a + i < d->memory.size())
                    d->memory[a + i] = p[8 + i];
            d->reply.push_back(0x06);
            p.clear();
        }
        else if (p.size() >= 4 && cmd != "TQLR" && cmd != "TQLW" && cmd != "TQLV" && cmd != "TQLU")
            p.clear(); // unknown command: dropped
        return 0;
    }
    if (endpoint == 0x82)
    {
        Bytes got;
        while (!d->reply.empty() && static_cast<int>(got.size()) < length)
        {
            got.push_back(d->reply.front());
            d->reply.pop_front();
        }
        std::copy(got.begin(), got.end(), data);
        *transferred = static_cast<int>(got.size());
        d->log.push_back(in(got));
        // An empty queue is logged as an empty IN transfer and reported as a timeout.
        return got.empty() ? LIBUSB_ERROR_TIMEOUT : 0;
    }
    return LIBUSB_ERROR_INVALID_PARAM;
}

} // namespace fakeusb
