// The plug-in's editor: its view output, shared tooltip window, size and painting, and the
// meters following output 0 (headless painting; run under Xvfb with the gui tests).
#include "PluginRig.h"

#include "engine/Inputs.h"
#include "plugin/PluginEditor.h"

using namespace plugintest;

namespace
{
const auto* const environment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

std::string stateOf(DorvikanAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block.toString().toStdString();
}

std::unique_ptr<DorvikanAudioProcessorEditor> openEditor(DorvikanAudioProcessor& p)
{
    return std::unique_ptr<DorvikanAudioProcessorEditor>(
        static_cast<DorvikanAudioProcessorEditor*>(p.createEditorIfNeeded()));
}

void closeEditor(DorvikanAudioProcessor& p, std::unique_ptr<DorvikanAudioProcessorEditor>& e)
{
    p.editorBeingDeleted(e.get());
    e.reset();
}
} // namespace

TEST(PluginEditor, ViewOutputExistsOnlyWhileOpenWithOutput0sOrientation)
{
    DorvikanAudioProcessor p;
    p.editState([](dorvik::InputState& s) {
        auto o = s.getOutput(0);
        o->setBeamformer("Cardioid");
        o->setOrientation("side-address");
    });
    const std::string closed = stateOf(p);
    auto e = openEditor(p);
    auto o1 = p.state.getOutput(1);
    ASSERT_NE(o1, nullptr);
    EXPECT_EQ(o1->beamformerName(), "Ambisonics 1st order");
    EXPECT_EQ(o1->orientationName(), "side-address");
    EXPECT_EQ(o1->LF, 0.0f);
    EXPECT_EQ(o1->bufferSize, 9600);
    EXPECT_EQ(stateOf(p), closed);
    closeEditor(p, e);
    EXPECT_EQ(p.state.getOutput(1), nullptr);
    EXPECT_EQ(stateOf(p), closed);
}

TEST(PluginEditor, InstancesShareOneTooltipWindow)
{
    DorvikanAudioProcessor a, b;
    auto ea = openEditor(a);
    auto* shared = DorvikanAudioProcessorEditor::getSharedTooltipWindow();
    ASSERT_NE(shared, nullptr);
    auto eb = openEditor(b);
    EXPECT_EQ(DorvikanAudioProcessorEditor::getSharedTooltipWindow(), shared);
    closeEditor(a, ea);
    EXPECT_EQ(DorvikanAudioProcessorEditor::getSharedTooltipWindow(), shared);
    closeEditor(b, eb);
    EXPECT_EQ(DorvikanAudioProcessorEditor::getSharedTooltipWindow(), nullptr);
}

TEST(PluginEditor, NaturalSizeScaleFactorAndBackground)
{
    DorvikanAudioProcessor p;
    auto e = openEditor(p);
    const auto size = e->getBounds();
    EXPECT_GT(size.getWidth(), 300);
    EXPECT_GT(size.getHeight(), 300);
    e->setScaleFactor(2.0f);
    EXPECT_EQ(e->getBounds(), size);
    auto image = e->createComponentSnapshot(e->getLocalBounds(), true, 1.0f);
    juce::File png = juce::File::getCurrentWorkingDirectory().getChildFile("plugin-editor.png");
    png.deleteFile();
    juce::FileOutputStream out(png);
    juce::PNGImageFormat().writeImageToStream(image, out);
    // The editor itself fills everything with the background; the children sit on it.
    juce::Image alone(juce::Image::ARGB, e->getWidth(), e->getHeight(), true);
    {
        juce::Graphics g(alone);
        e->paint(g);
    }
    for (auto pt : {juce::Point<int>{0, 0},
                    {alone.getWidth() - 1, alone.getHeight() - 1},
                    {alone.getWidth() / 2, alone.getHeight() / 2}})
        EXPECT_EQ(alone.getPixelAt(pt.x, pt.y).getARGB(), 0xff222222u) << pt.toString();
    closeEditor(p, e);
}

TEST(PluginEditor, MetersFollowOutput0AndTheGain)
{
    FakeMic::instance().setScene({});
    DorvikanAudioProcessor p;
    p.setRateAndBufferSizeDetails(48000.0, 512);
    p.prepareToPlay(48000.0, 512);
    p.editState([](dorvik::InputState& s) { s.getOutput(0)->setBeamformer("X/Y Stereo"); });
    auto e = openEditor(p);
    Host host(p);
    auto tick = [&] {
        host.run(4, 512);
        pump(40);
    };
    for (int i = 0; i < 70; ++i)
        tick();
    EXPECT_EQ(e->getMeters().getNumChannels(), 2);
    EXPECT_GT(e->getMeters().getMeter(0).getSmoothed(), 0.0f);
    p.editState([](dorvik::InputState& s) { s.getOutput(0)->setBeamformer("Surround 5.1"); });
    tick();
    EXPECT_EQ(e->getMeters().getNumChannels(), 6);
    closeEditor(p, e);
}

TEST(PluginEditor, WithoutAnEngineInputTheEditorIdles)
{
    DorvikanAudioProcessor p; // never prepared: no input
    auto e = openEditor(p);
    pump(200);
    EXPECT_EQ(dorvik::loadInput(p.input), nullptr);
    EXPECT_EQ(e->getMeters().getNumChannels(), 0);
    // The fader still moves the parameter.
    e->getFader().setValue(0.5, juce::sendNotificationSync);
    EXPECT_NEAR(p.getGain(), 0.5f, 1e-3f);
    closeEditor(p, e);
}
