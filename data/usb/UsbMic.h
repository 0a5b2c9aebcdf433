#pragma once
// USB command link to the microphone: identification (serial, unique id, firmware
// version) and word-wise memory access over bulk endpoints 0x01 (out) and 0x82 (in).
//
// Failures are thrown as text: a std::string for libusb's error names and other probe
// failures, a plain C string for "Read error", "Write error" and "libusb_open".
#include "data/usb/UsbBackend.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class UsbMicDevice
{
public:
    static constexpr unsigned char endpointOut = 0x01;
    static constexpr unsigned char endpointIn = 0x82;
    static constexpr unsigned int timeoutMs = 100;
    static constexpr uint16_t legacyVendorId = 0x6666;
    static constexpr uint32_t legacySerialAddress = 0x100000;

    // Identifies the microphone on an open handle: claims the command interface (0, else 1),
    // reads serial, version and unique id, releases the interface and closes the handle.
    // On failure the handle is closed before the failure goes on.
    UsbMicDevice(dorvik::UsbBackend& backend, dorvik::UsbDevice* device, const dorvik::UsbDeviceDescriptor& desc,
                 const std::string& product, dorvik::UsbDeviceHandle* handle);
    ~UsbMicDevice();

    UsbMicDevice(UsbMicDevice&& other) noexcept;
    UsbMicDevice& operator=(UsbMicDevice&&) = delete;
    UsbMicDevice(const UsbMicDevice&) = delete;
    UsbMicDevice& operator=(const UsbMicDevice&) = delete;

    void open();
    void close();
    // Claims the command interface found at identification (else the stored number);
    // when that fails, claims interface 1. Never detaches a kernel driver.
    void claimInterface();
    void releaseInterface();

    std::vector<uint8_t> read(size_t n);
    size_t write(const std::vector<uint8_t>& bytes);
    size_t write(const std::string& text);

    std::vector<uint8_t> readMemory(size_t n, uint32_t address, std::atomic<float>* progress);
    void writeMemory(const std::vector<uint8_t>& data, uint32_t address, std::atomic<float>* progress);

    std::string serial;
    std::string uid;
    uint16_t version = 0;  // bits 8 to 15 major, bits 0 to 7 minor
    uint16_t version2 = 0; // second word of the version answer
    dorvik::UsbDevice* device = nullptr;
    dorvik::UsbDeviceHandle* handle = nullptr;
    int interfaceNumber = -1;

private:
    void sendAddress(uint32_t address);
    void identify(const dorvik::UsbDeviceDescriptor& desc, const std::string& product);

    dorvik::UsbBackend* backend;
    int commandInterface = 0; // the interface identification claimed
};

// Product strings that name a microphone (case-sensitive).
bool isMicrophoneProduct(const std::string& product);

// Probes one device: a microphone gives its record (closed); anything else gives nothing.
std::optional<UsbMicDevice> probeUsbDevice(dorvik::UsbBackend& backend, dorvik::UsbDevice* device);

class UsbMicDeviceList
{
public:
    // Scans the bus through libusb. Without a working libusb or device the list is empty.
    UsbMicDeviceList();
    explicit UsbMicDeviceList(dorvik::UsbBackend& backend);
    ~UsbMicDeviceList();

    UsbMicDeviceList(const UsbMicDeviceList&) = delete;
    UsbMicDeviceList& operator=(const UsbMicDeviceList&) = delete;

    size_t size() const { return devices.size(); }
    bool empty() const { return devices.empty(); }
    UsbMicDevice& operator[](size_t i) { return devices[i]; }
    const UsbMicDevice& operator[](size_t i) const { return devices[i]; }
    std::vector<UsbMicDevice>::iterator begin() { return devices.begin(); }
    std::vector<UsbMicDevice>::iterator end() { return devices.end(); }

    std::vector<UsbMicDevice> devices;

private:
    dorvik::UsbBackend* backend;
    dorvik::UsbContext* context = nullptr;
    dorvik::UsbDevice** deviceList = nullptr;
};

// libusb's name for an error code.
std::string libusbErrorText(dorvik::UsbBackend& backend, int code);
