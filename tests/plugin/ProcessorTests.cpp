// The plug-in's processor in-process: preparation, parameter, texts, buses, host state,
// block lengths and the rendered signal from a fake microphone.
#include "PluginRig.h"

#include "engine/Inputs.h"
#include "engine/Output.h"

#include <random>

using namespace plugintest;

namespace
{
const auto* const environment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

// What a processor saves when nothing has been touched. It is compared as text, so key order and
// number format count, and a changed default has to be changed here as well.
const std::string kFreshState =
    R"({"LF":80,"beamformer":"Long range","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":""})";

std::string stateOf(DorvikanAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block.toString().toStdString();
}

// The length is passed along explicitly, so texts with NUL bytes inside, which the fuzz test can
// produce, arrive whole.
void setState(DorvikanAudioProcessor& p, const std::string& text)
{
    p.setStateInformation(text.data(), int(text.size()));
}

std::shared_ptr<dorvik::OutputState> output0(DorvikanAudioProcessor& p)
{
    return p.state.getOutput(0);
}

// Exact zero is meant: one non-zero sample in one channel makes the block count as sound. A buffer
// without samples counts as silent.
bool silent(const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        if (b.getMagnitude(c, 0, b.getNumSamples()) != 0.0f)
            return false;
    return true;
}

// A processor on the given layout (in = out), prepared at 48000 Hz / 512 frames with a locked clock.
std::unique_ptr<DorvikanAudioProcessor> preparedProcessor(const juce::AudioChannelSet& set, bool withInput = true)
{
    // The scene of the shared microphone outlasts a test, so each prepared processor starts from
    // the default one; tests that need another set it afterwards.
    FakeMic::instance().setScene({});
    auto p = std::make_unique<DorvikanAudioProcessor>();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(withInput ? set : juce::AudioChannelSet::disabled());
    layout.outputBuses.add(set);
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(p->setBusesLayout(layout)) << set.getDescription();
    // Runs the job the constructor posted now, so that it does not fall into a later pump of the
    // test.
    pump(10);
    p->setRateAndBufferSizeDetails(48000.0, 512); // as a wrapper does before preparing
    p->prepareToPlay(48000.0, 512);
    return p;
}
} // namespace

