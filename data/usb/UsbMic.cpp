/*
 * Finds microphones on the USB bus and exchanges commands with them. UsbMicDeviceList starts the
 * backend, hands each bus device to probeUsbDevice and keeps a record of those that are recognised
 * and answer; their handles are closed again by then. Later use of a record goes through open,
 * claimInterface, the transfers, releaseInterface and close, in that order. A record's device
 * pointer comes from the list's array, so it must not be used once the list is gone.
 */
#include "data/usb/UsbMic.h"

#include <cstdio>
#include <cstring>
#include <utility>

using namespace dorvik;

std::string libusbErrorText(UsbBackend& backend, int code)
{
    const char* name = backend.errorName(code);
    return name ? std::string(name) : std::string("LIBUSB_ERROR_OTHER");
}

// The name may stand anywhere in the string; "Dorvikan 12" matches through the capitalised test.
bool isMicrophoneProduct(const std::string& product)
{
    return product.find("dorvik") != std::string::npos || product.find("dorvikan") != std::string::npos ||
           product.find("Dorvikan") != std::string::npos;
}

UsbMicDevice::UsbMicDevice(UsbBackend& b, UsbDevice* dev, const UsbDeviceDescriptor& desc, const std::string& product,
                           UsbDeviceHandle* h)
    : device(dev),
      handle(h),
      backend(&b)
{
    // A constructor that throws gets no destructor call, so the interface and handle must be given
    // back here before the failure goes on.
    try
    {
        identify(desc, product);
    }
    catch (...)
    {
        if (interfaceNumber >= 0)
            releaseInterface();
        close();
        throw;
    }
    releaseInterface();
    close();
}

// The source gives up its handle and interface number, so its destructor neither releases nor
// closes what the new record now owns. This matters whenever the vector of devices grows.
UsbMicDevice::UsbMicDevice(UsbMicDevice&& o) noexcept
    : serial(std::move(o.serial)),
      uid(std::move(o.uid)),
      version(o.version),
      version2(o.version2),
      device(o.device),
      handle(std::exchange(o.handle, nullptr)),
      interfaceNumber(std::exchange(o.interfaceNumber, -1)),
      backend(o.backend),
      commandInterface(o.commandInterface)
{}

UsbMicDevice::~UsbMicDevice()
{
    if (handle && interfaceNumber >= 0)
        backend->releaseInterface(handle, interfaceNumber);
    if (handle)
        backend->close(handle);
}

void UsbMicDevice::identify(const UsbDeviceDescriptor& desc, const std::string& product)
{
    interfaceNumber = 0;
    if (backend->claimInterface(handle, 0) != 0)
    {
        interfaceNumber = 1;
        backend->claimInterface(handle, 1);
    }
    // releaseInterface resets interfaceNumber to -1, so the number is kept here for a later
    // claimInterface.
    commandInterface = interfaceNumber;

    if (desc.idVendor == legacyVendorId)
    {
        // 76 bytes take 19 four-byte reads. The serial occupies at most bytes 18 to 33 and ends
        // early at a zero byte.
        auto mem = readMemory(76, legacySerialAddress, nullptr);
        const char* text = reinterpret_cast<const char*>(mem.data()) + 18;
        serial.assign(text, strnlen(text, 16));
        version = 0x0100;
        version2 = 0;
    }
    else
    {
        // The serial is everything after the first space: "Dorvikan A12" gives "A12". Without a
        // space it is empty.
        auto space = product.find(' ');
        serial = space == std::string::npos ? std::string() : product.substr(space + 1);
        write(std::string("TQLV"));
        auto v = read(4);
        // read may return fewer bytes than asked for, so the size is checked before indexing.
        if (v.size() < 4)
            throw std::string("Short version answer");
        // Low byte first: an answer starting 02 01 gives 0x0102, major 1 and minor 2.
        version = static_cast<uint16_t>(v[0] | (v[1] << 8));
        version2 = static_cast<uint16_t>(v[2] | (v[3] << 8));
    }

    write(std::string("TQLU"));
    auto id = read(8);
    if (id.size() < 8)
        throw std::string("Short unique id answer");
    static const char* hex = "0123456789abcdef";
    uid.clear();
    for (uint8_t byte : id)
    {
        // High half first, so byte 0xA5 becomes "a5" and the eight bytes give 16 digits.
        uid += hex[byte >> 4];
        uid += hex[byte & 15];
    }
}

void UsbMicDevice::open()
{
    if (backend->open(device, &handle) != 0)
    {
        // A null handle keeps close and the destructor from touching a handle that was not opened.
        handle = nullptr;
        throw "libusb_open";
    }
}

// Leaves interfaceNumber alone and drops the handle that a release needs, so call releaseInterface
// first. A second call does nothing.
void UsbMicDevice::close()
{
    if (handle)
        backend->close(handle);
    handle = nullptr;
}

void UsbMicDevice::claimInterface()
{
    int n = interfaceNumber >= 0 ? interfaceNumber : commandInterface;
    if (backend->claimInterface(handle, n) == 0)
    {
        interfaceNumber = n;
        return;
    }
    backend->claimInterface(handle, 1);
    interfaceNumber = 1;
}

void UsbMicDevice::releaseInterface()
{
    if (handle && interfaceNumber >= 0)
        backend->releaseInterface(handle, interfaceNumber);
    interfaceNumber = -1;
}

// Makes one transfer and returns between 1 and n bytes. Callers that need all n must check the
// size.
std::vector<uint8_t> UsbMicDevice::read(size_t n)
{
    std::vector<uint8_t> buffer(n);
    int got = 0;
    int r = backend->bulkTransfer(handle, endpointIn, buffer.data(), static_cast<int>(n), &got, timeoutMs);
    if (r < 0)
        throw libusbErrorText(*backend, r);
    if (got <= 0)
        throw "Read error";
    buffer.resize(std::min(n, static_cast<size_t>(got)));
    return buffer;
}

