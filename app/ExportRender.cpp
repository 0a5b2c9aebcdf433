/*
 * Renders recordings to WAV files on the calling thread. For each job runExport copies the engine
 * state and gives it to a JobRenderer, which builds a file input, feeds it hop by hop from the
 * recording and writes what output 0 produces, resampled if needed and scaled by the job's gain,
 * through an ExportTarget. The target is committed only after the rendering loop has finished; an
 * exception destroys the renderer, which discards the partial file, and runExport turns it into a
 * report and goes on. The sink's done flag is polled between jobs and on each pass.
 */
#include "app/ExportRender.h"

#include "data/files/BesideFile.h"
#include "data/files/RecordingFile.h"
#include "data/files/SoundFile.h"
#include "data/json/ErrorCategories.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "engine/Resample.h"
#include "fft/ParallelPool.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

namespace dorvik
{

namespace
{

// Ring of the file input: 2048 recording frames.
constexpr double kRingFrames = 2048.0;

// The target being written: a file beside it until the job completes.
class ExportTarget
{
public:
    explicit ExportTarget(const std::string& path) : target(path) {}
    ~ExportTarget() { discard(); }

    void open(int channels, float rate)
    {
        try
        {
            beside = std::make_unique<BesideFile>(target);
        }
        catch (const std::string& e)
        {
            // A "Write error" this early means that the file could not be created, so the text is
            // changed to say so.
            throw e == "Write error" ? std::string("Unable to create file") : e;
        }
        SoundFileHeader header{kSoundFileWav, 5, channels, rate};
        file = soundFileAttach(beside->takeStream(), 1, &header);
        if (file == nullptr || file->error != 0)
            throw std::string("Write error");
    }

    void write(const float* samples, int64_t count)
    {
        // count is in samples over all channels, not frames; a short write counts as a failure.
        if (writeSamples(samples, count, file) != count)
            throw std::string("Write error");
    }

    // Completes the file and puts it in place of the target.
    void commit()
    {
        // Closing comes before beside->commit() because it can still fail. file is cleared before
        // the throw so that discard does not close it a second time.
        const int closed = soundFileClose(file);
        file = nullptr;
        if (closed != 0)
            throw std::string("Write error");
        beside->commit();
        beside.reset();
    }

    // Removes the partial file; the target is untouched.
    void discard()
    {
        // May be called repeatedly: after a commit or an earlier discard both members are empty
        // and nothing happens.
        if (file != nullptr)
            soundFileClose(file);
        file = nullptr;
        beside.reset();
    }

private:
    std::string target;
    std::unique_ptr<BesideFile> beside;
    SoundFile* file = nullptr;
};

struct JobResult
{
    bool cancelled = false;
    double framesRead = 0.0;
};

class JobRenderer
{
public:
    JobRenderer(InputState& engine, float deviceRate, const ExportJobSpec& job, ExportSink& sink)
        : engine(engine),
          deviceRate(deviceRate),
          job(job),
          sink(sink),
          target(job.target)
    {}

