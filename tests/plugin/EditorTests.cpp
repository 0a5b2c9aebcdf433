// The plug-in's editor: its view output, shared tooltip window, size and painting, and the
// meters following output 0 (headless painting; run under Xvfb with the gui tests).
#include "PluginRig.h"

#include "engine/Inputs.h"
#include "engine/Output.h"
#include "plugin/PluginEditor.h"
#include "tests/support/ViewSpot.h"
#include "ui/Fonts.h"
#include "ui/LogoComponent.h"
#include "ui/LookAndFeel.h"

#include <algorithm>

using namespace plugintest;

namespace
{
// The pointer exists so that the registration runs during static initialisation, ahead of the
// tests; googletest takes ownership of the environment and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

std::string stateOf(DorvikanAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block.toString().toStdString();
}

// createEditorIfNeeded hands back the editor that is already active if there is one, so a second
// call without closeEditor in between would give two unique_ptrs the same object. The caller owns
// the result and must close it before the processor goes.
std::unique_ptr<DorvikanAudioProcessorEditor> openEditor(DorvikanAudioProcessor& p)
{
    return std::unique_ptr<DorvikanAudioProcessorEditor>(
        static_cast<DorvikanAudioProcessorEditor*>(p.createEditorIfNeeded()));
}

void closeEditor(DorvikanAudioProcessor& p, std::unique_ptr<DorvikanAudioProcessorEditor>& e)
{
    // This has to come before the reset: JUCE's editor destructor asserts that the processor no
    // longer counts the editor as its active one.
    p.editorBeingDeleted(e.get());
    e.reset();
}

// A processor at 48000 Hz / 512 frames on a stereo bus.
std::unique_ptr<DorvikanAudioProcessor> preparedProcessor()
{
    auto p = std::make_unique<DorvikanAudioProcessor>();
    // prepareToPlay gets the rate and length as arguments; the base class's own record of them is
    // set here, as a host's wrapper would.
    p->setRateAndBufferSizeDetails(48000.0, 512);
    p->prepareToPlay(48000.0, 512);
    return p;
}

// Host blocks with the editor's timer running between them (about one tick per 4 blocks).
void play(Host& host, int ticks)
{
    // One tick is 4 x 512 = 2048 host frames, 42.7 ms at 48000 Hz, then 40 ms of dispatched
    // messages, so audio time and timer time advance at nearly the same pace. 70 ticks give about
    // 3 s of sound.
    for (int i = 0; i < ticks; ++i)
    {
        host.run(4, 512);
        pump(40);
    }
}

// The direction of output 1's newest 100 ms (AmbiX: W, Y, Z, X) from its intensity.
arr::Vec3 viewOutputDirection(DorvikanAudioProcessor& p, double frequency)
{
    auto in = dorvik::loadInput(p.input);
    auto out1 = in != nullptr ? in->getOutput(1) : nullptr;
    // A missing input, a missing output 1 or another channel count gives the zero vector, which
    // degreesBetween turns into 180 degrees.
    if (out1 == nullptr || out1->numChannels() != 4)
        return {0, 0, 0};
    // 2400 frames at 24000 Hz are the 100 ms; a 1000 Hz tone fits in with 100 whole periods.
    constexpr int kFrames = 2400;
    std::vector<float> block(size_t(kFrames) * 4);
    out1->renderRecent(24000.0f, kFrames, block.data());
    std::complex<double> c[4];
    for (int ch = 0; ch < 4; ++ch)
    {
        std::vector<float> x(kFrames);
        for (int k = 0; k < kFrames; ++k)
            x[size_t(k)] = block[size_t(k) * 4 + size_t(ch)];
        c[ch] = tone(x, frequency, 24000.0);
    }
    // For a plane wave the directional channels are in phase or in antiphase with W, so the real
    // part of each product with W's conjugate is the signed component along that axis, and the
    // tone's own phase cancels. The result is ordered x, y, z, hence channels 3, 1, 2. Silence
    // makes it 0 / 0, NaN.
    const double w2 = std::norm(c[0]);
    return {std::real(c[3] * std::conj(c[0])) / w2, std::real(c[1] * std::conj(c[0])) / w2,
            std::real(c[2] * std::conj(c[0])) / w2};
}

double degreesBetween(const arr::Vec3& a, const arr::Vec3& b)
{
    const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    // The negated comparison sends NaN lengths here as well as zero ones; a direction that could
    // not be measured counts as the largest error.
    if (!(na > 0.0) || !(nb > 0.0))
        return 180.0;
    // Rounding can push the cosine of two nearly equal directions just past 1, where acos returns
    // NaN.
    return std::acos(std::clamp((a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (na * nb), -1.0, 1.0)) * 180.0 / M_PI;
}

std::vector<std::string> buttonNames(ButtonRow& row)
{
    std::vector<std::string> names;
    for (auto* b : row.buttons)
        names.push_back(b->getButtonText().toStdString());
    return names;
}
} // namespace

TEST(PluginEditor, ViewOutputExistsOnlyWhileOpenWithOutput0sOrientation)
{
    DorvikanAudioProcessor p;
    // Both settings differ from a fresh processor's, so the checks below can tell a copied
    // orientation from a default one and show that the beamformer is not copied.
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
    // 9600 frames are 100 ms at the microphone's 96000 Hz, the span viewOutputDirection reads.
    EXPECT_EQ(o1->bufferSize, 9600);
    // Output 1 must stay out of the saved text: opening an editor may not alter what the host
    // stores.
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
    // The editor that opened first closes first, so the window cannot belong to it; it has to last
    // until the second one is gone too.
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
    // FileOutputStream appends to an existing file, so a picture from an earlier run has to go
    // first.
    png.deleteFile();
    juce::FileOutputStream out(png);
    juce::PNGImageFormat().writeImageToStream(image, out);
    // The gain panel's title fits, also with no meters beside the fader.
    auto* gainGroup = dynamic_cast<FlexGroup*>(e->getFader().getParentComponent());
    ASSERT_NE(gainGroup, nullptr);
    EXPECT_EQ(gainGroup->getText(), "Gain [Pa/FS]");
    EXPECT_EQ(e->getMeters().getNumChannels(), 0);
    const auto& lf = dorvik::LookAndFeel::getInstance();
    EXPECT_GE(float(gainGroup->getWidth()),
              dorvik::makeFont(float(lf.fontHeight)).getStringWidthFloat(gainGroup->getText()) + float(lf.frameInset));
    // The editor itself fills everything with the background; the children sit on it.
    juce::Image alone(juce::Image::ARGB, e->getWidth(), e->getHeight(), true);
    {
        juce::Graphics g(alone);
        // Calling paint directly leaves the children out, unlike the snapshot above. The image
        // starts transparent, so a pixel the editor skipped would read 0 instead of the opaque
        // grey expected at two corners and the centre.
        e->paint(g);
    }
    for (auto pt : {juce::Point<int>{0, 0},
                    {alone.getWidth() - 1, alone.getHeight() - 1},
                    {alone.getWidth() / 2, alone.getHeight() / 2}})
        EXPECT_EQ(alone.getPixelAt(pt.x, pt.y).getARGB(), 0xff222222u) << pt.toString();
    closeEditor(p, e);
}

// The panel's logo shows the plug-in's version, not the application's.
TEST(PluginEditor, LogoShowsThePluginsVersion)
{
    // The text is static, so it is first set to another value; the check then needs it to be
    // replaced while the processor and editor are made, whatever an earlier test left there.
    LogoComponent::setVersionText("0.9.1");
    DorvikanAudioProcessor p;
    auto e = openEditor(p);
    EXPECT_EQ(LogoComponent::getVersionText(), "0.9");
    closeEditor(p, e);
}

TEST(PluginEditor, MetersFollowOutput0AndTheGain)
{
    // The microphone is shared by the program's tests; without this reset the scene of the
    // previous one would still play.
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
    // Six channels on a stereo bus: the meters count the beamformer's channels, not the bus's, and
    // one tick has to be enough for them to follow.
    p.editState([](dorvik::InputState& s) { s.getOutput(0)->setBeamformer("Surround 5.1"); });
    tick();
    EXPECT_EQ(e->getMeters().getNumChannels(), 6);
    closeEditor(p, e);
}

TEST(PluginEditor, MetersReadTheModelsLevel)
{
    FakeMic::instance().setScene({}); // 0.5 Pa from the front
    auto p = preparedProcessor();
    p->editState([](dorvik::InputState& s) { s.getOutput(0)->setBeamformer("Omnidirectional"); });
    auto e = openEditor(*p);
    Host host(*p);
    play(host, 70);
    ASSERT_EQ(e->getMeters().getNumChannels(), 1);
    // One dB either side of 0.5 Pa is a reading of about 0.446 to 0.561.
    EXPECT_NEAR(db(e->getMeters().getMeter(0).getSmoothed() / 0.5), 0.0, 1.0) << "the peak of a 0.5 Pa tone, in Pa";
    closeEditor(*p, e);
}

// The view's picture: the brightest 7 x 7 spot (a loud tone saturates its spot) lies within 3
// whole pixels of where the source's direction projects (front up, left left).
TEST(PluginEditor, ViewPeaksAtTheSourcesDirection)
{
    Scene scene;
    // Off both axes, so a picture mirrored along either one would put the spot on the other side
    // of the centre.
    scene.azimuth = 45.0;
    scene.elevation = 30.0;
    scene.pascal = 0.2;
    FakeMic::instance().setScene(scene);
    auto p = preparedProcessor();
    auto e = openEditor(*p);
    Host host(*p);
    play(host, 70);
    const auto& image = e->getView().getPicture().render();
    ASSERT_EQ(image.getWidth(), 256);
    {
        juce::File png = juce::File::getCurrentWorkingDirectory().getChildFile("plugin-editor-view.png");
        png.deleteFile();
        juce::FileOutputStream out(png);
        juce::PNGImageFormat().writeImageToStream(image, out);
    }
    const auto spot = viewtest::brightestSpot(image);
    // The 49 pixels must average more than 200. Even a dark picture has a brightest spot, so the
    // position means something only after this check.
    ASSERT_GT(spot.sum, 49 * 200) << "a lit spot";
    const auto at = viewtest::pixelOf(arr::directionFromAngles(scene.azimuth, scene.elevation));
    EXPECT_LE(std::abs(spot.row - int(std::lround(at.row))), 3);
    EXPECT_LE(std::abs(spot.column - int(std::lround(at.column))), 3);
    closeEditor(*p, e);
}

// Output 1 takes output 0's orientation, also from a host state restored while the editor is
// open; the mount must match it (the mismatched row shows the check can fail).
TEST(PluginEditor, ViewOutputFollowsTheMountsOrientation)
{
    const struct
    {
        arr::Orientation mount;
        const char* orientation;
        bool matches;
    } table[] = {{arr::Orientation::vertical, "vertical", true},
                 {arr::Orientation::sideAddress, "side-address", true},
                 {arr::Orientation::sideAddress, "vertical", false}};
    for (const auto& row : table)
    {
        SCOPED_TRACE(std::string(row.orientation) + (row.matches ? "" : " on a side-address mount"));
        Scene scene;
        scene.azimuth = 30.0;
        scene.elevation = 20.0;
        scene.orientation = row.mount;
        FakeMic::instance().setScene(scene);
        auto p = preparedProcessor();
        auto e = openEditor(*p);
        const std::string state = std::string(R"({"LF":80,"beamformer":"Cardioid","level":1,"orientation":")") +
                                  row.orientation + R"(","presence_f":4000,"serialNumber":""})";
        // This arrives after the editor made output 1. It turns output 0 into a Cardioid, while
        // output 1 must keep the four channels viewOutputDirection needs.
        p->setStateInformation(state.data(), int(state.size()));
        // No messages are pumped in between: the orientation must be in place when
        // setStateInformation returns.
        ASSERT_EQ(p->state.getOutput(1)->orientationName(), row.orientation);
        Host host(*p);
        play(host, 30);
        const double error = degreesBetween(viewOutputDirection(*p, scene.frequency),
                                            arr::directionFromAngles(scene.azimuth, scene.elevation));
        if (row.matches)
            EXPECT_LE(error, 3.0);
        else
            EXPECT_GT(error, 20.0);
        closeEditor(*p, e);
    }
}

