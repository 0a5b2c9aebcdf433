// The ASIO driver interface IASIO with its types, structures, error codes and callbacks.
// Our own declarations with fixed-width types; the methods follow the published order.
#pragma once

#include "platform/asio/Com.h"

#include <cstdint>

using ASIOBool = int32_t;
using ASIOError = int32_t;
using ASIOSampleRate = double;
using ASIOSampleType = int32_t;

// These are 32-bit integers, not C++ bool, because the width fixes struct offsets: in
// ASIOBufferInfo, isInput takes four bytes and channelNum starts at offset 4.
constexpr ASIOBool ASIOFalse = 0;
constexpr ASIOBool ASIOTrue = 1;

// Error codes.
constexpr ASIOError ASE_OK = 0;
// Positive and different from ASE_OK, so a test for ASE_OK alone takes it for a failure; the
// failure codes below are all negative.
constexpr ASIOError ASE_SUCCESS = 0x3f4847a0;
constexpr ASIOError ASE_NotPresent = -1000;
constexpr ASIOError ASE_HWMalfunction = -999;
constexpr ASIOError ASE_InvalidParameter = -998;
constexpr ASIOError ASE_InvalidMode = -997;
constexpr ASIOError ASE_SPNotAdvancing = -996;
constexpr ASIOError ASE_NoClock = -995;
constexpr ASIOError ASE_NoMemory = -994;

// Sample types (the little-endian ones).
constexpr ASIOSampleType ASIOSTInt16LSB = 16;
// Samples are packed three bytes apart: 64 of them take 192 bytes, not 256.
constexpr ASIOSampleType ASIOSTInt24LSB = 17;
constexpr ASIOSampleType ASIOSTInt32LSB = 18;
constexpr ASIOSampleType ASIOSTFloat32LSB = 19;
constexpr ASIOSampleType ASIOSTFloat64LSB = 20;

// Sizes of the text fields.
constexpr int kAsioDriverNameSize = 32; // the driver writes 16 bytes of it
constexpr int kAsioErrorMessageSize = 124;
constexpr int kAsioChannelNameSize = 32;
constexpr int kAsioClockNameSize = 32;

// 64-bit values as two 32-bit halves.
struct ASIOSamples
{
    // The high half comes first, so a little-endian machine cannot read the pair as one 64-bit
    // integer; asioToInt64 joins the halves.
    uint32_t hi;
    uint32_t lo;
};
struct ASIOTimeStamp
{
    uint32_t hi;
    uint32_t lo;
};

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. For
// example, hi = 1 and lo = 2 give 4294967298.
inline int64_t asioToInt64(uint32_t hi, uint32_t lo)
{
    return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
}

struct ASIOClockSource
{
    int32_t index;
    int32_t associatedChannel;
    int32_t associatedGroup;
    ASIOBool isCurrentSource;
    char name[kAsioClockNameSize];
};

struct ASIOChannelInfo
{
    int32_t channel;                 // in: channel number
    ASIOBool isInput;                // in
    ASIOBool isActive;               // out
    int32_t channelGroup;            // out
    ASIOSampleType type;             // out
    char name[kAsioChannelNameSize]; // out
};

// The callbacks' doubleBufferIndex, 0 or 1, selects the entry of buffers to work on.
struct ASIOBufferInfo
{
    ASIOBool isInput;   // in
    int32_t channelNum; // in
    void* buffers[2];   // out: the two halves
};

struct ASIOTime; // Extended time information; not used by our drivers.

// No callback carries a user pointer, so a host must reach its own state some other way, such as
// through a static variable.
struct ASIOCallbacks
{
    void (*bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate rate);
    int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
    // ASIOTime can stay incomplete because only pointers to it pass through here.
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex, ASIOBool directProcess);
};

// The three IUnknown methods take the first vtable slots and init the fourth. Driver modules are
// built separately, so adding, removing or reordering methods makes calls land in the wrong slot.
struct IASIO : IUnknown
{
    // Returns a boolean, unlike the ASIOError methods: here 0 means failure, there 0 is ASE_OK.
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;
    virtual int32_t getDriverVersion() = 0;
    virtual void getErrorMessage(char* string) = 0;
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) = 0;
    virtual ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) = 0;
    virtual ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                    int32_t* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) = 0;
    virtual ASIOError setClockSource(int32_t reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(int32_t selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;

protected:
    // Protected and non-virtual: hosts cannot delete through the interface and must use Release,
    // and no destructor entry is added to the vtable.
    ~IASIO() = default;
};