TEST(PluginProcessor, FreshPreparationAndIdentity)
{
    auto p = std::make_unique<DorvikanAudioProcessor>();
    EXPECT_EQ(p->getName(), "dorvik");
    EXPECT_EQ(p->getTotalNumOutputChannels(), 2);
    EXPECT_EQ(p->getTotalNumInputChannels(), 2);
    EXPECT_EQ(p->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p->getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p->getNumPrograms(), 1);
    EXPECT_EQ(p->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(p->acceptsMidi());
    EXPECT_EQ(p->state.procInterval, 0.0);
    EXPECT_FALSE(p->state.start);
    pump(10); // the posted commit: no input while unprepared
    EXPECT_EQ(dorvik::loadInput(p->input), nullptr);

    // A preparation without rate or frames changes nothing.
    p->prepareToPlay(0.0, 512);
    p->prepareToPlay(48000.0, 0);
    EXPECT_EQ(p->state.procInterval, 0.0);
    EXPECT_EQ(output0(*p)->bufferSize, 0);

    p->prepareToPlay(48000.0, 512);
    auto o = output0(*p);
    EXPECT_EQ(o->beamformerName(), "Long range");
    EXPECT_EQ(o->orientationName(), "vertical");
    // The factor 2 is 96000 / 48000, so the ring is 2 x 8704 + 128 = 17536 microphone frames.
    EXPECT_EQ(o->bufferSize, 2 * (8192 + 512) + 128) << "8192 host frames and one block, in microphone frames";
    EXPECT_EQ(p->state.nIntervalBuffer, 5u);
    EXPECT_NEAR(p->state.procInterval, 512.0 / 48000.0, 1e-15);
    // One block of 512 frames is 10.67 ms; the largest delay below, 8192 frames, is 170.7 ms. Both
    // are in seconds of host time, while the ring above counts microphone frames.
    EXPECT_NEAR(p->state.getClock()->pnom, 512.0 / 48000.0, 1e-15);
    EXPECT_NEAR(p->state.getClock()->maxDly, 8192.0 / 48000.0, 1e-15);
    EXPECT_TRUE(p->state.start);
    // No messages are pumped after prepareToPlay, so by the time it returns it must have put the
    // input in place and started the device itself.
    auto in = dorvik::loadInput(p->input);
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(in->isDevice());
    EXPECT_TRUE(FakeMic::instance().device->running.load());
}

TEST(PluginProcessor, GainParameterFollowsTheFaderScale)
{
    DorvikanAudioProcessor p;
    auto& g = p.getGainParameter();
    EXPECT_EQ(g.getParameterID(), "gain");
    EXPECT_EQ(g.getVersionHint(), 1);
    EXPECT_EQ(g.getName(100), "Gain");
    EXPECT_EQ(g.getLabel(), "dB");
    EXPECT_EQ(g.getCategory(), juce::AudioProcessorParameter::outputGain);
    // The cast reaches the parameter as the host sees it, with values as positions from 0 to 1;
    // 0.55 is the position of gain 1.
    EXPECT_NEAR(static_cast<juce::AudioProcessorParameter&>(g).getDefaultValue(), 0.55f, 1e-6f);
    EXPECT_FLOAT_EQ(p.getGain(), 1.0f);
    struct Row
    {
        float position, gain;
    };
    // Positions against linear gains: 0.1 is -50 dB, 0.55 is 0 dB and 1.0 is +50 dB (316.2278),
    // while position 0 is gain 0 and not just a low level.
    for (const Row& r :
         {Row{0.0f, 0.0f}, Row{0.1f, std::pow(10.0f, -50.0f / 20.0f)}, Row{0.55f, 1.0f}, Row{1.0f, 316.2278f}})
    {
        // The tolerance grows with the gain, since the non-zero rows span five decades; for gain 0
        // only the 1e-12 is left.
        EXPECT_NEAR(g.convertFrom0to1(r.position), r.gain, r.gain * 1e-4f + 1e-12f) << r.position;
        EXPECT_NEAR(g.convertTo0to1(r.gain), r.position, 1e-5f) << r.gain;
    }
    // 1e-13 is -260 dB, far below the scale. It must end at the bottom and not at a negative
    // position.
    EXPECT_EQ(g.convertTo0to1(1e-13f), 0.0f);
    EXPECT_EQ(static_cast<juce::AudioProcessorParameter&>(g).getText(0.55f, 100), "+0.0");
    // This call takes a position, unlike an assignment to the parameter, which takes a linear
    // gain.
    g.setValueNotifyingHost(0.1f);
    EXPECT_NEAR(p.getGain(), std::pow(10.0f, -50.0f / 20.0f), 1e-7f);
}

TEST(PluginProcessor, GainTextsRoundTrip)
{
    struct Row
    {
        float gain;
        // Counted in UTF-8 bytes, not in characters: the en dash and the infinity sign take three
        // bytes each.
        int maximumLength;
        const char* text; // UTF-8
        // Not quite the gain that went in, because the text has lost digits: 0.5 is -6.02 dB, is
        // printed with 6.0 and comes back as 10^(-6/20) = 0.501187. Text without a number comes
        // back as 1.0.
        float readBack;
    };
    const Row rows[] = {
        {1.0f, 100, "+0.0", 1.0f},
        {10.0f, 100, "+20", 10.0f},
        {0.5f, 100,
         "\xE2\x80\x93"
         "6.0",
         0.501187f},
        {0.0f, 100, "\xE2\x80\x93\xE2\x88\x9E", 0.0f},
        {0.5f, 4,
         "\xE2\x80\x93"
         "6",
         0.501187f},                     // cut after a whole character
        {0.0f, 5, "\xE2\x80\x93", 1.0f}, // not inside the infinity sign
        {0.5f, 2, "", 1.0f},             // nor inside the en dash
    };
    // The short limits, traced: in 4 bytes the dash (3) and the 6 (1) fit exactly. Gain 0 needs 3
    // + 3 bytes, so with 5 the dash stays alone and no longer reads as silence but as 1.0. In 2
    // bytes not even the dash fits.
    for (const auto& r : rows)
    {
        const juce::String text = DorvikanAudioProcessor::gainToText(r.gain, r.maximumLength);
        EXPECT_EQ(text.toStdString(), std::string(r.text)) << r.gain << " / " << r.maximumLength;
        EXPECT_NEAR(DorvikanAudioProcessor::textToGain(text), r.readBack, 1e-5f) << r.text;
    }
    // Typed text may use the ASCII hyphen as its minus and may carry the unit: 12 dB is 10^(12/20)
    // = 3.98107.
    EXPECT_NEAR(DorvikanAudioProcessor::textToGain("-6"), 0.501187f, 1e-5f);
    EXPECT_NEAR(DorvikanAudioProcessor::textToGain("+12 dB"), 3.98107f, 1e-4f);
    EXPECT_EQ(DorvikanAudioProcessor::textToGain("abc"), 1.0f);
}

TEST(PluginProcessor, GainRamp)
{
    DorvikanAudioProcessor p;
    // The probe fills the block with ones, so each output sample is the gain itself. From 0.5 to
    // the parameter's 1.0 over 4 frames the step is 0.125: the last frame gets 0.875, and 1.0
    // falls on the first frame of the next block, so the joined blocks repeat no step. Both
    // channels of a frame share one gain.
    auto x = DorvikanAudioProcessorProbe::ramp(p, 0.5f, 4, 2);
    const float expected[] = {0.5f, 0.625f, 0.75f, 0.875f};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 2; ++c)
            EXPECT_FLOAT_EQ(x[size_t(k * 2 + c)], expected[k]) << k;
    EXPECT_EQ(p.lastGain, 1.0f);
    x = DorvikanAudioProcessorProbe::ramp(p, 1.0f, 4, 2); // the next block starts at the gain
    for (float v : x)
        EXPECT_EQ(v, 1.0f);
    // NaN as the last gain means that no block came before. The ramp has to recognise it, since
    // interpolating from NaN would fill the whole block with NaN.
    x = DorvikanAudioProcessorProbe::ramp(p, std::nanf(""), 4, 1); // after a preparation: no ramp
    for (float v : x)
        EXPECT_EQ(v, 1.0f);
}

