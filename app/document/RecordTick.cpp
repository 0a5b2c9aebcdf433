#include "app/document/RecordTick.h"

#include "data/files/RecordingFile.h"
#include "engine/Resample.h"

#include <cstdio>
#include <string>

namespace dorvik
{

int64_t RecordTick::tick(const CyclicalBufferWriter<float>& ring, double ratio, RecordingFile& recording,
                         const Metadata& metadata, Bar& bar)
{
    const int64_t newest = int64_t(double(ring.getPosition() - 6) / ratio);
    const double sourceAtNewest = double(newest) * ratio;
    const double rate = recording.sampleRate();
    int64_t written = 0;
    if (recordStart)
    {
        recordStart = false;
        const int64_t here = recording.positionFrames();
        recording.seekFrames(0, 2);
        bar.length = double(float(recording.positionFrames())) / rate;
        recording.seekFrames(here, 0);
    }
    else
    {
        const int64_t count = newest - lastFrame;
        const int channels = int(ring.getNumChannels());
        // A count past the ring's capacity reads nothing but zeros (and may be huge after a
        // realignment): it is skipped like a negative one.
        if (count > 0 && double(count) * ratio <= double(ring.getCapacity()))
        {
            if (channels != recording.numChannels())
                throw std::string("Recording output has ") + std::to_string(channels) + " channels";
            recordBuffer.resize(size_t(count) * size_t(channels));
            CyclicalBufferReader<float> reader(&ring);
            resample(reader, recordBuffer.data(), lastSourcePosition, ratio, int(count), channels);
            // Resync first: a write error must not make the next tick rewrite the same frames.
            lastSourcePosition = sourceAtNewest;
            lastFrame = newest;
            recording.writeFrames(recordBuffer.data(), int(count), metadata);
            written = count;
            // To the kernel at every tick: a crash loses at most the tick in progress.
            if (recording.overlay.temp != nullptr && std::fflush(recording.overlay.temp->stream) != 0)
                throw std::string("Write error");
        }
    }
    const double t = double(float(recording.positionFrames())) / rate;
    if (t > bar.length)
        bar.length = t;
    bar.position = t;
    lastSourcePosition = sourceAtNewest;
    lastFrame = newest;
    return written;
}

} // namespace dorvik
