// What the output device plays at the edges of playback: the first milliseconds after Play
// (from a freshly loaded recording and again after a stop), across a seek, at Stop and at the
// recording's end. A clocked virtual device at 96 kHz with 2 ms blocks, as the JACK server of
// the run command; Space, and a click on the position bar, made by the X server (XTest).
#include "../support/VirtualDevice.h"
#include "DocAppFixture.h"
#include "DocFixtures.h"

#include "app/Processor.h"
#include "tests/support/XTestInput.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

using docfix::DocApp;
using testsupport::VirtualDevice;
using testsupport::VirtualDeviceType;

namespace
{
using App = DorvikApplication;

constexpr double kRate = 96000.0;

class PlaybackEdgesTest : public DocApp
{
protected:
    void SetUp() override
    {
        DocApp::SetUp();
        app->deviceManager.addAudioDeviceType(std::make_unique<VirtualDeviceType>(
            "Edges", std::vector<VirtualDeviceType::Model>{{"Edges 96k", 96000.0, 192}}, true));
        app->deviceManager.setCurrentAudioDeviceType("Edges", true);
        device = dynamic_cast<VirtualDevice*>(app->deviceManager.getCurrentAudioDevice());
        ASSERT_NE(device, nullptr);
        device->stop();
        device->played = [this](const float* left, int n) {
            std::lock_guard<std::mutex> lock(mutex);
            runs.back().insert(runs.back().end(), left, left + n);
        };
    }

    // Space on the window; a press that starts playback starts a new run of captured samples.
    void space()
    {
        if (app->transportMode.load() != 1)
        {
            std::lock_guard<std::mutex> lock(mutex);
            runs.emplace_back();
        }
        ASSERT_TRUE(x.key(testsupport::xkey::space));
        const int want = app->transportMode.load() == 1 ? 0 : 1;
        for (int i = 0; i < 150 && app->transportMode.load() != want; ++i)
            pump(10);
        ASSERT_EQ(app->transportMode.load(), want) << deviceState();
    }
    // Frames captured so far in the current run.
    size_t captured()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return runs.back().size();
    }
    // Runs the message loop until the current run holds `frames` more frames (false after 10 s).
    bool playFor(size_t frames)
    {
        const size_t until = captured() + frames;
        for (int i = 0; i < 1000 && captured() < until; ++i)
            pump(10);
        return captured() >= until;
    }
    // What the device did, for a failure's message.
    std::string deviceState()
    {
        return "device starts " + std::to_string(device->starts.load()) + ", stops " +
               std::to_string(device->stops.load()) + ", blocks " + std::to_string(device->blocks.load()) +
               ", playing " + std::to_string(device->isPlaying()) + ", transport " +
               std::to_string(app->transportMode.load()) + ", captured " + std::to_string(captured()) + ", runs " +
               runSizes() + ", position " + std::to_string(document(0)->positionBar.getPosition()) + messagesText();
    }
    std::string runSizes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (const auto& r : runs)
            text += std::to_string(r.size()) + " ";
        return text;
    }
    std::string messagesText()
    {
        std::string text;
        for (const auto& m : messages)
            text += "; message: " + m.text.toStdString();
        return text;
    }

    testsupport::XTestInput x;
    VirtualDevice* device = nullptr;
    std::mutex mutex;
    std::vector<std::vector<float>> runs{1};
};

// The edge of a run: the largest sample of each of its first milliseconds and the largest
// step between two samples, the sound starting from and ending in silence.
struct Edge
{
    std::vector<float> msPeaks;
    float step = 0.0f;
    float peak = 0.0f;
};

Edge edgeOf(const std::vector<float>& s, size_t from, size_t to)
{
    Edge e;
    to = std::min(to, s.size());
    const size_t ms = size_t(kRate / 1000.0);
    for (size_t i = from; i < to; ++i)
    {
        const float before = i > 0 ? s[i - 1] : 0.0f;
        e.step = std::max(e.step, std::abs(s[i] - before));
        e.peak = std::max(e.peak, std::abs(s[i]));
        if ((i - from) % ms == 0)
            e.msPeaks.push_back(0.0f);
        e.msPeaks.back() = std::max(e.msPeaks.back(), std::abs(s[i]));
    }
    if (to == s.size() && to > 0)
        e.step = std::max(e.step, std::abs(s[to - 1]));
    return e;
}

std::string peaksText(const Edge& e, size_t count)
{
    std::string text;
    for (size_t i = 0; i < std::min(count, e.msPeaks.size()); ++i)
        text += juce::String(e.msPeaks[i], 3).toStdString() + " ";
    return text;
}
} // namespace

