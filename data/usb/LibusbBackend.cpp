/*
 * Forwards the UsbBackend calls to libusb, translating only pointer types and the device
 * descriptor. The backend keeps no state: contexts, devices and handles belong to the caller, who
 * passes them back in and must release them through the matching call. Return codes pass through
 * unchanged, so the caller has to check them before using an output.
 */
#include "data/usb/UsbBackend.h"

#include <libusb.h>

namespace dorvik
{
namespace
{

// The opaque types are mere labels for libusb's objects, so a pointer must be cast back to the
// type it came from before libusb sees it.
libusb_context* lc(UsbContext* c)
{
    return reinterpret_cast<libusb_context*>(c);
}
libusb_device* ld(UsbDevice* d)
{
    return reinterpret_cast<libusb_device*>(d);
}
libusb_device_handle* lh(UsbDeviceHandle* h)
{
    return reinterpret_cast<libusb_device_handle*>(h);
}

class LibusbBackend final : public UsbBackend
{
public:
    int init(UsbContext** ctx) override
    {
        libusb_context* c = nullptr;
        int r = libusb_init(&c);
        *ctx = reinterpret_cast<UsbContext*>(c);
        return r;
    }
    void exit(UsbContext* ctx) override { libusb_exit(lc(ctx)); }
    long getDeviceList(UsbContext* ctx, UsbDevice*** list) override
    {
        libusb_device** l = nullptr;
        ssize_t n = libusb_get_device_list(lc(ctx), &l);
        *list = reinterpret_cast<UsbDevice**>(l);
        return static_cast<long>(n);
    }
    void freeDeviceList(UsbDevice** list, bool unref) override
    {
        libusb_free_device_list(reinterpret_cast<libusb_device**>(list), unref ? 1 : 0);
    }
    int getDeviceDescriptor(UsbDevice* dev, UsbDeviceDescriptor* desc) override
    {
        // Copied only on success; after a failure the caller's descriptor keeps its former values.
        libusb_device_descriptor d{};
        int r = libusb_get_device_descriptor(ld(dev), &d);
        if (r == 0)
        {
            desc->idVendor = d.idVendor;
            desc->idProduct = d.idProduct;
            desc->iProduct = d.iProduct;
        }
        return r;
    }
    int open(UsbDevice* dev, UsbDeviceHandle** handle) override
    {
        libusb_device_handle* h = nullptr;
        int r = libusb_open(ld(dev), &h);
        *handle = reinterpret_cast<UsbDeviceHandle*>(h);
        return r;
    }
    // libusb expects claimed interfaces to be released before this call.
    void close(UsbDeviceHandle* handle) override { libusb_close(lh(handle)); }
    int getStringDescriptorAscii(UsbDeviceHandle* handle, uint8_t index, unsigned char* data, int length) override
    {
        return libusb_get_string_descriptor_ascii(lh(handle), index, data, length);
    }
    int claimInterface(UsbDeviceHandle* handle, int n) override { return libusb_claim_interface(lh(handle), n); }
    int releaseInterface(UsbDeviceHandle* handle, int n) override { return libusb_release_interface(lh(handle), n); }
    int bulkTransfer(UsbDeviceHandle* handle, unsigned char endpoint, unsigned char* data, int length, int* transferred,
                     unsigned int timeoutMs) override
    {
        return libusb_bulk_transfer(lh(handle), endpoint, data, length, transferred, timeoutMs);
    }
    // The text belongs to libusb and must not be freed.
    const char* errorName(int code) override { return libusb_error_name(code); }
};

} // namespace

UsbBackend& libusbBackend()
{
    // Created at the first call, and the language makes that creation thread-safe.
    static LibusbBackend backend;
    return backend;
}

} // namespace dorvik