    // Renders the job; `progressAt` maps recording seconds read to overall progress.
    JobResult run(const std::function<void(double)>& progressAt)
    {
        // Building first means that an engine failure creates no file, and open needs the channels
        // and R that build works out.
        build();
        target.open(channels, R);
        JobResult result;
        bool ended = false;
        int64_t readFrames = 0;
        int64_t pulled = 0;
        int64_t endPull = 0;
        while (true)
        {
            if (sink.done.load())
            {
                target.discard();
                result.cancelled = true;
                return result;
            }
            if (!ended)
            {
                // The lock covers the read, not the processing below. The recording is shared with
                // its document, so its position is put back before unlocking, and atEnd is asked
                // before that.
                std::lock_guard<std::mutex> lock(*job.documentMutex);
                RecordingFile& rec = *job.recording;
                const int64_t saved = rec.positionFrames();
                readFrames += int64_t(input->readFromFile(0.0f));
                ended = rec.atEnd();
                rec.seekFrames(saved, 0);
                if (ended)
                    endPull = readFrames + tail;
            }
            progressAt(double(readFrames) / r);
            if (ended && pulled >= endPull)
                break;
            // Past the end the ring hands out zeros: that flushes the filters.
            input->pull(hop, processPool);
            pulled += hop;
            out0->process(processPool);
            emit(pulled);
        }
        target.commit();
        result.framesRead = double(readFrames);
        return result;
    }

private:
    void build()
    {
        RecordingFile& rec = *job.recording;
        r = rec.sampleRate();
        R = deviceRate > 0.0f ? deviceRate : float(r);
        auto state0 = engine.getOutput(0);
        if (state0 == nullptr)
            throw std::string("No output to render");
        // Outputs 1 and 2 (view, recording) are not rendered.
        engine.outputs.resize(1);
        engine.setFileSource(&rec, float(kRingFrames / r));
        state0->oversample = (r <= 48000.0 && float(r) != R) ? 2 : 1;
        state0->bufferSize = 4096;
        engine.procInterval = 0.01;
        // At 48000 Hz the ring's 2048 frames span 4.27 intervals of 480 frames, rounded up to 5.
        engine.nIntervalBuffer = uint32_t(std::ceil(kRingFrames / (r * 0.01)));
        {
            std::lock_guard<std::mutex> lock(*job.documentMutex);
            built = engine.apply(nullptr);
        }
        input = std::dynamic_pointer_cast<FileInput>(built);
        if (input == nullptr)
            throw std::string("Unable to build the engine for this recording");
        input->ring.setPosition(0);
        input->reader.setPosition(0);
        out0 = input->getOutput(0);
        if (out0 == nullptr)
            throw std::string("Unable to build the engine for this recording");
        channels = out0->numChannels();
        o = state0->oversample;
        // From 44100 to 48000 Hz, o is 2 and step is 88200 / 48000 = 1.8375 ring frames per output
        // frame. From 24000 to 48000 Hz the doubling alone reaches R, so direct holds and
        // resampling is skipped.
        step = double(float(double(o) * r / double(R)));
        direct = float(double(o) * r) == R;
        ringRead.setRing(out0.get());
        ringRead.setPosition(out0->getPosition());
        hop = input->getHop();
        // Input frames to pull after the end to flush the filter: a getL() of 100 and a hop of 64
        // give 100 + 128 + 8 = 236.
        tail = int64_t(out0->filter->getL()) + 2 * int64_t(hop) + 8;
    }

    // Writes what output 0 has made of the first `pulled` input frames.
    void emit(int64_t pulled)
    {
        if (direct)
        {
            const int64_t avail = out0->getPosition() - ringRead.getPosition();
            if (avail <= 0)
                return;
            buffer.resize(size_t(avail) * size_t(channels));
            ringRead.extractZero(int(avail), buffer.data());
            writeScaled(buffer.data(), avail);
            return;
        }
        // Counts the output frames that fit while staying 6 ring frames short of the end. With o =
        // 2, pulled = 1000, p = 0 and step = 1.8375, 1994 / 1.8375 gives M = 1085, and p moves on
        // to 1993.6875. Keeping that fraction makes the next block continue exactly where this one
        // stopped.
        const int64_t M = int64_t((double(o) * double(pulled) - 6.0 - p) / step);
        if (M < 1)
            return;
        buffer.resize(size_t(M) * size_t(channels));
        resample(ringRead, buffer.data(), p, step, int(M), channels);
        writeScaled(buffer.data(), M);
        p += double(M) * step;
    }

    void writeScaled(float* data, int64_t frames)
    {
        const int64_t n = frames * channels;
        // The worker is the only writer, so a plain load and store suffice. The peak is taken
        // after the gain and carries over from job to job; samples above 1.0 are not limited here.
        float peak = sink.peak.load();
        for (int64_t i = 0; i < n; ++i)
        {
            data[i] *= job.gain;
            peak = std::max(peak, std::fabs(data[i]));
        }
        sink.peak.store(peak);
        target.write(data, n);
    }