TEST(PluginProcessor, BusLayoutRule)
{
    using Set = juce::AudioChannelSet;
    struct Row
    {
        const char* what;
        Set in, out;
        bool accepted;
    };
    // Three conditions meet in these rows: the output's channel count is on the list below, the
    // input is disabled or the same set as the output, and 16 channels come without an LFE. 9.1.6
    // has a listed count and a matching input and fails on the LFE alone, while 5.1 and 7.1.4 pass
    // with theirs.
    const Row rows[] = {
        {"stereo", Set::stereo(), Set::stereo(), true},
        {"mono in, stereo out", Set::mono(), Set::stereo(), false},
        {"no input, stereo out", Set::disabled(), Set::stereo(), true},
        {"7 channels", Set::create7point0(), Set::create7point0(), false},
        {"16 with LFE", Set::create9point1point6(), Set::create9point1point6(), false},
        {"16 without LFE", Set::ambisonic(3), Set::ambisonic(3), true},
        {"5.1", Set::create5point1(), Set::create5point1(), true},
        {"7.1.4", Set::create7point1point4(), Set::create7point1point4(), true},
        {"11 channels", Set::discreteChannels(11), Set::discreteChannels(11), false},
        {"32 channels", Set::discreteChannels(32), Set::discreteChannels(32), true},
        {"84 out, input disabled", Set::disabled(), Set::discreteChannels(84), true},
        {"84 in and out", Set::discreteChannels(84), Set::discreteChannels(84), true},
        {"84 out, stereo in", Set::stereo(), Set::discreteChannels(84), false},
        {"no output", Set::disabled(), Set::disabled(), false},
    };
    DorvikanAudioProcessor p;
    for (const auto& r : rows)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(r.in);
        layout.outputBuses.add(r.out);
        // This asks about a layout without applying it, so one processor serves the whole table
        // and the order of the rows does not matter.
        EXPECT_EQ(p.checkBusesLayoutSupported(layout), r.accepted) << r.what;
    }
    const std::vector<int> counts{1, 2, 3, 4, 5, 6, 8, 9, 10, 12, 14, 16, 24, 32, 84};
    EXPECT_EQ(DorvikanAudioProcessor::supportedChannelCounts(), counts);
}

TEST(PluginProcessor, AaxLayoutPicksTheBeamformer)
{
    using Set = juce::AudioChannelSet;
    struct Row
    {
        juce::AudioProcessor::WrapperType wrapper;
        Set set;
        const char* beamformer;
    };
    // First-order Ambisonics and quadraphonic both have 4 channels yet get different beamformers,
    // so the kind of set decides and not the count alone. The last row repeats 5.1 under another
    // wrapper, where the default has to stay.
    const Row rows[] = {
        {juce::AudioProcessor::wrapperType_AAX, Set::ambisonic(1), "Ambisonics 1st order"},
        {juce::AudioProcessor::wrapperType_AAX, Set::quadraphonic(), "Quartet"},
        {juce::AudioProcessor::wrapperType_AAX, Set::mono(), "Omnidirectional"},
        {juce::AudioProcessor::wrapperType_AAX, Set::create5point1(), "Surround 5.1"},
        {juce::AudioProcessor::wrapperType_AAX, Set::ambisonic(2), "Ambisonics 2nd order"},
        {juce::AudioProcessor::wrapperType_AAX, Set::create7point1point4(), "Long range"}, // 12: no change
        {juce::AudioProcessor::wrapperType_VST3, Set::create5point1(), "Long range"},
    };
    for (const auto& r : rows)
    {
        // The AudioProcessor constructor picks its wrapper type up from here, so the type is set
        // before p is made and put back straight after; otherwise processors made later would pass
        // for the same wrapper.
        juce::AudioProcessor::setTypeOfNextNewPlugin(r.wrapper);
        DorvikanAudioProcessor p;
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(r.set);
        layout.outputBuses.add(r.set);
        // The layout change alone has to select the beamformer: nothing is prepared and no
        // messages run before the check.
        ASSERT_TRUE(p.setBusesLayout(layout)) << r.set.getDescription();
        EXPECT_EQ(output0(p)->beamformerName(), r.beamformer) << r.set.getDescription();
    }
}

