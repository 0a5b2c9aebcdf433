#pragma once
// What feeds the gallery's meters and views, as a document timer would: a recording of tones
// turning around the array (rendered through the array model, as dorvik-sim renders them,
// written with RecordingFile to a temporary file) played through a FileInput, or a
// (simulated) microphone by serial. Output 0 is the chosen beamformer, output 1
// "Ambisonics 1st order". Message thread only.
#include <memory>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "data/files/RecordingFile.h"
#include "engine/EngineState.h"
#include "engine/Inputs.h"
#include "sim/jack/Scene.h"

class ViewComponent;
class VUMeter_multichannel;

struct FeedOptions
{
    std::string micSerial;                    // non-empty: that microphone instead of a recording
    std::vector<dorvik::sim::Source> sources; // the recording's scene; empty: the gallery's tones
    double turnRate = 120.0;                  // degrees per second
    double seconds = 3.0;                     // recording length; playback loops
    std::string beamformer = "Surround 5.0";  // output 0
    std::string orientation = "vertical";
};

class GalleryFeed
{
public:
    static constexpr int kTicksPerSecond = 30;
    static constexpr float kDisplayRate = 24000.0f;

    // Throws std::runtime_error with the reason when the input cannot be built.
    explicit GalleryFeed(FeedOptions options);
    ~GalleryFeed();

    // One 33 ms tick: pulls the input, processes both outputs, then hands the newest 800
    // frames of output 0 to the meters and the newest 1600 of output 1 to every view.
    void tick(VUMeter_multichannel* meters, const std::vector<ViewComponent*>& views);

    dorvik::InputState& getState() { return state; }
    std::shared_ptr<dorvik::InputBase>& getTarget() { return target; }
    // Frames of the recording played so far (0 for a microphone).
    int64_t getPlayedFrames() const { return played; }

private:
    void pullFile(dorvik::FileInput& in);
    static void processOutputs(dorvik::InputBase& in);
    static void writeRecording(RecordingFile& rec, const FeedOptions& options);

    FeedOptions options;
    juce::File folder;
    std::string previousTempDirectory;
    std::unique_ptr<RecordingFile> recording;
    int64_t recordingFrames = 0;
    int64_t played = 0;
    dorvik::InputState state;
    std::shared_ptr<dorvik::InputBase> target;
    std::vector<float> meterFrames, viewFrames;
};
