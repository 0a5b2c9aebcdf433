// The whole signal path on the real stack: a private jackd (dummy driver), the simulated
// microphone, the built dorvikan-asio driver registered in a temporary registry store, and
// an engine InputState built as a consumer builds it, pulled block by block at a host's pace.
// Every process started here is stopped by its pid when the session ends.
#pragma once

#include "data/files/Metadata.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace e2e
{

struct SessionOptions
{
    std::string serial = "E2E1";
    std::vector<std::string> simArguments; // dorvik-sim options besides --serial
    std::vector<std::string> beamformers;  // one Output per name, slot order, orientation "vertical"
    double hostRate = 48000.0;
    int blockFrames = 512;
    // The host's blocks come this much slower than the JACK server's clock (the frames the
    // microphone delivers): the dummy driver's own clock runs off the wall clock by far more.
    double paceError = 50e-6;
    double seconds = 10.0;     // host time to run after the input exists
    double clockMargin = -1.0; // ClockState "margin" in seconds; < 0 keeps the default
    bool log = false;          // progress lines on stdout
    bool realtime = true;      // jackd -R
    bool synchronous = false;  // jackd -S
    // The host loop runs with real-time scheduling, as a host's audio thread does (it falls
    // back to normal scheduling when that is denied).
    bool realtimeHost = true;
    std::vector<double> captureTonesHz{1100.0}; // tones of the scene whose phase the capture check follows
};

// Every pulled block of captured frames (84 channels, Pa) and the ring position of its first
// frame (negative positions were never captured).
using CaptureCallback = std::function<void(const float* frames, int64_t firstPosition, int count)>;

struct Block
{
    long index = 0;
    bool clockValid = false;
    double start = 0.0, end = 0.0; // device seconds the block plays
    // Per Output: blockFrames x channels, interleaved; empty for an Output that was not built.
    const std::vector<std::vector<float>>* outputs = nullptr;
    const std::vector<int>* channels = nullptr;
    dorvik::Metadata metadata;
    float stageTemperature = 0.0f;
};

// Times are host seconds from the run's first block unless said otherwise.
struct SessionStats
{
    int serverXruns = 0;                  // cycles the JACK server reported late (-1: unknown)
    std::vector<double> serverXrunTimes;  // when the server reported them
    int64_t missedCycles = 0;             // server cycles a client of the server was not run for
    std::vector<double> missedCycleTimes; // when the server's frame time had moved on past them
    std::vector<double> hostOverrunTimes; // blocks whose pull found the microphone ring overrun
    bool hostRealtime = false;            // the host loop ran with real-time scheduling
    std::vector<double> captureJumps;     // device seconds where a captured tone's phase jumped (> 3 degrees)
};

// Silences the messages that ALSA and libjack print while the device types and PortAudio
// probe for devices (cards that are absent, a default server that is not running).
void silenceProbing();

class Session
{
public:
    explicit Session(SessionOptions options);
    ~Session();

    // Empty when the stack came up; else what failed.
    const std::string& error() const;
    // Runs the host loop for options.seconds; false (and error()) when the engine built no input.
    // May run again on the same server and microphone; stats() describe the last run.
    bool run(const std::function<void(const Block&)>& onBlock, const CaptureCallback& onCapture = {});
    const SessionStats& stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace e2e
