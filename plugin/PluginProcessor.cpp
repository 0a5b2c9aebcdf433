/*
 * Renders microphone beams into the host's output bus and keeps the engine, the gain parameter and
 * the saved host state in step. After construction, engine edits go through editState, which holds
 * one Token for the length of the edit. The audio thread takes up the result block by block,
 * through holdLiveGraph, renderFromDevice, applyGainRamp and copyToHostBuffer. The threads meet in
 * atomics: prepareEngine publishes rate, frames and a generation, while processBlock posts
 * requests that timerCallback answers. renderedFrames links the render steps, and zero there means
 * silence.
 */
#include "plugin/PluginProcessor.h"

#include "plugin/PluginEditor.h"

#include "data/catalogue/ConfigFile.h"
#include "data/json/Json.h"
#include "engine/Clock.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "engine/OutputSettings.h"
#include "ui/LogoComponent.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

using dorvik::InputState;

namespace
{
// Channels per frame that ensureCapacity reserves for: 512 frames get 512 * 84 = 43008 floats.
// renderFromDevice does not render a block that would exceed the reserved room.
constexpr int kMaxChannels = 84;
// Period of the timer that answers re-preparation requests and releases the retire ring. A longer
// period means a longer silence after a block that was too long, and a fuller ring.
constexpr int kTimerMs = 20;
// A host state is a short JSON text; anything longer is refused unread.
constexpr int kMaxStateBytes = 1 << 20;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end)
    {
        const unsigned c = *p++;
        if (c < 0x80)
            continue;
        int more = 0;
        unsigned lowest = 0, code = 0;
        // The lead byte fixes how many bytes follow and the lowest code that length may carry.
        // 0xC0 and 0xC1 could start nothing but overlong forms, and bytes above 0xF4 lead past
        // U+10FFFF, so they fall through to the refusal.
        if (c >= 0xC2 && c <= 0xDF)
            more = 1, lowest = 0x80, code = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            more = 2, lowest = 0x800, code = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            more = 3, lowest = 0x10000, code = c & 0x07;
        else
            return false;
        // A character cut off by the end of the text is refused here, before the loop could read
        // past end.
        if (end - p < more)
            return false;
        for (int i = 0; i < more; ++i, ++p)
        {
            if ((*p & 0xC0) != 0x80)
                return false;
            // Each following byte adds six bits: C3 A9 starts with code 3 and becomes (3 << 6) |
            // 0x29 = 0xE9.
            code = (code << 6) | (*p & 0x3F);
        }
        // The lead byte alone does not settle the range: E0 80 80 decodes to 0, below 0x800, and
        // F4 90 80 80 to 0x110000.
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
    }
    return true;
}

// Frequencies a host state may set.
bool isAudibleFrequency(double f)
{
    // Both limits pass. NaN fails the comparison and is refused too.
    return f >= 0.0 && f <= 20000.0;
}

// The value is a linear gain while its texts are decibels, so the default 1.0 stands for 0 dB. The
// id "gain" must match the one the constructor looks up.
std::unique_ptr<juce::AudioParameterFloat> makeGainParameter(const VU& scale)
{
    auto attributes = juce::AudioParameterFloatAttributes()
                          .withLabel("dB")
                          .withCategory(juce::AudioProcessorParameter::outputGain)
                          .withStringFromValueFunction([](float v, int maximumLength) {
                              return DorvikanAudioProcessor::gainToText(v, maximumLength);
                          })
                          .withValueFromStringFunction(
                              [](const juce::String& text) { return DorvikanAudioProcessor::textToGain(text); });
    return std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"gain", 1}, "Gain", scale.normalisableRange(),
                                                       1.0f, attributes);
}
} // namespace