TEST(PluginProcessor, HostStateRoundTrip)
{
    DorvikanAudioProcessor fresh;
    EXPECT_EQ(stateOf(fresh), kFreshState);

    DorvikanAudioProcessor a;
    // The assignment takes the linear gain, and the saved level is that same 0.25, neither
    // decibels nor a position.
    a.getGainParameter() = 0.25f;
    a.editState([](dorvik::InputState& s) {
        auto o = s.getOutput(0);
        o->setBeamformer("Cardioid");
        // A failing ASSERT leaves the lambda only; the checks after editState would still run.
        ASSERT_GE(o->numOrientations(), 2);
        o->setOrientation(o->orientationName(1));
        o->LF = 40.0f;
        o->presence_f = 8000.0f;
        s.setDevice("A1", true);
    });
    const std::string saved = stateOf(a);
    // Guards the comparison further down: had the edits left no trace in the text, a load that
    // does nothing would match as well.
    EXPECT_NE(saved, kFreshState);
    EXPECT_NE(saved.find("\"level\":0.25"), std::string::npos) << saved;

    DorvikanAudioProcessor b;
    setState(b, saved);
    // Saving again right after loading compares all the stored fields at once; the two checks that
    // follow look at the live state behind the text.
    EXPECT_EQ(stateOf(b), saved);
    EXPECT_EQ(output0(b)->orientationName(), output0(a)->orientationName());
    EXPECT_EQ(b.state.serialNumber, "A1");
}

TEST(PluginProcessor, PartialAndBadHostStates)
{
    struct Row
    {
        const char* what;
        std::string text;
        float gain;
        const char* beamformer;
        float lf;
    };
    // The rows also pin down the order in which values are applied. An unknown beamformer keeps
    // the level 0.5 but leaves the 40 in the same text unused; an unusable level stops before the
    // beamformer; a bad value further on keeps the level and beamformer set before it.
    const Row rows[] = {
        {"not JSON", "level 0.5", 1.0f, "Long range", 80},
        {"no level: gain 0", R"({"beamformer":"Cardioid"})", 0.0f, "Cardioid", 80},
        {"unknown beamformer", R"({"level":0.5,"beamformer":"Nothing","LF":40})", 0.5f, "Long range", 80},
        {"level nan", R"({"level":"nan","beamformer":"Cardioid"})", 1.0f, "Long range", 80},
        {"LF negative", R"({"level":2,"beamformer":"Cardioid","orientation":"vertical","LF":-1})", 2.0f, "Cardioid",
         80},
        {"LF huge", R"({"level":2,"beamformer":"Cardioid","orientation":"vertical","LF":1e30})", 2.0f, "Cardioid", 80},
        {"LF nan", R"({"level":2,"beamformer":"Cardioid","orientation":"vertical","LF":"nan"})", 2.0f, "Cardioid", 80},
        {"LF as object", R"({"level":2,"beamformer":"Cardioid","orientation":"vertical","LF":{}})", 2.0f, "Cardioid",
         80},
        {"presence out of range",
         R"({"level":2,"beamformer":"Cardioid","orientation":"vertical","LF":40,"presence_f":1e9})", 2.0f, "Cardioid",
         40},
        {"array", "[1,2,3]", 1.0f, "Long range", 80},
        {"level as text", R"({"level":"x"})", 1.0f, "Long range", 80},
    };
    for (const auto& r : rows)
    {
        DorvikanAudioProcessor p;
        setState(p, r.text);
        // The tolerance is relative, so for a level that is missing the gain must be exactly 0.
        EXPECT_NEAR(p.getGain(), r.gain, r.gain * 1e-5f) << r.what;
        EXPECT_EQ(output0(p)->beamformerName(), r.beamformer) << r.what;
        EXPECT_EQ(output0(p)->LF, r.lf) << r.what;
        EXPECT_EQ(output0(p)->presence_f, 4000.0f) << r.what;
    }
    DorvikanAudioProcessor p;
    // A null pointer has to be turned away whatever length comes with it.
    p.setStateInformation(nullptr, 10);
    p.setStateInformation(kFreshState.data(), 0);
    p.setStateInformation(kFreshState.data(), -5);
    EXPECT_EQ(stateOf(p), kFreshState);
}