// A 1 kHz tone of 0.5 Pa from the front at unit gain plays at about 0.5 FS; one 1 kHz period
// at 96 kHz moves by at most 2 pi 1000 / 96000 of its amplitude from one sample to the next.
// Every edge stays within the tone's own steps and peak: no click.
TEST_F(PlaybackEdgesTest, PlaySeekStopAndEndStartAndEndWithoutAStep)
{
    docfix::Tone tone;
    tone.rate = kRate;
    tone.seconds = 1.6;
    docfix::writeRecording(scratch + "/files/tone.dorvik", tone);
    auto* d = document(0);
    ASSERT_TRUE(d->load(scratch + "/files/tone.dorvik"));
    app->gain.store(1.0f);
    const size_t ms = size_t(kRate / 1000.0);
    ASSERT_TRUE(x.ok());
    window(0)->toFront(true);
    for (int t = 0; t < 100 && !window(0)->isActiveWindow(); ++t)
        pump(20);
    ASSERT_TRUE(window(0)->isActiveWindow());
    // The pointer rests on the window, so that the key events go there.
    const auto view = d->view.localPointToGlobal(d->view.getLocalBounds().getCentre());
    x.moveTo(view.x, view.y);
    pump(50);

    // Play from the start and Stop after 0.25 s; Play again from there (the engine kept).
    size_t stopAt[2] = {0, 0};
    space();
    ASSERT_TRUE(playFor(size_t(0.25 * kRate))) << deviceState();
    space();
    stopAt[0] = captured();
    space();
    ASSERT_TRUE(playFor(size_t(0.2 * kRate))) << deviceState();
    // A click on the bar at three quarters of its length while it plays; it plays on to the
    // recording's end and stops there.
    auto& bar = d->positionBar;
    const auto at = bar.localPointToGlobal(juce::Point<int>(bar.getWidth() * 3 / 4, bar.getHeight() / 2));
    x.moveTo(at.x, at.y);
    pump(50);
    const size_t seekAt = captured();
    x.buttonDown();
    pump(100);
    x.buttonUp();
    for (int i = 0; i < 300 && app->transportMode.load() == 1; ++i)
        pump(10);
    ASSERT_EQ(app->transportMode.load(), 0) << deviceState();
    stopAt[1] = captured();

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(runs.size(), 3u);
    const auto& first = runs[1];
    const auto& second = runs[2];
    // The tone itself, from 100 ms to 180 ms of the first run.
    const Edge steady = edgeOf(first, 100 * ms, 180 * ms);
    ASSERT_NEAR(steady.peak, 0.5f, 0.05f);
    const float stepLimit = 1.25f * float(2.0 * M_PI * 1000.0 / kRate) * steady.peak;
    const float peakLimit = 1.1f * steady.peak;

    struct Case
    {
        const char* name;
        const std::vector<float>& run;
        size_t from, to;
        // From the recording's first frame there is no history: the filters settle on the tone's
        // onset as in an export, within 20 ms and 1 dB.
        float peakLimit;
    };
    // The end: the recording's last sound, and the device playing on until the transport stops.
    size_t last = second.size();
    while (last > 0 && std::abs(second[last - 1]) < 1e-4f)
        --last;
    ASSERT_GT(last, 40 * ms);
    // The gap holds the fade-out and the pre-roll beamed on the message thread, which the
    // sanitizers slow several times over.
#ifdef DORVIK_SANITIZED
    constexpr double maxGap = 1.0;
    // Whether the device ran dry between the second Play and the end, outside the seek's gap:
    // the sanitizers can slow playback below real time on a loaded machine. The device then
    // fades out and in again (the steps and peaks of the edges before it are still judged), and
    // the sound after the seek and the end are no edges of the transport's any more.
    bool ranDry = false;
    for (size_t t = 60 * ms; t + ms < last && !ranDry; t += ms)
        ranDry = (t + ms < seekAt || t > seekAt + size_t(maxGap * kRate)) && edgeOf(second, t, t + ms).peak < 1e-4f;
#else
    constexpr double maxGap = 0.25;
#endif
    // Where the click's fade-out and the sound after it are looked for.
    const size_t seekWindowEnd = seekAt + 300 * ms;
    const Case cases[] = {
        {"first Play", first, 0, 60 * ms, 1.12f * steady.peak},
        {"Stop", first, stopAt[0] - 20 * ms, first.size(), peakLimit},
        {"second Play", second, 0, 60 * ms, peakLimit},
        {"seek", second, seekAt - 10 * ms, seekWindowEnd, peakLimit},
        {"end", second, last - 40 * ms, std::min(last + ms, second.size()), peakLimit},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.from, c.to);
        const Edge e = edgeOf(c.run, c.from, c.to);
        std::printf("%-11s first ms peaks %s| largest step %.4f, peak %.4f (tone: step %.4f, peak %.4f)\n", c.name,
                    peaksText(e, 8).c_str(), e.step, e.peak, steady.step, steady.peak);
#ifdef DORVIK_SANITIZED
        if (ranDry && std::strcmp(c.name, "end") == 0)
        {
            std::printf("the device ran dry before the end: the end is not judged\n");
            continue;
        }
#endif
        EXPECT_LE(e.step, stepLimit);
        EXPECT_LE(e.peak, c.peakLimit);
    }
    // The sound is whole within 15 ms of Play and of the seek.
    EXPECT_GT(edgeOf(first, 15 * ms, 20 * ms).peak, 0.9f * steady.peak);
    EXPECT_GT(edgeOf(second, 15 * ms, 20 * ms).peak, 0.9f * steady.peak);
    // The seek's gap: the first silent millisecond after seekAt, then the first sound.
    size_t gap = seekAt;
    while (gap < seekWindowEnd && gap + ms < second.size() && edgeOf(second, gap, gap + ms).peak > 1e-4f)
        ++gap;
    size_t sound = gap < seekWindowEnd ? gap : seekAt;
    while (sound < second.size() && std::abs(second[sound]) < 1e-4f)
        ++sound;
#ifdef DORVIK_SANITIZED
    if (ranDry)
    {
        std::printf("the device ran dry: the sound after the seek is not judged\n");
        return;
    }
#endif
    EXPECT_GT(edgeOf(second, sound + 15 * ms, sound + 20 * ms).peak, 0.9f * steady.peak);
    EXPECT_LT(double(sound - seekAt) / kRate, maxGap) << "the sound after the click";
}