// Members are initialised in the order of the header, not of this list. scale is declared before
// parameters, so makeGainParameter reads a finished scale. lastGain starts as NaN, the mark by
// which applyGainRamp takes its first gain without a ramp.
DorvikanAudioProcessor::DorvikanAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      lastGain(std::numeric_limits<float>::quiet_NaN()),
      scale(50.0f, -90.0f, -50.0f, 0.1f),
      parameters(*this, nullptr, "Dorvik", {makeGainParameter(scale)}),
      state(std::string(), true)
{
    // parameters owns the object; gain is a plain pointer into it and must not be deleted or
    // outlive it.
    gain = dynamic_cast<juce::AudioParameterFloat*>(parameters.getParameter("gain"));
    jassert(gain != nullptr);

    // The job runs later, perhaps after this object is gone. The weak pointer does not prolong
    // lifetime, and the job must test it before it touches this.
    std::weak_ptr<int> alive = lifetime;
    juce::MessageManager::callAsync([this, alive] {
        if (!alive.expired())
            stateChangedCallback();
    });

    // Nothing else can reach the state yet: no Token.
    state.addOutput(0);
    state.addClock();
    const int channels = getMainBusNumOutputChannels();
    for (int i = 0; i < dorvik::OutputState::numBeamformers(); ++i)
    {
        // The lowest index reported available for the bus's channel count is taken. The search
        // ends there even if selecting it throws.
        if (dorvik::beamformerAvailable(&state, configPanelMode, channels, i))
        {
            try
            {
                state.getOutput(0)->selectBeamformer(i);
            }
            catch (...)
            {
                // A catalogue that cannot be read leaves output 0 on its defaults.
            }
            break;
        }
    }
    startTimer(kTimerMs);
}

DorvikanAudioProcessor::~DorvikanAudioProcessor()
{
    // Stopped first, so that no tick runs while the members are being destroyed.
    stopTimer();
}

const juce::String DorvikanAudioProcessor::getName() const
{
    return "dorvik";
}

// ---------------------------------------------------------------------------------------------
// Message thread: preparation, edits, graph release.

void DorvikanAudioProcessor::editState(const std::function<void(InputState&)>& edit)
{
    // The token lives until this function returns, so the edit runs wholly inside it. It is closed
    // as well when the edit throws.
    auto token = state.lock(input);
    edit(state);
}

void DorvikanAudioProcessor::stateChangedCallback()
{
    // The empty edit changes nothing itself but still opens and closes a Token on input, before
    // the editor refreshes.
    editState([](InputState&) {});
    if (auto* editor = dynamic_cast<DorvikanAudioProcessorEditor*>(getActiveEditor()))
        editor->refreshConfig();
}

void DorvikanAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // A preparation without rate or frames changes nothing.
    if (!(sampleRate > 0.0) || maximumExpectedSamplesPerBlock <= 0)
        return;
    // Lets timerCallback act on later requests; one still pending is dropped, since this
    // preparation replaces it. The room must be there before prepareEngine publishes the frames,
    // because the audio thread does not enlarge the buffer in real time.
    hostPrepared = true;
    rePrepareRequested.store(false);
    ensureCapacity(maximumExpectedSamplesPerBlock, true);
    prepareEngine(sampleRate, maximumExpectedSamplesPerBlock);
}

void DorvikanAudioProcessor::prepareEngine(double sampleRate, int n)
{
    // With zero frames published, processBlock finds every non-empty block too long. In real time
    // it then plays silence and posts no request while the graph is being edited.
    preparedFrames.store(0);
    editState([&](InputState& s) {
        const double interval = double(n) / sampleRate;
        auto out0 = s.getOutput(0);
        // At least 16 blocks and at least a twentieth of a second. At 48000 Hz, n = 512 gives
        // max(8192, 2400) = 8192 frames, and n = 64 gives max(1024, 2400) = 2400. outputRingFrames
        // may still adjust the ring's size, while the clock's maxDly uses this value as it is.
        const int64_t bufferSize = std::max<int64_t>(16 * int64_t(n), int64_t(sampleRate / 20.0));
        if (out0 != nullptr)
            out0->bufferSize = dorvik::outputRingFrames(bufferSize, n, sampleRate);
        if (auto clock = s.getClock())
        {
            clock->pnom = interval;
            clock->T = 10.0;
            clock->maxDly = double(bufferSize) / sampleRate;
            clock->p = 0.0001;
        }
        s.procInterval = interval;
        // Blocks that cover 50 ms, rounded up: with 512 frames at 48000 Hz, 0.05 / 0.01067 is
        // about 4.69, so 5.
        s.nIntervalBuffer = uint32_t(std::ceil(0.05 / interval));
        s.start = true;
    });
    // The rate goes out before the frames and processBlock reads them the other way round, so a
    // block that sees the new length also sees its rate. The new generation then makes
    // processBlock forget the old gain and the old block.
    preparedRate.store(sampleRate);
    preparedFrames.store(n);
    generation.fetch_add(1);
}