// A host state over 1 MiB, or one whose serial number is not UTF-8, is refused as a whole.
TEST(PluginProcessor, OversizedAndNonUtf8HostStatesAreRefused)
{
    // Ends right after the serial number's key, so each row supplies the value and the closing
    // brace. Level, beamformer and presence_f differ from a fresh processor's, which makes an
    // applied text easy to tell from a refused one.
    const std::string body = R"({"LF":40,"beamformer":"Cardioid","level":0.5,"orientation":"vertical",)"
                             R"("presence_f":8000,"serialNumber":)";
    auto padded = [&](size_t size) {
        std::string s = body + "\"A1\"}";
        // Spaces after the opening brace are legal JSON, so the padded texts carry the same
        // content and their size alone decides. size must not be below the unpadded length, or the
        // unsigned subtraction wraps.
        s.insert(1, size - s.size(), ' ');
        return s;
    };
    const struct
    {
        const char* what;
        std::string text;
        // The limit is inclusive: 1 << 20 = 1048576 bytes are applied, 1048577 are not.
        bool applied;
    } rows[] = {
        {"1 MiB exactly", padded(1 << 20), true},
        {"1 MiB and one byte", padded((1 << 20) + 1), false},
        {"48 MiB", padded(size_t(48) << 20), false},
        {"UTF-8 serial", body + "\"A1 \xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa4\"}", true},
        {"stray byte", body + "\"A1\xff\"}", false},
        {"lone continuation", body + "\"\x80\"}", false},
        {"cut sequence", body + "\"A\xe2\x82\"}", false},
        {"overlong slash", body + "\"\xc0\xaf\"}", false},
        {"surrogate", body + "\"\xed\xa0\x80\"}", false},
        {"above U+10FFFF", body + "\"\xf4\x90\x80\x80\"}", false},
    };
    for (const auto& r : rows)
    {
        DorvikanAudioProcessor p;
        setState(p, r.text);
        // Refusal is all or nothing here: a valid level and beamformer that stand ahead of the bad
        // serial number may not get through, unlike in the test above, where values set before a
        // bad one stay.
        if (r.applied)
        {
            EXPECT_EQ(p.getGain(), 0.5f) << r.what;
            EXPECT_EQ(output0(p)->beamformerName(), "Cardioid") << r.what;
            EXPECT_EQ(output0(p)->presence_f, 8000.0f) << r.what;
        }
        else
            EXPECT_EQ(stateOf(p), kFreshState) << r.what << ": the processor is as it was";
    }
}

// Any bytes a host hands over: nothing crashes, every value stays usable and no NaN reaches
// the rendered block.
TEST(PluginProcessor, FuzzedHostStatesKeepTheProcessorUsable)
{
    auto p = preparedProcessor(juce::AudioChannelSet::stereo());
    Host host(*p);
    // 250 blocks are 2.7 s of host time for the clock to lock, so that the blocks checked later
    // can carry rendered sound and not just zeros.
    host.run(250, 512);
    std::vector<std::string> inputs;
    const std::string good =
        R"({"LF":40,"beamformer":"Cardioid","level":0.5,"orientation":"side-address","presence_f":8000,"serialNumber":"A1"})";
    // Takes each prefix from the empty text to the complete one, so the input ends once at every
    // possible byte.
    for (size_t len = 0; len <= good.size(); ++len)
        inputs.push_back(good.substr(0, len));
    // The seed is fixed, so the index in a failure message stands for the same input in the next
    // run.
    std::mt19937 rng(19);
    for (int i = 0; i < 200; ++i)
    {
        // 0 to 199 bytes of any value, NUL included; setState passes the length, so a NUL does not
        // cut the text short.
        std::string s(size_t(rng() % 200), '\0');
        for (auto& ch : s)
            ch = char(rng() % 256);
        inputs.push_back(s);
    }
    for (int i = 0; i < 100; ++i)
    {
        std::string s = good;
        // Three characters are replaced by JSON punctuation or pieces of numbers. Such a text
        // stays close to a valid one and gets further into the parsing than random bytes do. The
        // 12 leaves out the literal's terminating NUL.
        for (int k = 0; k < 3; ++k)
            s[rng() % s.size()] = "{}[]\",:0e-.n"[rng() % 12];
        inputs.push_back(s);
    }
    for (size_t i = 0; i < inputs.size(); ++i)
    {
        // One processor takes all the inputs in turn, so damage done by one text would still be
        // there for the next.
        setState(*p, inputs[i]);
        auto o = output0(*p);
        ASSERT_TRUE(std::isfinite(p->getGain())) << i;
        // Comparisons with NaN are false, so the two range checks catch it too.
        ASSERT_TRUE(o->LF >= 0.0f && o->LF <= 20000.0f) << i;
        ASSERT_TRUE(o->presence_f >= 0.0f && o->presence_f <= 20000.0f) << i;
        // Each 16th input is also rendered. The pump comes first so that jobs posted by the state
        // change can run before the block.
        if (i % 16 == 0)
        {
            pump(1);
            const auto& b = host.block(512);
            for (int c = 0; c < b.getNumChannels(); ++c)
                for (int k = 0; k < b.getNumSamples(); ++k)
                    ASSERT_TRUE(std::isfinite(b.getSample(c, k))) << i;
        }
    }
}