TEST(PluginEditor, MadeBeforeTheFirstMessageItListsTheMicrophoneOnce)
{
    auto p = std::make_unique<DorvikanAudioProcessor>();
    auto e = openEditor(*p); // the processor's posted job has not run yet
    pump(20);
    // The job has now run with the editor already open; comparing the whole list would catch a
    // second "A1" added by it.
    EXPECT_EQ(buttonNames(e->getConfig().getMicrophoneRow()), std::vector<std::string>{"A1"});
    closeEditor(*p, e);
}

TEST(PluginEditor, WithoutAnEngineInputTheEditorIdles)
{
    DorvikanAudioProcessor p; // never prepared: no input
    auto e = openEditor(p);
    // 200 ms of messages let the editor's timer fire with no input to read from.
    pump(200);
    EXPECT_EQ(dorvik::loadInput(p.input), nullptr);
    EXPECT_EQ(e->getMeters().getNumChannels(), 0);
    // The fader still moves the parameter.
    e->getFader().setValue(0.5, juce::sendNotificationSync);
    // The synchronous notification ran the fader's listeners before setValue returned, so nothing
    // has to be pumped. The fader's value is the linear gain, not a position from 0 to 1.
    EXPECT_NEAR(p.getGain(), 0.5f, 1e-3f);
    closeEditor(p, e);
}
