// The recording step of a document's timer: the frames output 2 ("Raw array input") has made
// since the previous tick, resampled to the recording's rate and written at the recording's
// position. Message thread; the caller holds the document's mutex.
#pragma once

#include <cstdint>
#include <vector>

#include "data/files/Metadata.h"
#include "engine/Rings.h"

class RecordingFile;

namespace dorvik
{

class RecordTick
{
public:
    // What the position bar shows after a tick.
    struct Bar
    {
        double length = 0.0;   // seconds
        double position = 0.0; // seconds
    };

    // Arms the next tick to prepare instead of writing (a recording starts).
    void arm() { recordStart = true; }
    bool isArmed() const { return recordStart; }

    // One tick against output 2's ring (`ratio` = ring frames per recording frame). The first
    // tick after arm() writes nothing: it takes the recording's length for the bar and starts
    // from the newest complete frame. Later ticks write newest - lastFrame frames; a count of 0
    // or less (the output rebuilt or realigned behind us) or one beyond what the ring holds
    // writes nothing and starts again from the newest frame. Returns the frames written.
    // Throws what RecordingFile::writeFrames throws; the recording keeps what was written.
    int64_t tick(const CyclicalBufferWriter<float>& ring, double ratio, RecordingFile& recording,
                 const Metadata& metadata, Bar& bar);

    int64_t getLastFrame() const { return lastFrame; }
    double getLastSourcePosition() const { return lastSourcePosition; }

private:
    bool recordStart = false;
    int64_t lastFrame = 0;
    double lastSourcePosition = 0.0;
    std::vector<float> recordBuffer;
};

} // namespace dorvik