// The clock renders up to maxDly behind the newest frame; output 0's ring, in the microphone's
// frames, must still hold what it reads there (a ring of host frames held half of it at 48 kHz).
TEST(PluginProcessor, OutputRingCoversTheClocksLargestDelay)
{
    const struct
    {
        double rate;
        int frames;
    } table[] = {{44100, 512}, {48000, 512}, {48000, 32}, {48000, 4096}, {96000, 1024}, {192000, 256}};
    // The same processor goes through all the rows, so each preparation also has to replace the
    // ring size left by the one before.
    auto p = std::make_unique<DorvikanAudioProcessor>();
    for (const auto& row : table)
    {
        SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + std::to_string(row.frames) + " frames");
        p->prepareToPlay(row.rate, row.frames);
        const auto clock = p->state.getClock();
        const int64_t ring = output0(*p)->bufferSize;
        // At 48000 Hz and 512 frames the delay and one period are (8192 + 512) x 2 = 17408
        // microphone frames. The ring has 17536, which leaves 128 frames, 1.3 ms, for the margin.
        EXPECT_GE(double(ring), (clock->maxDly + clock->pnom + clock->margin) * 96000.0);
        // The lower bound is 16 blocks or 50 ms of host frames: at 48000 Hz, 512 frames give
        // max(8192, 2400) = 8192, and 32 frames give max(512, 2400) = 2400.
        EXPECT_GE(ring, std::max<int64_t>(16 * row.frames, int64_t(row.rate / 20))) << "never below the host's count";
    }
}

// Block lengths of one row, repeated.
std::vector<int> blockLengths(const char* pattern, int count, int largest)
{
    std::vector<int> lengths;
    std::mt19937 rng(7);
    for (int i = 0; i < count; ++i)
    {
        const std::string p = pattern;
        // A name that matches none of the three falls to the last branch. With largest = 512 it
        // draws 64 + (0 to 448), that is 64 to 512; largest has to be at least 64, or the modulus
        // is no longer positive.
        if (p == "fixed")
            lengths.push_back(largest);
        else if (p == "512/480")
            lengths.push_back(i % 2 == 0 ? 512 : 480);
        else if (p == "512/32")
            lengths.push_back(i % 2 == 0 ? 512 : 32);
        else
            lengths.push_back(64 + int(rng() % unsigned(largest - 64 + 1)));
    }
    return lengths;
}

// Every block up to the prepared length is rendered, with no re-preparation: no silent block,
// and the tone at the model's level in every 10 ms of the joined blocks.
TEST(PluginProcessor, BlocksUpToThePreparedLengthRenderWithoutRepreparation)
{
    for (const char* pattern : {"fixed", "512/480", "512/32", "random 64..512"})
    {
        SCOPED_TRACE(pattern);
        auto p = preparedProcessor(juce::AudioChannelSet::stereo());
        p->editState([](dorvik::InputState& s) { s.getOutput(0)->setBeamformer("Omnidirectional"); });
        Host host(*p);
        host.run(250, 512);
        // Sound has to be flowing before the count starts, so that a silent block below can be put
        // down to its length and not to an unlocked clock.
        ASSERT_FALSE(silent(host.block(512))) << "clock locked on the fake microphone";
        std::vector<float> joined;
        int silentBlocks = 0;
        for (int frames : blockLengths(pattern, 600, 512))
        {
            // The reference is to the host's one buffer, which the next block overwrites, so the
            // samples are copied out at once.
            const auto& b = host.block(frames);
            silentBlocks += silent(b) ? 1 : 0;
            joined.insert(joined.end(), b.getReadPointer(0), b.getReadPointer(0) + frames);
        }
        pump(60); // a re-preparation asked for would run here
        EXPECT_EQ(silentBlocks, 0);
        EXPECT_EQ(DorvikanAudioProcessorProbe::preparedFrames(*p), 512);
        EXPECT_NEAR(p->state.getClock()->pnom, 512.0 / 48000.0, 1e-15);
        double lowest = 1e9, highest = -1e9;
        // 480 frames are 10 ms and ten whole periods of the 1000 Hz tone; a shorter rest at the
        // end is left out. A gap or a phase jump at a block's edge lowers the level of the window
        // it falls in, which one average over the whole run would hide, so the lowest and highest
        // windows are kept.
        for (size_t at = 0; at + 480 <= joined.size(); at += 480)
        {
            const std::vector<float> window(joined.begin() + long(at), joined.begin() + long(at + 480));
            const double level = db(std::abs(tone(window, 1000.0, 48000.0)) / 0.5);
            lowest = std::min(lowest, level);
            highest = std::max(highest, level);
        }
        EXPECT_GE(lowest, -1.0);
        EXPECT_LE(highest, 1.0);
    }
}