    InputState& engine;
    float deviceRate;
    const ExportJobSpec& job;
    ExportSink& sink;
    ExportTarget target;
    std::shared_ptr<InputBase> built;
    std::shared_ptr<FileInput> input;
    std::shared_ptr<Output> out0;
    CyclicalBufferReader<float> ringRead;
    std::vector<float> buffer;
    double r = 0.0;
    float R = 0.0f;
    int channels = 0;
    int o = 1;
    double step = 1.0;
    bool direct = true;
    double p = 0.0;
    int hop = 1;
    int64_t tail = 0;
};

std::string describe(std::exception_ptr e)
{
    try
    {
        // Rethrowing lets the catch clauses sort by type. std::system_error must stand before its
        // base std::exception, or its branch would not be reached.
        std::rethrow_exception(e);
    }
    catch (const std::string& s)
    {
        return s;
    }
    catch (const char* s)
    {
        return s != nullptr ? s : "Unknown error";
    }
    catch (const std::error_code& c)
    {
        return c.message();
    }
    catch (const std::system_error& x)
    {
        return x.code().message();
    }
    catch (const std::exception& x)
    {
        return x.what();
    }
    catch (...)
    {
        return "Unknown error";
    }
}

std::string fileNameOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string maxLevelText(float peak)
{
    // Written as a negation so that NaN also gives the empty text. A peak of 0.5 gives "-6 dBFS",
    // and 1.0 gives "+0 dBFS".
    if (!(peak > 0.0f))
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "Max level: %+.0f dBFS", 20.0 * std::log10(double(peak)));
    return text;
}

float exportGain(double dB)
{
    // 2.302585093 is ln 10, so this is 10^(dB/20): -6 dB gives about 0.501.
    return std::exp(float(dB / 20.0 * 2.302585093));
}

void runExport(InputState engine, float deviceRate, const std::vector<ExportJobSpec>& jobs, ExportSink& sink)
{
    double total = 0.0;
    for (const auto& j : jobs)
        total += std::max(0.0, j.lengthSeconds);
    double doneLength = 0.0;
    double shown = 0.0;
    auto setProgress = [&](double seconds) {
        // With jobs of 60 s and 40 s, 30 s into the second gives (30 + 60) / 100 = 0.9. A total of
        // zero counts as complete, and the maximum below keeps the bar from moving back.
        const double v = total > 0.0 ? std::min(1.0, (seconds + doneLength) / total) : 1.0;
        shown = std::max(shown, v);
        sink.progress.store(shown);
    };
    setProgress(0.0);
    for (const auto& job : jobs)
    {
        if (sink.done.load())
            return;
        const std::string name = fileNameOf(job.target);
        if (!job.refusal.empty())
            sink.report(name + ": " + job.refusal);
        else
        {
            try
            {
                // Each job edits a fresh copy: the previous job's file source must not linger.
                InputState copy(engine);
                JobRenderer renderer(copy, deviceRate, job, sink);
                const JobResult result = renderer.run(setProgress);
                if (result.cancelled)
                    return;
                // A 10 s recording at 48000 Hz should yield 480000 frames; fewer are reported,
                // though the shorter file has already been committed by then.
                const double expected = std::floor(job.lengthSeconds * job.recording->sampleRate());
                if (result.framesRead + 0.5 < expected)
                    sink.report(name + ": the recording ended early (it was closed or changed)");
            }
            catch (...)
            {
                sink.report(name + ": " + describe(std::current_exception()));
            }
        }
        // Refused and failed jobs count with their full length too, so the progress still reaches
        // the end.
        doneLength += std::max(0.0, job.lengthSeconds);
        setProgress(0.0);
    }
    sink.progress.store(1.0);
    // Set last, so that a reader who sees done also finds the final peak and every report.
    sink.done.store(true);
}

} // namespace dorvik
