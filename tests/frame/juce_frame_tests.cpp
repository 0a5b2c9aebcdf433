#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

// The JUCE library links and its device types exist without a sound card or X server.
TEST(JuceFrame, InitialisesAndListsDeviceTypes)
{
    juce::ScopedJuceInitialiser_GUI init;
    juce::AudioDeviceManager manager;
    juce::OwnedArray<juce::AudioIODeviceType> types;
    manager.createAudioDeviceTypes(types);
    juce::StringArray names;
    for (auto* t : types)
        names.add(t->getTypeName());
    EXPECT_TRUE(names.contains("ALSA"));
    EXPECT_TRUE(names.contains("JACK"));

    juce::Image image(juce::Image::ARGB, 16, 16, true);
    juce::Graphics g(image);
    g.fillAll(juce::Colours::black);
    EXPECT_EQ(image.getPixelAt(3, 3).getARGB(), juce::Colours::black.getARGB());
}