void DorvikanAudioProcessor::ensureCapacity(int frames, bool lockCallback)
{
    // The room grows and does not shrink, so a shorter preparation costs nothing here.
    // processBlock passes lockCallback as false because it is itself the user of the buffer.
    if (frames <= capacityFrames)
        return;
    const size_t room = size_t(frames) * kMaxChannels;
    if (lockCallback)
    {
        // The audio thread resizes within this capacity; it waits while the room grows.
        std::vector<float> grown;
        // The allocation is made before the lock is taken, and the old storage, swapped into
        // grown, is freed after the lock is gone. The audio thread waits for the copy alone.
        grown.reserve(room);
        {
            const juce::ScopedLock lock(getCallbackLock());
            grown.assign(interleaved.begin(), interleaved.end());
            std::swap(interleaved, grown);
        }
    }
    else
        interleaved.reserve(room);
    capacityFrames = frames;
}

void DorvikanAudioProcessor::releaseResources()
{
    // From here on the timer drops requests from late blocks, until prepareToPlay sets the flag
    // again.
    hostPrepared = false;
    rePrepareRequested.store(false);
    editState([](InputState& s) { s.start = false; });
}

void DorvikanAudioProcessor::timerCallback()
{
    // exchange reads and clears the flag in one step, so a request posted after it is kept for the
    // next tick.
    if (rePrepareRequested.exchange(false) && hostPrepared)
    {
        // Never below the prepared length: a shorter block needs no preparation.
        const int n = std::max(requestedFrames.load(), preparedFrames.load());
        const double rate = requestedRate.load();
        // With 512 frames prepared, a request for 1024 prepares 1024, and one for 256 at a new
        // rate prepares 512 again at that rate. A request that a later preparation has already met
        // does nothing.
        if (n > 0 && rate > 0.0 && (n != preparedFrames.load() || rate != preparedRate.load()))
        {
            ensureCapacity(n, true);
            prepareEngine(rate, n);
        }
    }
    // Runs on every tick, with or without a request: a ring with fewer than four free slots makes
    // holdLiveGraph fail, and the block is then silent.
    retired.release();
}

// ---------------------------------------------------------------------------------------------
// Audio thread.

void DorvikanAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();
    // The VST3 wrapper sends blocks of no frames: they change nothing.
    if (n <= 0)
        return;
    const double rate = getSampleRate();
    int prepared = preparedFrames.load();
    // Any block up to the prepared length is rendered as it comes.
    if (n > prepared || rate != preparedRate.load())
    {
        if (isNonRealtime() && rate > 0.0)
        {
            // Offline there is no deadline, so the block is prepared here and rendered in full.
            // The longer of the two lengths is kept, which spares a new preparation when block
            // sizes alternate.
            prepared = std::max(n, prepared);
            ensureCapacity(prepared, false);
            prepareEngine(rate, prepared);
        }
        else
        {
            // Longer than prepared (or another rate): one silent block, and the message thread
            // prepares again. No frames prepared: a preparation runs now.
            if (prepared > 0)
            {
                // The flag is stored last, so a timer tick that sees it also finds the rate and
                // the length that belong to it.
                requestedRate.store(rate);
                requestedFrames.store(n);
                rePrepareRequested.store(true);
            }
            // Without this, a later block of the old length could repeat sound from before the
            // gap.
            renderedFrames = 0;
            buffer.clear();
            return;
        }
    }
    const int g = generation.load();
    if (g != seenGeneration)
    {
        // The first block after a preparation starts at the current gain without a ramp, and it
        // cannot repeat a block from before.
        seenGeneration = g;
        lastGain = std::numeric_limits<float>::quiet_NaN();
        renderedFrames = 0;
    }
    renderFromDevice(n, rate);
    copyToHostBuffer(buffer);
}

