/*
 * Lays out the plug-in window and feeds its meters and direction view from the engine. The
 * constructor nests the flex groups, fits the window to them, adds the view's engine output and
 * starts a timer. Each tick takes the current input, renders the latest samples of output 0 for
 * the meters and of output 1 for the view, and animates the config panel. The destructor stops
 * that timer before it removes the view's output.
 */
#include "plugin/PluginEditor.h"

#include "engine/Inputs.h"
#include "engine/Output.h"
#include "ui/Fonts.h"
#include "ui/LookAndFeel.h"

namespace
{
constexpr int kTicksPerSecond = 30;
constexpr float kDisplayRate = 24000.0f;
// One tick of samples: 24000 / 30 = 800 frames.
constexpr int kMeterFrames = 24000 / 30;
// Two ticks, 1600 frames, so at an even tick rate each analysis shares half its samples with the
// one before.
constexpr int kViewFrames = 2 * 24000 / 30;

using Direction = juce::FlexBox::Direction;
using Align = juce::FlexBox::AlignItems;

// Editors of every plug-in instance in this process share one tooltip window.
std::atomic<int> openEditors{0};
std::unique_ptr<juce::TooltipWindow> sharedTooltips;
} // namespace

DorvikanAudioProcessorEditor::DorvikanAudioProcessorEditor(DorvikanAudioProcessor& processor,
                                                           juce::AudioProcessorValueTreeState& parameters)
    : juce::AudioProcessorEditor(processor),
      owner(processor),
      mainColumn(int(Direction::column), false, int(Align::center)),
      gainAndView(int(Direction::row), false, int(Align::center)),
      gainGroup(int(Direction::row), true, int(Align::center)),
      fader(&processor.scale, true),
      meters(6.0f, -60.0f, -30.0f, 0.2f),
      viewGroup(int(Direction::column), true, int(Align::center)),
      view(kTicksPerSecond, kDisplayRate, dorvik::LookAndFeel::getInstance().viewSize),
      backLabel("Back")
{
    dorvik::installInterfaceFont();
    gainGroup.setText("Gain [Pa/FS]");
    gainGroup.fitsTitle = true; // wider than the fader and a meter or two
    viewGroup.setText("Front");
    gainAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(parameters, "gain", fader);
    meters.setGainSource(&processor.getGainParameter());
    meters.setRate(kTicksPerSecond);
    meters.setSampleRate(int(kDisplayRate));

    // fetch_add returns the count before adding, so 0 marks the first editor, which makes the
    // window. In the destructor fetch_sub returns 1 for the last one, which destroys it.
    if (openEditors.fetch_add(1) == 0)
    {
        sharedTooltips = std::make_unique<juce::TooltipWindow>(nullptr, 700);
        sharedTooltips->setLookAndFeel(&dorvik::LookAndFeel::getInstance());
    }
    // The editor acts as its own size constrainer; the destructor takes the pointer back.
    setConstrainer(this);

    makeConfig();
    addAndMakeVisible(mainColumn);
    mainColumn.addAndMakeVisible(gainAndView);
    gainAndView.addAndMakeVisible(gainGroup);
    gainAndView.addAndMakeVisible(viewGroup);
    gainGroup.addAndMakeVisible(fader);
    gainGroup.addAndMakeVisible(meters);
    viewGroup.addAndMakeVisible(view);
    viewGroup.addAndMakeVisible(backLabel);

    flexBox.flexDirection = Direction::row;
    flexBox.flexWrap = juce::FlexBox::Wrap::wrap;
    flexBox.alignContent = juce::FlexBox::AlignContent::center;
    flexBox.alignItems = Align::flexStart;
    flexBox.justifyContent = juce::FlexBox::JustifyContent::center;

    setResizable(false, false);
    fitToContent();
    addViewOutput();
    config->setFrameRate(kTicksPerSecond);
    startTimerHz(kTicksPerSecond);
}

DorvikanAudioProcessorEditor::~DorvikanAudioProcessorEditor()
{
    // Stopped first, so no tick runs while the view output and the window are being taken down.
    stopTimer();
    removeViewOutput();
    if (openEditors.fetch_sub(1) == 1)
        sharedTooltips.reset();
    setConstrainer(nullptr);
}

