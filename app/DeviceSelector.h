#pragma once

// The output-device chooser of the settings window: a device-type box above a panel of the
// type's devices, rates and buffer sizes, all working directly on the device manager. It
// follows the layout and behaviour of JUCE's selector, without its "none" device entry and
// output channel list. Message thread only.

#include <juce_audio_utils/juce_audio_utils.h>

#include <functional>
#include <memory>

namespace dorvik
{

class AudioDeviceSelectorComponent;

// The input level of the manager's open device beside the input box, read 20 times a second
// while it shows and drawn with the look's level meter (skewed by a cube root, so that quiet
// inputs show).
class InputLevelMeter : public juce::Component, private juce::Timer
{
public:
    explicit InputLevelMeter(juce::AudioDeviceManager& manager);
    ~InputLevelMeter() override;

    void paint(juce::Graphics& g) override;
    float getLevel() const { return level; }

private:
    void timerCallback() override;

    juce::AudioDeviceManager::LevelMeter::Ptr levelGetter;
    float level = 0.0f;
};

struct AudioDeviceSetupDetails
{
    juce::AudioDeviceManager* manager = nullptr;
    int minNumInputChannels = 0, maxNumInputChannels = 0;
    int minNumOutputChannels = 0, maxNumOutputChannels = 0;
    bool useStereoPairs = false;
    // What the Test button does; empty: the manager's own test sound.
    std::function<void()> playTestSound;
};

class AudioDeviceSettingsPanel : public juce::Component, private juce::ChangeListener
{
public:
    class ChannelSelectorListBox;

    AudioDeviceSettingsPanel(juce::AudioIODeviceType& type, const AudioDeviceSetupDetails& setupDetails,
                             bool hideAdvancedOptionsWithButton);
    ~AudioDeviceSettingsPanel() override;

    void resized() override;

    // The full update: every box, the buttons, the channel list and the panel's height.
    void updateAllControls();
    void updateOutputsComboBox();
    void updateInputsComboBox();
    void updateSampleRateComboBox(juce::AudioIODevice* device);
    void updateBufferSizeComboBox(juce::AudioIODevice* device);
    void updateControlPanelButton();
    void updateResetButton();

    juce::ComboBox* getOutputBox() const { return outputDeviceDropDown.get(); }
    juce::ComboBox* getSampleRateBox() const { return sampleRateDropDown.get(); }
    juce::ComboBox* getBufferSizeBox() const { return bufferSizeDropDown.get(); }
    juce::TextButton* getTestButton() const { return testButton.get(); }
    juce::ComboBox* getInputBox() const { return inputDeviceDropDown.get(); }
    InputLevelMeter* getInputLevelMeter() const { return inputLevelMeter.get(); }
    juce::TextButton* getControlPanelButton() const { return showUIButton.get(); }
    juce::TextButton* getResetButton() const { return resetDeviceButton.get(); }

private:
    void changeListenerCallback(juce::ChangeBroadcaster*) override;
    void updateConfig(bool updateOutputDevice, bool updateInputDevice, bool updateSampleRate, bool updateBufferSize);
    void fillDeviceBox(juce::ComboBox& box, bool inputs);
    void showCorrectDeviceName(juce::ComboBox* box, bool isInput);
    void showDeviceControlPanel();
    void resetDevice();
    void showError(const juce::String& error);

    juce::AudioIODeviceType& type;
    const AudioDeviceSetupDetails setup;
    const bool hideAdvancedOptionsWithButton;
    bool showAdvancedSettings = true;

    std::unique_ptr<juce::ComboBox> outputDeviceDropDown, inputDeviceDropDown, sampleRateDropDown, bufferSizeDropDown;
    std::unique_ptr<juce::Label> outputDeviceLabel, inputDeviceLabel, sampleRateLabel, bufferSizeLabel, inputChanLabel;
    std::unique_ptr<juce::TextButton> testButton, showUIButton, resetDeviceButton, showAdvancedSettingsButton;
    std::unique_ptr<InputLevelMeter> inputLevelMeter;
    std::unique_ptr<ChannelSelectorListBox> inputChanList;
};

class AudioDeviceSelectorComponent : public juce::Component, private juce::ChangeListener
{
public:
    AudioDeviceSelectorComponent(juce::AudioDeviceManager& deviceManager, int minAudioInputChannels,
                                 int maxAudioInputChannels, int minAudioOutputChannels, int maxAudioOutputChannels,
                                 bool showMidiInputOptions, bool showMidiOutputSelector, bool showChannelsAsStereoPairs,
                                 bool hideAdvancedOptionsWithButton);
    ~AudioDeviceSelectorComponent() override;

    void resized() override;
    int getItemHeight() const noexcept { return itemHeight; }

    // The full update: type box, panel (rebuilt for a new type), layout.
    void updateAllControls();

    juce::ComboBox* getDeviceTypeBox() const { return deviceTypeDropDown.get(); }
    AudioDeviceSettingsPanel* getPanel() const { return audioDeviceSettingsComp.get(); }

    juce::AudioDeviceManager& deviceManager;
    // What the panel's Test button does (read at each click); empty: the manager's test sound.
    std::function<void()> playTestSound;

private:
    void changeListenerCallback(juce::ChangeBroadcaster*) override;
    void updateDeviceType();

    std::unique_ptr<juce::ComboBox> deviceTypeDropDown;
    std::unique_ptr<juce::Label> deviceTypeDropDownLabel;
    std::unique_ptr<AudioDeviceSettingsPanel> audioDeviceSettingsComp;
    juce::String audioDeviceSettingsCompType;
    const int itemHeight = 24;
    const int minOutputChannels, maxOutputChannels, minInputChannels, maxInputChannels;
    const bool showChannelsAsStereoPairs;
    const bool hideAdvancedOptionsWithButton;
};

} // namespace dorvik