bool DorvikanAudioProcessor::holdLiveGraph() noexcept
{
    // Room for every held object first: nothing loaded may be dropped here.
    if (retired.getFreeSlots() < 4)
        return false;
    // The input is exchanged first and the other three are asked of the new input, so they do not
    // come from different inputs. With no input, or one that is not a device, those three become
    // null.
    retired.hold(held.input, dorvik::loadInput(input));
    auto* device =
        held.input != nullptr && held.input->isDevice() ? static_cast<dorvik::DeviceInput*>(held.input.get()) : nullptr;
    retired.hold(held.out0, device != nullptr ? device->getOutput(0) : nullptr);
    retired.hold(held.out1, device != nullptr ? device->getOutput(1) : nullptr);
    retired.hold(held.clock, device != nullptr ? device->getClock() : nullptr);
    return true;
}

void DorvikanAudioProcessor::renderFromDevice(int n, double rate) noexcept
{
    // holdLiveGraph must come first, since the tests after it read what it has just loaded. If one
    // fails, renderedFrames is zero and copyToHostBuffer writes silence.
    if (!holdLiveGraph() || held.input == nullptr || !held.input->isDevice() || held.clock == nullptr)
    {
        renderedFrames = 0;
        return;
    }
    auto* device = static_cast<dorvik::DeviceInput*>(held.input.get());
    auto* out0 = held.out0.get();
    auto* clock = held.clock.get();
    // Host time advances by this block's frames, whatever its length.
    clock->update(n, rate);
    const int channels = out0 != nullptr ? out0->numChannels() : 0;
    // The capacity test keeps the resize below from allocating: 512 frames of 32 channels need
    // 16384 floats. If the condition fails, interleaved may still hold a block of the same shape;
    // its gain is already applied, so it is played again without a second ramp.
    if (clock->isValid() && out0 != nullptr && channels > 0 && size_t(n) * size_t(channels) <= interleaved.capacity())
    {
        // The order matters: the device is pulled and the output processed before render fills
        // interleaved. renderedFrames and renderedChannels must be set before applyGainRamp, which
        // reads both and returns at once when the frames differ from n.
        device->pull(pool);
        out0->process(pool);
        interleaved.resize(size_t(n) * size_t(channels));
        out0->render(*clock, n, interleaved.data());
        renderedFrames = n;
        renderedChannels = channels;
        applyGainRamp(n);
    }
    else if (renderedFrames != n || renderedChannels != channels)
    {
        // The previous block repeats only when it has this block's frames and channels.
        renderedFrames = 0;
    }
}

void DorvikanAudioProcessor::applyGainRamp(int n) noexcept
{
    if (n <= 0 || renderedFrames != n)
        return;
    const int channels = renderedChannels;
    float g = gain->get();
    // A gain that is infinite or NaN mutes the block, so it reaches neither the samples nor
    // lastGain, where NaN has its own meaning.
    if (!std::isfinite(g))
        g = 0.0f;
    if (std::isnan(lastGain))
        lastGain = g;
    float* x = interleaved.data();
    if (lastGain == g)
    {
        for (size_t i = 0, end = size_t(n) * size_t(channels); i < end; ++i)
            x[i] *= g;
    }
    else
    {
        // From 1.0 to 0.5 over n = 4 the step is -0.125 and the frames get 1.0, 0.875, 0.75 and
        // 0.625. The target itself is left for the next block, which starts from lastGain, so the
        // gain makes no jump at the border.
        const float step = (g - lastGain) / float(n);
        for (int k = 0; k < n; ++k)
        {
            const float f = lastGain + float(k) * step;
            for (int c = 0; c < channels; ++c)
                x[size_t(k) * size_t(channels) + size_t(c)] *= f;
        }
    }
    lastGain = g;
}

void DorvikanAudioProcessor::copyToHostBuffer(juce::AudioBuffer<float>& buffer) noexcept
{
    const int n = buffer.getNumSamples();
    const int hostChannels = buffer.getNumChannels();
    // Without a rendered block of exactly this length d is 0: nothing is copied and the loop at
    // the end clears every host channel.
    const int d = (n > 0 && renderedFrames == n) ? renderedChannels : 0;
    const int copied = std::min(hostChannels, d);
    for (int c = 0; c < copied; ++c)
    {
        // Turns interleaved frames into separate channels: with d = 2, channel 1 of frame 3 is
        // read from index 1 + 2 * 3 = 7.
        float* out = buffer.getWritePointer(c);
        for (int k = 0; k < n; ++k)
            out[k] = interleaved[size_t(c) + size_t(d) * size_t(k)];
    }
    // A single beam on a stereo bus is played on both sides. In other cases, host channels beyond
    // the rendered ones are cleared, since the buffer arrives with the host's input in it.
    if (d == 1 && hostChannels == 2)
        buffer.copyFrom(1, 0, buffer, 0, 0, n);
    else
        for (int c = copied; c < hostChannels; ++c)
            buffer.clear(c, 0, n);
}