juce::TooltipWindow* DorvikanAudioProcessorEditor::getSharedTooltipWindow()
{
    return sharedTooltips.get();
}

// Output 1 follows output 0's orientation by name (its first where it lacks that name), as
// the beamformer choice keeps an orientation.
void DorvikanAudioProcessorEditor::addViewOutput()
{
    owner.editState([](dorvik::InputState& s) {
        auto out0 = s.getOutput(0);
        auto out1 = s.addOutput(1);
        out1->LF = 0.0f;
        out1->bufferSize = 9600;
        try
        {
            // Copied before setBeamformer, so the change of beamformer starts from output 0's
            // orientation.
            if (out0 != nullptr)
            {
                out1->beamformer = out0->beamformer;
                out1->orientation = out0->orientation;
            }
            out1->setBeamformer("Ambisonics 1st order");
        }
        catch (...)
        {
            // If setting up the beamformer throws, no half-configured output stays behind. The
            // timer then finds no output 1 and leaves the view alone.
            s.removeOutput(1);
        }
    });
}

void DorvikanAudioProcessorEditor::removeViewOutput()
{
    owner.editState([](dorvik::InputState& s) { s.removeOutput(1); });
}

void DorvikanAudioProcessorEditor::paint(juce::Graphics& g)
{
    g.fillAll(dorvik::LookAndFeel::getInstance().backgroundColour);
}

void DorvikanAudioProcessorEditor::resized()
{
    relayout();
}

void DorvikanAudioProcessorEditor::setScaleFactor(float) {}

void DorvikanAudioProcessorEditor::fitToContent()
{
    const auto natural = getNaturalSize();
    setSize(natural.getWidth(), natural.getHeight());
    // setSize calls resized() only when the size changes, so the layout is redone here for new
    // content of the same size.
    relayout();
}

void DorvikanAudioProcessorEditor::makeConfig()
{
    // The old panel leaves the window first, as the new one is fully built before the assignment
    // destroys it.
    if (config != nullptr)
        removeChildComponent(config.get());
    config = std::make_unique<Config>(owner.state, owner.input, DorvikanAudioProcessor::configPanelMode,
                                      owner.getMainBusNumOutputChannels());
    // Index 0 keeps the panel first among the children, also when it is rebuilt after mainColumn
    // was added.
    addAndMakeVisible(*config, 0);
}

void DorvikanAudioProcessorEditor::refreshConfig()
{
    config->refreshMicrophones();
}

void DorvikanAudioProcessorEditor::rebuildConfig()
{
    makeConfig();
    // A new panel does not know the tick rate; the constructor sets it for the first one.
    config->setFrameRate(kTicksPerSecond);
    fitToContent();
}

void DorvikanAudioProcessorEditor::timerCallback()
{
    // Taken once per tick, so the meters and the view read from the same input. Without one, just
    // the panel is animated.
    auto in = dorvik::loadInput(owner.input);
    if (in == nullptr)
    {
        config->animate();
        return;
    }
    if (auto out0 = in->getOutput(0))
    {
        const int channels = out0->numChannels();
        // The channel count can change between ticks, so the meters and the block follow it each
        // time: 2 channels need 800 * 2 = 1600 floats.
        meters.setNumChannels(channels);
        meterBlock.assign(size_t(kMeterFrames) * size_t(channels), 0.0f);
        out0->renderRecent(kDisplayRate, kMeterFrames, meterBlock.data());
        meters.process(meterBlock.data(), kMeterFrames);
    }
    if (auto out1 = in->getOutput(1))
    {
        // The view output is beamed here, off the audio thread; the input stage keeps the
        // frames this reads from being rewritten meanwhile.
        out1->process(dorvik::processPool);
        viewBlock.assign(size_t(kViewFrames) * size_t(out1->numChannels()), 0.0f);
        out1->renderRecent(kDisplayRate, kViewFrames, viewBlock.data());
        // First-order ambisonics has (1 + 1) squared = 4 channels; with any other count the view
        // is not updated.
        if (out1->numChannels() == 4)
            view.analyse(viewBlock.data());
    }
    config->animate();
}
