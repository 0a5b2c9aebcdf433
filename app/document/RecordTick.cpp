#include "app/document/RecordTick.h"

#include "data/files/RecordingFile.h"
#include "engine/Resample.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace dorvik
{

namespace
{
// The newest recording frame whose interpolation the ring holds whole.
int64_t newestFrame(const CyclicalBufferWriter<float>& ring, double ratio)
{
    return int64_t(double(ring.getPosition() - 6) / ratio);
}

// The recording frames the ring still holds whole (the interpolation reaches 6 frames back and
// the writer may move on while we read).
int64_t heldFrames(const CyclicalBufferWriter<float>& ring, double ratio)
{
    return std::max<int64_t>(0, int64_t(double(ring.getCapacity() - 64) / ratio));
}
} // namespace

int64_t RecordTick::tick(const CyclicalBufferWriter<float>& ring, double ratio, RecordingFile& recording,
                         const Metadata& metadata, Bar& bar, int64_t settledFrom)
{
    // Kept frames first; what the ring holds by then is kept behind them.
    int64_t written = recordStart ? 0 : writeKept(recording, metadata, &ring, ratio, nullptr);
    const int64_t newest = newestFrame(ring, ratio);
    const double sourceAtNewest = double(newest) * ratio;
    const double rate = recording.sampleRate();
    if (recordStart)
    {
        // The interpolation of the take's first frame reaches 6 ring frames back.
        if (sourceAtNewest - 6.0 < double(settledFrom))
            return 0;
        recordStart = false;
        const int64_t here = recording.positionFrames();
        recording.seekFrames(0, 2);
        bar.length = double(float(recording.positionFrames())) / rate;
        recording.seekFrames(here, 0);
    }
    else
    {
        int64_t count = newest - lastFrame;
        const int channels = int(ring.getNumChannels());
        if (count > 0 && channels != recording.numChannels())
            throw std::string("Recording output has ") + std::to_string(channels) + " channels";
        const int64_t held = heldFrames(ring, ratio);
        const int64_t maxGap = int64_t(kMaxSilenceSeconds * rate);
        double from = lastSourcePosition;
        int64_t silence = 0;
        if (count > held && count - held <= maxGap)
        {
            // Overwritten before we came: silence in their place keeps the take in time.
            silence = count - held;
            from = sourceAtNewest - double(held) * ratio;
            count = held;
        }
        else if (count > held)
        {
            // Far beyond any stall (the output realigned): start again from the newest frame.
            count = 0;
        }
        if (count > 0 || silence > 0)
        {
            // Resync first: a write error must not make the next tick rewrite the same frames.
            lastSourcePosition = sourceAtNewest;
            lastFrame = newest;
            if (silence > 0)
            {
                if (loss.frames == 0)
                    loss.atFrame = recording.positionFrames();
                loss.frames += silence;
                const int64_t chunk = std::min<int64_t>(silence, kSilenceChunk);
                recordBuffer.assign(size_t(chunk) * size_t(channels), 0.0f);
                for (int64_t left = silence; left > 0;)
                {
                    const int n = int(std::min(left, chunk));
                    std::fill(recordBuffer.begin(), recordBuffer.begin() + long(n) * channels, 0.0f);
                    recording.writeFrames(recordBuffer.data(), n, metadata);
                    left -= n;
                }
                written += silence;
            }
            if (count > 0)
            {
                recordBuffer.resize(size_t(count) * size_t(channels));
                CyclicalBufferReader<float> reader(&ring);
                resample(reader, recordBuffer.data(), from, ratio, int(count), channels);
                recording.writeFrames(recordBuffer.data(), int(count), metadata);
                written += count;
            }
        }
        // To the kernel at every tick: a crash loses at most the tick in progress.
        if (written > 0 && recording.overlay.temp != nullptr && std::fflush(recording.overlay.temp->stream) != 0)
            throw std::string("Write error");
    }
    const double t = double(float(recording.positionFrames())) / rate;
    if (t > bar.length)
        bar.length = t;
    bar.position = t;
    lastSourcePosition = sourceAtNewest;
    lastFrame = newest;
    return written;
}

int64_t RecordTick::keep(const CyclicalBufferWriter<float>& ring, double ratio, double rate)
{
    if (recordStart)
        return 0;
    const int64_t newest = newestFrame(ring, ratio);
    const int64_t count = newest - lastFrame;
    const int channels = int(ring.getNumChannels());
    const int64_t held = heldFrames(ring, ratio);
    // Anything else (nothing new, a jump, a full store, another output) is the next tick's.
    if (count <= 0 || count > held || kept + count > int64_t(kMaxKeptSeconds * rate) ||
        (kept > 0 && channels != keptChannels))
        return 0;
    std::vector<float> block(size_t(count) * size_t(channels));
    CyclicalBufferReader<float> reader(&ring);
    resample(reader, block.data(), lastSourcePosition, ratio, int(count), channels);
    keptBlocks.push_back(std::move(block));
    keptChannels = channels;
    kept += count;
    lastSourcePosition = double(newest) * ratio;
    lastFrame = newest;
    return count;
}

int64_t RecordTick::writeKept(RecordingFile& recording, const Metadata& metadata, Bar& bar)
{
    const int64_t written = writeKept(recording, metadata, nullptr, 1.0, nullptr);
    const double t = double(float(recording.positionFrames())) / recording.sampleRate();
    bar.length = std::max(bar.length, t);
    bar.position = t;
    return written;
}

int64_t RecordTick::writeKept(RecordingFile& recording, const Metadata& metadata,
                              const CyclicalBufferWriter<float>& ring, double ratio,
                              const std::function<void()>& refill)
{
    return writeKept(recording, metadata, &ring, ratio, &refill);
}

int64_t RecordTick::writeKept(RecordingFile& recording, const Metadata& metadata,
                              const CyclicalBufferWriter<float>* ring, double ratio,
                              const std::function<void()>* refill)
{
    int64_t written = 0;
    try
    {
        while (!keptBlocks.empty())
        {
            if (keptChannels != recording.numChannels())
                throw std::string("Recording output has ") + std::to_string(keptChannels) + " channels";
            std::vector<float> block = std::move(keptBlocks.front());
            keptBlocks.pop_front();
            const int n = int(block.size() / size_t(keptChannels));
            kept -= n;
            recording.writeFrames(block.data(), n, metadata);
            written += n;
            // Seconds of frames take a while to write: output 2's ring holds half a second.
            if (refill != nullptr && *refill)
                (*refill)();
            if (ring != nullptr)
                keep(*ring, ratio, recording.sampleRate());
        }
    }
    catch (...)
    {
        // A write error must not make the next tick write them again.
        keptBlocks.clear();
        kept = 0;
        throw;
    }
    return written;
}

} // namespace dorvik
