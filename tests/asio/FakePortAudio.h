// A PortAudio test double linked in place of libportaudio: devices from a table, streams
// whose callbacks tests drive by hand (deliver), recorded calls and injected failures.
#pragma once

#include <portaudio.h>

#include <string>
#include <vector>

namespace fakepa
{

struct Device
{
    std::string name;
    PaHostApiTypeId api = paJACK;
    int inputs = 84;
    int outputs = 0;
};

struct OpenCall
{
    PaDeviceIndex device;
    int channels;
    PaSampleFormat format;
    PaTime latency;
    bool hostApiSpecific;
    bool hasOutput;
    double rate;
    unsigned long frames;
    PaStreamFlags flags;
};

// Clears everything (streams included) and sets the device table.
void reset(const std::vector<Device>& devices);
void failInitialize(PaError error);
// The open, start or stop of the stream on this device fails with error.
void failOpen(PaDeviceIndex device, PaError error);
void failStart(PaDeviceIndex device, PaError error);
void failStop(PaDeviceIndex device, PaError error);
void setErrorText(PaError error, const std::string& text);

std::vector<OpenCall> openCalls();
int openStreams();
int runningStreams();
int initializeCalls();
int terminateCalls();

// The server of the streams went away: running streams turn inactive, and from now on a
// stop, abort or close of any stream of this library would wait for ever (counted instead).
void loseServer();
int blockedCalls();

// Runs the callback of the running stream on this device on the calling thread, like
// PortAudio's capture thread (stop and close wait for it). False when no stream runs there.
bool deliver(PaDeviceIndex device, const float* interleaved, unsigned long frames, double adcTime = 0.0);

} // namespace fakepa