// ---------------------------------------------------------------------------------------------
// Buses.

const std::vector<int>& DorvikanAudioProcessor::supportedChannelCounts()
{
    // Built on the first call and kept for the life of the process, so later catalogue changes do
    // not show here. Without a catalogue the list is empty and isBusesLayoutSupported refuses
    // every layout.
    static const std::vector<int> counts = [] {
        std::vector<int> list;
        auto* catalogue = dorvik::ConfigFile::getInstanceOrNull();
        if (catalogue == nullptr)
            return list;
        try
        {
            for (int a = 0; a < catalogue->numBeamformers(); ++a)
            {
                int nchin = 0, beams = 0;
                try
                {
                    catalogue->filterInfo(a, 0, nullptr, &nchin, &beams, nullptr);
                }
                catch (...)
                {
                    continue; // an unreadable entry offers no layout
                }
                if (beams > 0)
                    list.push_back(beams);
                if (nchin > 0)
                    list.push_back(nchin);
            }
        }
        catch (...)
        {}
        // isBusesLayoutSupported searches this list by bisection, which needs it sorted. Counts of
        // 2, 32, 1 and 32 become 1, 2 and 32.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        return list;
    }();
    return counts;
}

bool DorvikanAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    const auto in = layouts.getMainInputChannelSet();
    // Sixteen channels stand for third-order Ambisonics in processorLayoutsChanged, so a
    // 16-channel loudspeaker set, recognised by its LFE, is refused.
    if (out.size() == 16 && out.getChannelTypes().contains(juce::AudioChannelSet::LFE))
        return false;
    // The input may be disabled, but an enabled one must have the same channel set as the output.
    if (!in.isDisabled() && in.size() > 0 && in != out)
        return false;
    const auto& counts = supportedChannelCounts();
    // Zero is not in the list, so a disabled output is refused as well.
    return std::binary_search(counts.begin(), counts.end(), out.size());
}