// A block longer than the prepared one: one silent block, one re-preparation on the message
// thread, sound again. Offline, the preparation runs in place.
TEST(PluginProcessor, LongerBlockIsSilentOnceUntilTheMessageThreadReprepares)
{
    auto p = preparedProcessor(juce::AudioChannelSet::stereo());
    Host host(*p);
    host.run(250, 512);
    ASSERT_FALSE(silent(host.block(512))) << "clock locked on the fake microphone";

    // A block of no frames changes nothing.
    host.block(0);
    // Had the empty block asked for a re-preparation, it would run during this pump and change the
    // clock's period.
    pump(60);
    EXPECT_NEAR(p->state.getClock()->pnom, 512.0 / 48000.0, 1e-15);

    EXPECT_TRUE(silent(host.block(2048)));
    EXPECT_EQ(DorvikanAudioProcessorProbe::preparedFrames(*p), 512) << "no engine change on the audio thread";
    // Polls for up to 150 x 20 ms = 3 s and stops as soon as the new length is in force, so a slow
    // machine has time and a fast one does not wait.
    for (int i = 0; i < 150 && DorvikanAudioProcessorProbe::preparedFrames(*p) != 2048; ++i)
        pump(20);
    EXPECT_EQ(DorvikanAudioProcessorProbe::preparedFrames(*p), 2048);
    EXPECT_NEAR(p->state.getClock()->pnom, 2048.0 / 48000.0, 1e-15);
    EXPECT_NEAR(p->state.procInterval, 2048.0 / 48000.0, 1e-15);
    bool sound = false;
    // The new clock has to lock first, and blocks may stay silent until then. 300 blocks of 2048
    // frames allow it 12.8 s of host time.
    for (int i = 0; i < 300 && !sound; ++i)
        sound = !silent(host.block(2048));
    EXPECT_TRUE(sound) << "renders again once the new clock locks";
    // With 2048 frames prepared, shorter blocks in any order fit and may not fall silent again.
    for (int frames : {2048, 100, 1500, 2048, 64})
        EXPECT_FALSE(silent(host.block(frames))) << frames;

    // Offline, the re-preparation runs in place.
    p->setNonRealtime(true);
    // Nothing is pumped after this block, so the new length must already be in force when
    // processBlock returns.
    host.block(4096);
    EXPECT_EQ(DorvikanAudioProcessorProbe::preparedFrames(*p), 4096);
    EXPECT_NEAR(p->state.getClock()->pnom, 4096.0 / 48000.0, 1e-15);
}

// The job a processor posts when it is made runs after the processor is gone and does not
// touch it (AddressSanitizer reports a use after free).
TEST(PluginProcessor, PostedJobOutlivingItsProcessorDoesNothing)
{
    {
        // Made and destroyed without a message being dispatched, so its job is still in the queue
        // at the end of the scope.
        DorvikanAudioProcessor p;
    }
    // Posted after the processor's job: once this one ran, the processor's had run.
    bool later = false;
    juce::MessageManager::callAsync([&later] { later = true; });
    // The wait is limited to about 2 s, so a lost message fails the test instead of hanging it.
    for (int i = 0; i < 100 && !later; ++i)
        pump(20);
    EXPECT_TRUE(later);
}

TEST(PluginProcessor, ReleaseStopsAndDestructionClosesTheMicrophone)
{
    // The device belongs to the shared FakeMic and outlives the processor, so it can still be
    // asked after p is gone.
    auto& dev = *FakeMic::instance().device;
    auto p = preparedProcessor(juce::AudioChannelSet::stereo());
    Host(*p).run(5, 512);
    EXPECT_TRUE(dev.running.load());
    p->releaseResources();
    EXPECT_FALSE(dev.running.load());
    // Preparing again has to undo the release. It also leaves the device running when p is
    // destroyed, so the last check shows that destruction stops it without a releaseResources
    // before.
    p->prepareToPlay(48000.0, 512);
    EXPECT_TRUE(dev.running.load());
    p.reset();
    EXPECT_FALSE(dev.running.load());
}