size_t UsbMicDevice::write(const std::vector<uint8_t>& bytes)
{
    // The transfer takes a non-const pointer for both directions, hence the copy.
    std::vector<uint8_t> buffer(bytes);
    int sent = 0;
    int r =
        backend->bulkTransfer(handle, endpointOut, buffer.data(), static_cast<int>(buffer.size()), &sent, timeoutMs);
    if (r < 0)
        throw libusbErrorText(*backend, r);
    // A partial command or data word would be garbage to the microphone.
    if (sent <= 0 || static_cast<size_t>(sent) < bytes.size())
        throw "Write error";
    return static_cast<size_t>(sent);
}

size_t UsbMicDevice::write(const std::string& text)
{
    // Sends the characters without a terminating zero.
    return write(std::vector<uint8_t>(text.begin(), text.end()));
}

// High byte first: 0x00100000 goes out as 00 10 00 00.
void UsbMicDevice::sendAddress(uint32_t address)
{
    write(std::vector<uint8_t>{static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                               static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
}

std::vector<uint8_t> UsbMicDevice::readMemory(size_t n, uint32_t address, std::atomic<float>* progress)
{
    std::vector<uint8_t> result(n, 0);
    size_t received = 0;
    while (received < n)
    {
        write(std::string("TQLR"));
        sendAddress(address);
        auto word = read(4);
        // Advancing by the bytes kept lets a short answer resume at the right address. read throws
        // on an empty one, so each round gains at least one byte and the loop ends. For n = 6 the
        // second round keeps two bytes.
        size_t keep = std::min(word.size(), n - received);
        std::memcpy(result.data() + received, word.data(), keep);
        received += keep;
        address += static_cast<uint32_t>(keep);
        if (progress)
            progress->exchange(static_cast<float>(received) / static_cast<float>(n));
    }
    if (progress)
        progress->exchange(1.0f);
    return result;
}

void UsbMicDevice::writeMemory(const std::vector<uint8_t>& data, uint32_t address, std::atomic<float>* progress)
{
    size_t offset = 0;
    while (offset < data.size())
    {
        write(std::string("TQLW"));
        sendAddress(address);
        // A last partial word is filled with 0xFF: six bytes go out as two words, the second
        // ending in FF FF, which also covers the two addresses after the data.
        std::vector<uint8_t> word(4, 0xFF);
        for (size_t i = 0; i < 4 && offset + i < data.size(); ++i)
            word[i] = data[offset + i];
        size_t sent = write(word);
        // The one-byte answer is awaited before the next command; its value is ignored, but a
        // missing answer throws.
        read(1);
        offset += sent;
        address += static_cast<uint32_t>(sent);
        // offset counts whole words, 8 for six bytes of data, so it is capped to keep the progress
        // at or below 1.
        if (progress)
            progress->exchange(static_cast<float>(std::min(offset, data.size())) / static_cast<float>(data.size()));
    }
    if (progress)
        progress->exchange(1.0f);
}

// Until the record is constructed this function owns the handle and closes it on each early
// return; from then on the constructor closes it, also when it throws.
std::optional<UsbMicDevice> probeUsbDevice(UsbBackend& backend, UsbDevice* device)
{
    UsbDeviceDescriptor desc;
    if (backend.getDeviceDescriptor(device, &desc) != 0)
        return std::nullopt;
    UsbDeviceHandle* handle = nullptr;
    if (backend.open(device, &handle) != 0 || !handle)
        return std::nullopt;
    unsigned char text[80] = {};
    int n = backend.getStringDescriptorAscii(handle, desc.iProduct, text, sizeof(text));
    if (n < 0)
    {
        backend.close(handle);
        return std::nullopt;
    }
    // The length is limited to 79 and to the first zero byte, so the text stays within the buffer.
    std::string product(reinterpret_cast<const char*>(text),
                        strnlen(reinterpret_cast<const char*>(text), std::min<size_t>(static_cast<size_t>(n), 79)));
    if (!isMicrophoneProduct(product))
    {
        backend.close(handle);
        return std::nullopt;
    }
    return std::optional<UsbMicDevice>(std::in_place, backend, device, desc, product, handle);
}

UsbMicDeviceList::UsbMicDeviceList() : UsbMicDeviceList(libusbBackend()) {}

UsbMicDeviceList::UsbMicDeviceList(UsbBackend& b) : backend(&b)
{
    if (backend->init(&context) != 0)
    {
        // With a null context the destructor skips exit.
        context = nullptr;
        return; // no USB: an empty list
    }
    long count = backend->getDeviceList(context, &deviceList);
    if (count < 0)
    {
        deviceList = nullptr;
        return;
    }
    for (long i = 0; i < count; ++i)
    {
        // Caught per device, so one microphone that fails to answer does not end the scan. Both
        // types are needed because read and write throw either.
        try
        {
            if (auto mic = probeUsbDevice(*backend, deviceList[i]))
                devices.push_back(std::move(*mic));
        }
        catch (const std::string& e)
        {
            std::fprintf(stderr, "%s\n", e.c_str());
        }
        catch (const char* e)
        {
            std::fprintf(stderr, "%s\n", e);
        }
    }
}

// Members are destroyed only after this body, which would be too late for open handles, hence the
// explicit clear. The device list is then freed before its context ends.
UsbMicDeviceList::~UsbMicDeviceList()
{
    // Devices close their handles while the libusb context still exists.
    devices.clear();
    if (deviceList)
        backend->freeDeviceList(deviceList, true);
    if (context)
        backend->exit(context);
}