void DorvikanAudioProcessor::processorLayoutsChanged()
{
    if (wrapperType != wrapperType_AAX || getBusCount(false) == 0 || state.getOutput(0) == nullptr)
        return;
    const auto layout = getBus(false, 0)->getCurrentLayout();
    std::string name;
    switch (layout.size())
    {
    case 1:
        name = "Omnidirectional";
        break;
    case 2:
        name = "ORTF close-spaced stereo";
        break;
    case 3:
        name = "Trio";
        break;
    case 4:
        // Four channels are ambiguous, so the set itself decides: order 1 has (1 + 1)^2 = 4
        // components. Nine channels below are split in the same way, order 2 having 9.
        name = layout == juce::AudioChannelSet::ambisonic(1) ? "Ambisonics 1st order" : "Quartet";
        break;
    case 5:
        name = "Surround 5.0";
        break;
    case 6:
        name = "Surround 5.1";
        break;
    case 7:
        name = "Surround 7.0";
        break;
    case 8:
        name = "Surround 7.1";
        break;
    case 9:
        name = layout == juce::AudioChannelSet::create7point0point2() ? "Atmos 7.0.2" : "Ambisonics 2nd order";
        break;
    case 10:
        name = "Atmos 7.1.2";
        break;
    case 16:
        name = "Ambisonics 3rd order";
        break;
    default:
        break;
    }
    editState([&](InputState& s) {
        // A channel count without a name changes nothing, though the Token has been opened.
        if (name.empty())
            return;
        try
        {
            s.getOutput(0)->setBeamformer(name);
        }
        catch (...)
        {
            // A name the catalogue lacks leaves the beamformer as it was.
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Host state.

void DorvikanAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    JSON::BasicValueRef json;
    {
        // Holds the state's mutex instead of opening a Token, because this just reads. The text is
        // written after the lock is released. The keys must stay the ones that setStateInformation
        // reads.
        std::lock_guard<std::mutex> lock(state.mutex);
        auto out0 = state.getOutput(0);
        json["level"] = double(gain->get());
        json["beamformer"] = out0 != nullptr ? out0->beamformerName() : std::string();
        json["orientation"] = out0 != nullptr ? out0->orientationName() : std::string();
        json["LF"] = out0 != nullptr ? double(out0->LF) : 0.0;
        json["presence_f"] = out0 != nullptr ? double(out0->presence_f) : 0.0;
        json["serialNumber"] = state.serialNumber;
    }
    const std::string text = JSON::writeString(json);
    destData.replaceAll(text.data(), text.size());
}

void DorvikanAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // Outside input: exactly the given bytes; nothing without them, nothing from a text far
    // longer than any state this processor writes.
    if (data == nullptr || sizeInBytes <= 0 || sizeInBytes > kMaxStateBytes)
        return;
    JSON::BasicValueRef json;
    try
    {
        // The host's bytes need not end in a zero, so the string is built with their exact length.
        json = JSON::parse(std::string(static_cast<const char*>(data), size_t(sizeInBytes)));
    }
    catch (...)
    {
        return; // not JSON: nothing changes
    }
    // The state is UTF-8 text: a serial number that is not refuses the whole state.
    try
    {
        // Checked before the gain or the engine is touched, so that a refusal leaves both as they
        // were.
        if (!isValidUtf8(json.get("serialNumber").asString()))
            return;
    }
    catch (...)
    {
        return;
    }
    // Each step needs the ones before it; the first that fails ends the series and the
    // steps done stay done. The gain notifies the host, outside the Token.
    try
    {
        const double level = json.get("level").asNumber();
        if (std::isnan(level))
            return;
        *gain = float(level);
    }
    catch (...)
    {
        return;
    }
    editState([&](InputState& s) {
        try
        {
            // The catch sits inside the edit, so a missing key or unknown name does not throw
            // through editState into the host. The early returns likewise end the edit while the
            // Token still closes normally.
            auto out0 = s.getOutput(0);
            if (out0 == nullptr)
                return;
            out0->setBeamformer(json.get("beamformer").asString());
            const std::string orientation = json.get("orientation").asString();
            out0->setOrientation(orientation);
            const double lf = json.get("LF").asNumber();
            if (!isAudibleFrequency(lf))
                return;
            out0->LF = float(lf);
            const double presence = json.get("presence_f").asNumber();
            if (!isAudibleFrequency(presence))
                return;
            out0->presence_f = float(presence);
            s.setDevice(json.get("serialNumber").asString(), true);
            // Output 1 gets the orientation last, and its absence is no error.
            if (auto out1 = s.getOutput(1))
                out1->setOrientation(orientation);
        }
        catch (...)
        {}
    });
    if (auto* editor = dynamic_cast<DorvikanAudioProcessorEditor*>(getActiveEditor()))
        editor->rebuildConfig();
}

// ---------------------------------------------------------------------------------------------
// Parameter texts.

juce::String DorvikanAudioProcessor::gainToText(float gainValue, int maximumLength)
{
    std::string text = VU::gainToText(gainValue);
    if (maximumLength > 0 && text.size() > size_t(maximumLength))
    {
        // text[cut] is the first byte to be dropped; a continuation byte there means the cut would
        // split a character. For a character in bytes 4 to 6 and a limit of 6, cut goes back to 4.
        // A limit of zero or less leaves the text whole.
        size_t cut = size_t(maximumLength);
        // Back to the first byte of a character.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    return juce::String::fromUTF8(text.data(), int(text.size()));
}

float DorvikanAudioProcessor::textToGain(const juce::String& text)
{
    return VU::parseDecibels(text.toStdString());
}

// ---------------------------------------------------------------------------------------------

juce::AudioProcessorEditor* DorvikanAudioProcessor::createEditor()
{
    LogoComponent::setVersionText(JucePlugin_VersionString);
    // The caller takes ownership of the editor, which keeps references to this processor and its
    // parameters.
    return new DorvikanAudioProcessorEditor(*this, parameters);
}

// The plug-in entry that JUCE's wrappers call.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new DorvikanAudioProcessor();
}
