// Driver objects made as hosts make them (class factory, class ID as interface), over the
// PortAudio test double, and a host callback sink (ASIO callbacks carry no user data).
#pragma once

#include "asio/DorvikanAsio.h"
#include "asio/Registration.h"
#include "tests/asio/FakePortAudio.h"

#include <functional>
#include <memory>

namespace asiotest
{

struct Releaser
{
    void operator()(IUnknown* p) const
    {
        if (p != nullptr)
            p->Release();
    }
};
using DriverPtr = std::unique_ptr<IASIO, Releaser>;

inline DriverPtr createDriver()
{
    IClassFactory* factory = nullptr;
    if (DllGetClassObject(CLSID_dorvikan_ASIO, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
        return nullptr;
    IASIO* driver = nullptr;
    factory->CreateInstance(nullptr, CLSID_dorvikan_ASIO, reinterpret_cast<void**>(&driver));
    factory->Release();
    return DriverPtr(driver);
}

// The host's bufferSwitch, routed to a test function.
inline std::function<void(int32_t)>& onBufferSwitch()
{
    static std::function<void(int32_t)> f;
    return f;
}

inline ASIOCallbacks hostCallbacks()
{
    ASIOCallbacks c{};
    c.bufferSwitch = [](int32_t index, ASIOBool) {
        if (onBufferSwitch())
            onBufferSwitch()(index);
    };
    c.sampleRateDidChange = [](ASIOSampleRate) {};
    c.asioMessage = [](int32_t, int32_t, void*, double*) -> int32_t { return 0; };
    c.bufferSwitchTimeInfo = [](ASIOTime* t, int32_t, ASIOBool) { return t; };
    return c;
}

inline ASIOBufferInfo input(int32_t channel)
{
    return {ASIOTrue, channel, {nullptr, nullptr}};
}
inline ASIOBufferInfo output(int32_t channel)
{
    return {ASIOFalse, channel, {nullptr, nullptr}};
}

} // namespace asiotest
