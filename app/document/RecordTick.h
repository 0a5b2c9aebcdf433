// The recording step of a document's timer: the frames output 2 ("Raw array input") has made
// since the previous tick, resampled to the recording's rate and written at the recording's
// position. The document's recording thread; the caller holds the document's mutex, except
// for keep().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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

    // Frames of a take that the ring had overwritten before a tick could read them; silence
    // stands in their place. atFrame: the recording frame where the first such gap begins.
    struct Loss
    {
        int64_t frames = 0;
        int64_t atFrame = 0;
    };

    // Longest gap filled with silence; a longer jump of the ring (a realignment) is skipped.
    static constexpr double kMaxSilenceSeconds = 120.0;
    // Frames of silence per write.
    static constexpr int64_t kSilenceChunk = 9600;
    // Longest span kept while the document is held (84 channels at 96 kHz: 161 MB).
    static constexpr double kMaxKeptSeconds = 5.0;

    // Arms the next tick to prepare instead of writing (a recording starts); the take has
    // lost nothing yet.
    void arm()
    {
        recordStart = true;
        loss = {};
        keptBlocks.clear();
        kept = 0;
    }
    bool isArmed() const { return recordStart; }

    // One tick against output 2's ring (`ratio` = ring frames per recording frame). The first
    // tick after arm() writes nothing: it takes the recording's length for the bar and starts
    // from the newest complete frame. While that frame lies before
    // `settledFrom` (ring frames that may still carry audio from before the microphone
    // started), the tick stays armed and leaves the bar as it is. Later ticks write
    // newest - lastFrame frames; a count of 0 or less (the output rebuilt or realigned behind
    // us) writes nothing and starts again from the newest frame. Frames the ring no longer
    // holds are written as silence (counted in getLoss()) so the take keeps real time, up to
    // kMaxSilenceSeconds; a longer jump writes nothing and starts again from the newest frame.
    // Returns the frames written, silence included.
    // Throws what RecordingFile::writeFrames throws; the recording keeps what was written.
    int64_t tick(const CyclicalBufferWriter<float>& ring, double ratio, RecordingFile& recording,
                 const Metadata& metadata, Bar& bar, int64_t settledFrom = INT64_MIN);

    // While the document is held elsewhere (a long save): the frames made since the last tick
    // are kept here, up to kMaxKeptSeconds of the recording's rate, and the next tick writes
    // them first. Frames beyond that stay in the ring; those it no longer holds by the next
    // tick become silence. Returns the frames kept.
    int64_t keep(const CyclicalBufferWriter<float>& ring, double ratio, double rate);
    // Writes the kept frames, oldest first; between blocks `refill` runs (output 2's process)
    // and what the ring made meanwhile is kept behind them, so that seconds of writing lose
    // nothing. Throws as tick.
    int64_t writeKept(RecordingFile& recording, const Metadata& metadata, const CyclicalBufferWriter<float>& ring,
                      double ratio, const std::function<void()>& refill);
    // Writes the kept frames (the take ends) and moves the bar to the recording's position.
    // Throws as tick.
    int64_t writeKept(RecordingFile& recording, const Metadata& metadata, Bar& bar);
    int64_t keptFrames() const { return kept; }

    int64_t getLastFrame() const { return lastFrame; }
    double getLastSourcePosition() const { return lastSourcePosition; }
    // What this take has lost so far.
    Loss getLoss() const { return loss; }

private:
    int64_t writeKept(RecordingFile& recording, const Metadata& metadata, const CyclicalBufferWriter<float>* ring,
                      double ratio, const std::function<void()>* refill);

    bool recordStart = false;
    int64_t lastFrame = 0;
    double lastSourcePosition = 0.0;
    std::vector<float> recordBuffer;
    Loss loss;
    // Kept blocks, each of whole frames of keptChannels channels.
    std::deque<std::vector<float>> keptBlocks;
    int keptChannels = 0;
    int64_t kept = 0;
};

} // namespace dorvik
