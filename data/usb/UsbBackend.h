#pragma once
// The libusb calls the USB command link uses, behind a seam so that tests can answer
// with a simulated microphone. The real backend forwards each call to libusb.
#include <cstddef>
#include <cstdint>

namespace dorvik
{

// Opaque handles; the real backend's are libusb's own objects.
struct UsbContext;
struct UsbDevice;
struct UsbDeviceHandle;

struct UsbDeviceDescriptor
{
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint8_t iProduct = 0;
};

class UsbBackend
{
public:
    virtual ~UsbBackend() = default;

    // Return codes follow libusb: 0 or a count on success, a negative error code on failure.
    virtual int init(UsbContext** ctx) = 0;
    virtual void exit(UsbContext* ctx) = 0;
    virtual long getDeviceList(UsbContext* ctx, UsbDevice*** list) = 0;
    virtual void freeDeviceList(UsbDevice** list, bool unrefDevices) = 0;
    virtual int getDeviceDescriptor(UsbDevice* dev, UsbDeviceDescriptor* desc) = 0;
    virtual int open(UsbDevice* dev, UsbDeviceHandle** handle) = 0;
    virtual void close(UsbDeviceHandle* handle) = 0;
    virtual int getStringDescriptorAscii(UsbDeviceHandle* handle, uint8_t index, unsigned char* data, int length) = 0;
    virtual int claimInterface(UsbDeviceHandle* handle, int interfaceNumber) = 0;
    virtual int releaseInterface(UsbDeviceHandle* handle, int interfaceNumber) = 0;
    virtual int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data, int length,
                             int* transferred, unsigned int timeoutMs) = 0;
    virtual const char* errorName(int code) = 0;
};

// The process-wide backend that calls libusb.
UsbBackend& libusbBackend();

} // namespace dorvik