// The rendered signal: patterns, levels, directions and the gain on buses of 1st-order
// Ambisonics (4 channels).
TEST(PluginProcessor, RendersTheBeamformerFromTheMicrophone)
{
    auto p = preparedProcessor(juce::AudioChannelSet::ambisonic(1));
    Host host(*p);
    host.run(250, 512);
    // Returns the complex amplitude of the scene's tone on each bus channel, for one beamformer,
    // source and gain. All calls share the one processor and host, so the clock stays locked from
    // one measurement to the next.
    auto measure = [&](const char* beamformer, Scene scene, float gain = 1.0f) {
        p->editState([&](dorvik::InputState& s) { s.getOutput(0)->setBeamformer(beamformer); });
        p->getGainParameter() = gain;
        FakeMic::instance().setScene(scene);
        std::vector<std::vector<float>> out;
        // The first 40 blocks, 427 ms, let the new beamformer, gain and scene take hold; the last
        // 20 are kept. Of their 10240 frames tone() uses the newest 213 whole periods of 1000 Hz,
        // 10224 frames.
        host.run(60, 512, &out, 20);
        std::vector<std::complex<double>> c;
        for (auto& ch : out)
            c.push_back(tone(ch, scene.frequency, 48000.0));
        return c;
    };
    Scene front, back;
    back.azimuth = 180.0;
    const auto omni = measure("Omnidirectional", front);
    EXPECT_NEAR(db(std::abs(omni[0]) / front.pascal), 0.0, 1.0);
    for (size_t c = 1; c < omni.size(); ++c)
        EXPECT_EQ(std::abs(omni[c]), 0.0) << "channels beyond a one-channel beamformer are cleared";
    // Measured against the first result, so a deviation of the model's level cancels and the
    // tolerance can be ten times tighter than above: gain 0.1 is -20 dB.
    const auto quieter = measure("Omnidirectional", front, 0.1f);
    EXPECT_NEAR(db(std::abs(quieter[0]) / std::abs(omni[0])), -20.0, 0.1);

    const auto cardFront = measure("Cardioid", front);
    const auto cardBack = measure("Cardioid", back);
    EXPECT_GE(db(std::abs(cardFront[0]) / std::abs(cardBack[0])), 20.0);

    Scene oblique;
    oblique.azimuth = 30.0;
    oblique.elevation = 20.0;
    const auto ambi = measure("Ambisonics 1st order", oblique);
    ASSERT_EQ(ambi.size(), 4u);
    // The same intensity estimate as in the editor's tests: the real part of each directional
    // channel times W's conjugate, over W's power, gives a signed component free of the tone's
    // phase.
    const double w2 = std::norm(ambi[0]);
    // AmbiX: W, Y, Z, X.
    const arr::Vec3 d{std::real(ambi[3] * std::conj(ambi[0])) / w2, std::real(ambi[1] * std::conj(ambi[0])) / w2,
                      std::real(ambi[2] * std::conj(ambi[0])) / w2};
    const auto truth = arr::directionFromAngles(oblique.azimuth, oblique.elevation);
    // Only the direction counts, so the vector's length is divided out before the angle is taken.
    const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double cosine = (d[0] * truth[0] + d[1] * truth[1] + d[2] * truth[2]) / norm;
    EXPECT_LE(std::acos(std::min(1.0, cosine)) * 180.0 / M_PI, 3.0);
}

TEST(PluginProcessor, OneChannelBeamformerFillsAStereoBus)
{
    auto p = preparedProcessor(juce::AudioChannelSet::stereo());
    Host host(*p);
    host.run(260, 512);
    const auto& b = host.block(512);
    // Checked first, because two silent channels would be equal as well.
    ASSERT_GT(b.getMagnitude(0, 0, 512), 0.0f);
    // Equality is exact: the second channel has to repeat the first sample for sample. On the
    // 4-channel bus above, the channels beyond a one-channel beamformer are cleared instead.
    for (int k = 0; k < 512; ++k)
        ASSERT_EQ(b.getSample(0, k), b.getSample(1, k)) << k;
}

TEST(PluginProcessor, RawArrayInputPutsCapsuleKOnChannelK)
{
    // Without an input bus; the layout rule accepts 84 outputs that way too.
    auto p = preparedProcessor(juce::AudioChannelSet::discreteChannels(84), false);
    Host host(*p);
    Scene scene;
    scene.azimuth = 60.0;
    scene.elevation = -10.0;
    FakeMic::instance().setScene(scene);
    p->editState([](dorvik::InputState& s) {
        auto o = s.getOutput(0);
        o->setBeamformer("Raw array input");
        // This and the presence boost are set to 0 because the expected levels below come from the
        // capsule responses alone, with a tolerance of just 0.2 dB.
        o->LF = 0.0f;
        o->presence_boost = 0.0f;
    });
    std::vector<std::vector<float>> out;
    // 300 blocks are 3.2 s, which has to cover the clock's lock as well, since nothing was run
    // before; the levels come from the last 20.
    host.run(300, 512, &out, 20);
    ASSERT_EQ(out.size(), 84u);
    // The same computation as in FakeMic::setScene: the source's direction is turned into the
    // microphone's own frame, and the model gives one complex response per capsule there.
    const auto h = arr::capsuleResponses(arr::rotate(arr::orientationRotation(scene.orientation),
                                                     arr::directionFromAngles(scene.azimuth, scene.elevation)),
                                         scene.frequency);
    // Each channel is held to the magnitude of its own capsule, pascal x |h[k]|, so a changed
    // order shows wherever the capsules' responses differ by more than the tolerance.
    for (int k = 0; k < 84; ++k)
        EXPECT_NEAR(
            db(std::abs(tone(out[size_t(k)], scene.frequency, 48000.0)) / (scene.pascal * std::abs(h[size_t(k)]))), 0.0,
            0.2)
            << "capsule " << k;
}
