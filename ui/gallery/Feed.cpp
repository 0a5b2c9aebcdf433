/*
 * Builds one input, a rendered recording or a microphone, gives it two outputs, and on each tick
 * moves it forward and passes fresh audio to the meters and views. The constructor does the whole
 * setup. A tick keeps a fixed order: pull a piece, process the outputs, repeat, then read the
 * newest frames at the display rate. A recording advances by a thirtieth of a second per tick,
 * however much time has really passed.
 */
#include "ui/gallery/Feed.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "engine/Output.h"
#include "fft/ParallelPool.h"
#include "ui/VUMeter.h"
#include "ui/ViewComponent.h"

namespace
{
// A low, a middle and a high tone at different heights: red, green and blue in the view.
std::vector<dorvik::sim::Source> galleryTones()
{
    using dorvik::sim::Source;
    Source low, mid, high;
    low.azimuth = 0.0;
    low.elevation = 30.0;
    low.frequency = 250.0;
    low.level = 80.0;
    mid.azimuth = 120.0;
    mid.elevation = 0.0;
    mid.frequency = 1000.0;
    mid.level = 86.0;
    high.azimuth = 240.0;
    high.elevation = -30.0;
    high.frequency = 5000.0;
    high.level = 80.0;
    return {low, mid, high};
}
} // namespace

// Renders whole chunks of 9600 frames, so the length is rounded up to the next 0.1 s: 3.0 s gives
// 30 chunks or 288000 frames, while 3.05 s asks for 292800 and gets 31 chunks or 297600.
void GalleryFeed::writeRecording(RecordingFile& rec, const FeedOptions& options)
{
    dorvik::sim::SceneOptions scene;
    scene.sources = options.sources.empty() ? galleryTones() : options.sources;
    scene.turnRate = options.turnRate;
    scene.orientation = {0.0, 1.0, 0.0};
    const double rate = 96000.0;
    dorvik::sim::Scene sim(scene, rate);
    const int chunk = 9600;
    const int channels = dorvik::sim::Scene::kChannels;
    std::vector<int32_t> codes(size_t(chunk) * channels);
    std::vector<float> pa(codes.size());
    // Codes carry the audio in their upper 23 bits: code = 2 floor(q x) + record bit.
    const float q = float(1 << 23) * dorvik::kDefaultEncodeGain * 0.5f;
    sim.reserve(chunk);
    for (int64_t done = 0; done < int64_t(options.seconds * rate); done += chunk)
    {
        sim.render(codes.data(), chunk);
        // The shift drops the record bit and keeps the sign, so a code of 7 gives 3 and -5 gives
        // -3; dividing by q then takes out the gain.
        for (size_t i = 0; i < codes.size(); ++i)
            pa[i] = float(codes[i] >> 1) / q;
        rec.writeFrames(pa.data(), chunk, sim.record());
    }
}

GalleryFeed::GalleryFeed(FeedOptions opts) : options(std::move(opts)), state(std::string(), false)
{
    state.procInterval = 512.0 / 48000.0;
    state.nIntervalBuffer = 3;
    if (options.micSerial.empty())
    {
        // A folder of our own: a killed gallery must not leave a "recoverable recording" where
        // the application looks for them.
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getNonexistentChildFile("dorvik-gallery", "", false);
        if (!folder.createDirectory())
            throw std::runtime_error("Cannot create " + folder.getFullPathName().toStdString());
        // The switch to the new folder has to come before the RecordingFile is made. The old value
        // is kept for the destructor.
        previousTempDirectory = tempDirectory;
        tempDirectory = folder.getFullPathName().toStdString();
        recording = std::make_unique<RecordingFile>(96000, 84);
        writeRecording(*recording, options);
        recordingFrames = recording->lengthFrames();
        recording->seekFrames(0);
        // A bare pointer goes in: ownership stays with the feed, so the recording has to outlive
        // the input.
        state.setFileSource(recording.get(), 0.1f);
    }
    else
    {
        state.setDevice(options.micSerial, false);
        state.start = true;
    }
    {
        auto token = state.lock(target);
        auto out0 = state.addOutput(0);
        out0->bufferSize = 9600;
        out0->setBeamformer(options.beamformer);
        out0->setOrientation(options.orientation);
        auto out1 = state.addOutput(1);
        out1->LF = 0.0f;
        out1->bufferSize = 9600;
        out1->setBeamformer("Ambisonics 1st order");
        out1->setOrientation(options.orientation);
    }
    if (dorvik::loadInput(target) == nullptr)
        throw std::runtime_error(options.micSerial.empty() ? "The recording could not be played" :
                                                             "No microphone " + options.micSerial);
}

