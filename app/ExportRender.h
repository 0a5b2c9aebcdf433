// Offline rendering of recordings through a private copy of the application's engine state into
// 32-bit float WAV files: the body of an export thread, without any user interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/EngineState.h"

class RecordingFile;

namespace dorvik
{

// One job as the worker sees it. Everything here is taken on the message thread before the
// worker starts; the recording and its mutex stay alive until the worker ends (the caller holds
// the document).
struct ExportJobSpec
{
    RecordingFile* recording = nullptr;
    std::mutex* documentMutex = nullptr;
    float gain = 1.0f;          // linear
    double lengthSeconds = 0.0; // the document's length when the export started
    std::string target;
    std::string refusal; // non-empty: the job is not run and this is reported
};

// Worker side of one export window. `done` is both the cancel request (set by the window) and
// the end mark (set by the worker when every job has run); `peak` and `progress` are written by
// the worker only. `report` is called on the worker thread with a job's failure text.
struct ExportSink
{
    std::atomic<bool>& done;
    std::atomic<float>& peak;
    std::atomic<double>& progress;
    std::function<void(const std::string&)> report;
};

// Renders the jobs in order with output 0 of `engine` (a copy taken under the state mutex) at
// `deviceRate` Hz (the recording's own rate when deviceRate <= 0). Each target is written beside
// itself and renamed over it only when complete; a cancelled or failed job leaves no file and an
// existing target as it was. A failed job is reported and the next one runs; a cancel ends the
// run at once. Sets `done` at the end. Throws nothing.
void runExport(InputState engine, float deviceRate, const std::vector<ExportJobSpec>& jobs, ExportSink& sink);

// The export window's level text: "Max level: %+.0f dBFS" of the peak; empty for no peak.
std::string maxLevelText(float peak);

// Gain of a fader at `dB`, exponent in single precision (-9999 dB gives silence).
float exportGain(double dB);

} // namespace dorvik