GalleryFeed::~GalleryFeed()
{
    {
        auto token = state.lock(target);
        state.outputs.clear();
    }
    // The input goes before the recording it reads, and the recording before the folder is
    // deleted.
    dorvik::storeInput(target, nullptr);
    recording.reset();
    // With a microphone the folder was never set, so there is no directory to restore or delete.
    if (folder != juce::File())
    {
        tempDirectory = previousTempDirectory;
        folder.deleteRecursively();
    }
}

// At 96000 Hz a tick is 3200 frames. In a recording of 288000 frames, a reader at 284800 still
// plays the last tick, since the sum only equals the length; at 288000 it starts over.
void GalleryFeed::pullFile(dorvik::FileInput& in)
{
    const int n = int(in.sampleRate()) / kTicksPerSecond;
    // Loops: back to the start when the next tick would pass the end.
    if (in.reader.getPosition() + n > recordingFrames)
    {
        in.ring.setPosition(0);
        in.reader.setPosition(0);
    }
    in.readFromFile(0.0f);
    // One hop per pull, each followed by the outputs, as an audio thread's blocks would be.
    const int hop = std::max(in.getHop(), 1);
    // A hop of 0 would keep this loop from ending, hence the minimum of 1. The last pull takes
    // what is left: with a hop of 512, 3200 frames make six full pulls and one of 128.
    for (int done = 0; done < n; done += hop)
    {
        in.pull(std::min(hop, n - done), dorvik::processPool);
        processOutputs(in);
    }
    played += n;
}

void GalleryFeed::processOutputs(dorvik::InputBase& in)
{
    for (auto& out : in.getOutputs())
        if (out != nullptr)
            out->process(dorvik::processPool);
}

void GalleryFeed::tick(VUMeter_multichannel* meters, const std::vector<ViewComponent*>& views)
{
    const auto input = dorvik::loadInput(target);
    if (input == nullptr)
        return;
    if (auto* file = dynamic_cast<dorvik::FileInput*>(input.get()))
        pullFile(*file);
    else if (auto* device = dynamic_cast<dorvik::DeviceInput*>(input.get()))
        while (device->pull(dorvik::processPool) > 0)
            processOutputs(*device);

    // This is 24000 / 30 = 800 frames, one tick of audio. The views get twice that, so successive
    // blocks overlap by half.
    const int m = int(kDisplayRate) / kTicksPerSecond;
    if (auto out0 = input->getOutput(0); out0 != nullptr && meters != nullptr)
    {
        const int c = out0->numChannels();
        meters->setNumChannels(c);
        meterFrames.assign(size_t(c) * size_t(m), 0.0f);
        out0->renderRecent(kDisplayRate, m, meterFrames.data());
        meters->process(meterFrames.data(), m);
    }
    if (auto out1 = input->getOutput(1); out1 != nullptr && !views.empty())
    {
        viewFrames.assign(size_t(out1->numChannels()) * size_t(2 * m), 0.0f);
        out1->renderRecent(kDisplayRate, 2 * m, viewFrames.data());
        // A view reads its block as four interleaved channels, so an output with another channel
        // count is not passed on.
        if (out1->numChannels() == 4)
            for (auto* v : views)
                v->analyse(viewFrames.data());
    }
}
