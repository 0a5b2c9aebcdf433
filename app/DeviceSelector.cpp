/*
 * Lets the user choose the audio device type, device, sample rate, buffer size and input channels
 * of a juce::AudioDeviceManager. The selector owns one settings panel for the manager's current
 * type and replaces it when the type changes. Both listen to the manager, and its change messages
 * end in updateAllControls, which refills the controls without notification so that a refresh does
 * not count as a choice. In the other direction a box calls updateConfig, which hands the manager
 * a modified copy of its setup. Layout goes from the inside out: the panel sets its height from
 * its rows, then the selector sets its own from the panel.
 */
#include "app/DeviceSelector.h"

#include <cmath>

namespace dorvik
{

// The level is polled, not pushed: timerCallback reads the getter 20 times a second and repaints
// only when the value has moved far enough.
InputLevelMeter::InputLevelMeter(juce::AudioDeviceManager& manager) : levelGetter(manager.getInputLevelGetter())
{
    startTimerHz(20);
}

InputLevelMeter::~InputLevelMeter()
{
    stopTimer();
}

void InputLevelMeter::paint(juce::Graphics& g)
{
    // The cube root lifts quiet signals into view: a level of 0.001 is drawn as 0.1 and 0.125 as
    // 0.5.
    getLookAndFeel().drawLevelMeter(g, getWidth(), getHeight(), level > 0.0f ? std::cbrt(level) : 0.0f);
}

void InputLevelMeter::timerCallback()
{
    // Hidden, it shows nothing: the level starts from silence when it shows again.
    const float now = isShowing() && levelGetter != nullptr ? float(levelGetter->getCurrentLevel()) : 0.0f;
    // Small changes are dropped to save repaints, but a fall to exactly 0 is let through. Without
    // that second test a last level of 0.004 would stay on screen as about 0.16 of the bar.
    if (std::abs(now - level) > 0.005f || (now == 0.0f && level != 0.0f))
    {
        level = now;
        repaint();
    }
}

// The input channels of the open device as ticked rows (shown only when inputs are allowed).
class AudioDeviceSettingsPanel::ChannelSelectorListBox : public juce::ListBox, private juce::ListBoxModel
{
public:
    ChannelSelectorListBox(const AudioDeviceSetupDetails& details, juce::String noItems)
        : juce::ListBox({}, nullptr),
          setup(details),
          noItemsMessage(std::move(noItems))
    {
        setModel(this);
        setOutlineThickness(1);
    }

    // Without a device the list ends up empty. updateContent asks for the row count again, and the
    // repaint redraws the ticks even when the count is unchanged.
    void refresh()
    {
        items.clear();
        if (auto* device = setup.manager->getCurrentAudioDevice())
            items = device->getInputChannelNames();
        updateContent();
        repaint();
    }

    int getBestHeight(int maxHeight)
    {
        // At least 2 rows and at most as many as fit into maxHeight. With rows of 22 and a
        // maxHeight of 100, ten channels get 4 rows and a height of 90 with the outline; no
        // channels get 46.
        return getRowHeight() * juce::jlimit(2, juce::jmax(2, maxHeight / getRowHeight()), getNumRows()) +
               getOutlineThickness() * 2;
    }

    int getNumRows() override { return items.size(); }

    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool) override
    {
        if (!juce::isPositiveAndBelow(row, items.size()))
            return;
        // The tick is read from the device at paint time, so it shows the channels that are really
        // active, not the ones last asked for.
        auto* device = setup.manager->getCurrentAudioDevice();
        const bool enabled = device != nullptr && device->getActiveInputChannels()[row];
        // The row height also serves as the width of the tick column: at 22 the box is 11 wide and
        // starts at x = 6, and the text starts at 27.
        const int x = height;
        getLookAndFeel().drawTickBox(g, *this, float(x - height * 3 / 4), float(height / 4), float(height / 2),
                                     float(height / 2), enabled, true, true, false);
        g.setColour(findColour(juce::ListBox::textColourId, true));
        g.drawText(items[row], x + 5, 0, width - x - 7, height, juce::Justification::centredLeft, true);
    }

    void listBoxItemClicked(int row, const juce::MouseEvent&) override { flip(row); }
    void listBoxItemDoubleClicked(int row, const juce::MouseEvent&) override { flip(row); }

    void paint(juce::Graphics& g) override
    {
        juce::ListBox::paint(g);
        if (items.isEmpty())
        {
            g.setColour(juce::Colours::grey);
            g.setFont(0.5f * float(getRowHeight()));
            g.drawText(noItemsMessage, 0, 0, getWidth(), getHeight() / 2, juce::Justification::centred, true);
        }
    }

private:
    void flip(int row)
    {
        auto config = setup.manager->getAudioDeviceSetup();
        // With the default flag left on, the manager would ignore the bits set below. With
        // channels 0 and 1 active, a click on row 1 leaves only 0. The ticks follow later, when
        // the manager's change message brings updateAllControls to refresh().
        config.useDefaultInputChannels = false;
        config.inputChannels.setBit(row, !config.inputChannels[row]);
        setup.manager->setAudioDeviceSetup(config, true);
    }

    const AudioDeviceSetupDetails setup;
    const juce::String noItemsMessage;
    juce::StringArray items;
};

namespace
{

void attachLabel(std::unique_ptr<juce::Label>& label, const juce::String& text, juce::Component& target)
{
    if (label == nullptr)
        label = std::make_unique<juce::Label>(juce::String(), text);
    label->setText(text, juce::dontSendNotification);
    // Attached on the left, the label follows its target, which is why resized() gives these
    // labels no bounds.
    label->attachToComponent(&target, true);
}

} // namespace

// ---------------------------------------------------------------------------------------------

AudioDeviceSettingsPanel::AudioDeviceSettingsPanel(juce::AudioIODeviceType& t, const AudioDeviceSetupDetails& details,
                                                   bool hideAdvanced)
    : type(t),
      setup(details),
      hideAdvancedOptionsWithButton(hideAdvanced),
      showAdvancedSettings(!hideAdvanced)
{
    // Works one way only: a click creates and shows the advanced controls and hides the button,
    // and no control hides them again.
    if (hideAdvancedOptionsWithButton)
    {
        showAdvancedSettingsButton = std::make_unique<juce::TextButton>("Show advanced settings...");
        addAndMakeVisible(*showAdvancedSettingsButton);
        showAdvancedSettingsButton->onClick = [this] {
            showAdvancedSettings = true;
            showAdvancedSettingsButton->setVisible(false);
            updateAllControls();
        };
    }
    // The type must be scanned before its device names are read. The controls are not filled here:
    // the owner first adds the panel to itself and then calls updateAllControls, because the
    // layout depends on finding the selector among the parents.
    type.scanForDevices();
    setup.manager->addChangeListener(this);
}

AudioDeviceSettingsPanel::~AudioDeviceSettingsPanel()
{
    // The manager outlives the panel, which is replaced on a change of type, so it must not keep a
    // pointer to it.
    setup.manager->removeChangeListener(this);
}

void AudioDeviceSettingsPanel::resized()
{
    // Laid out only inside a selector, whose item height it takes.
    auto* selector = findParentComponentOfClass<AudioDeviceSelectorComponent>();
    if (selector == nullptr)
        return;
    // A column with height to spare, from which each row is cut off the top; what lies above the
    // rest at the end is the height in use. The 35% to its left is room for the labels: at a width
    // of 500 the column starts at 175 and is 300 wide.
    juce::Rectangle<int> r(proportionOfWidth(0.35f), 0, proportionOfWidth(0.6f), 3000);
    const int h = selector->getItemHeight();
    const int space = h / 4;
    const int maxListBoxHeight = 100;

    if (outputDeviceDropDown != nullptr)
    {
        auto row = r.removeFromTop(h);
        if (testButton != nullptr)
        {
            // Measured first, because the box gets only what the button leaves of the row.
            testButton->changeWidthToFitText(h);
            testButton->setBounds(row.removeFromRight(testButton->getWidth()));
            row.removeFromRight(space);
        }
        outputDeviceDropDown->setBounds(row);
        r.removeFromTop(space);
    }
    if (inputDeviceDropDown != nullptr)
    {
        auto row = r.removeFromTop(h);
        if (inputLevelMeter != nullptr)
        {
            // The meter takes the test button's width where there is one, so that the input and
            // output boxes end at the same x.
            inputLevelMeter->setBounds(
                row.removeFromRight(testButton != nullptr ? testButton->getWidth() : row.getWidth() / 6));
            row.removeFromRight(space);
        }
        inputDeviceDropDown->setBounds(row);
        r.removeFromTop(space);
    }
    r.removeFromTop(space * 2);
    if (inputChanList != nullptr)
    {
        // The row height must be set first, as getBestHeight multiplies by it.
        inputChanList->setRowHeight(juce::jmin(22, h));
        inputChanList->setBounds(r.removeFromTop(inputChanList->getBestHeight(maxListBoxHeight)));
        inputChanLabel->setBounds(0, inputChanList->getBounds().getCentreY() - h / 2, inputChanList->getX(), h);
        r.removeFromTop(space);
    }
    r.removeFromTop(space);
    if (sampleRateDropDown != nullptr)
    {
        // Hidden boxes take no space either: visibility and the cut from the column hang on the
        // same flag.
        sampleRateDropDown->setVisible(showAdvancedSettings);
        if (showAdvancedSettings)
        {
            sampleRateDropDown->setBounds(r.removeFromTop(h));
            r.removeFromTop(space);
        }
    }
    if (bufferSizeDropDown != nullptr)
    {
        bufferSizeDropDown->setVisible(showAdvancedSettings);
        if (showAdvancedSettings)
        {
            bufferSizeDropDown->setBounds(r.removeFromTop(h));
            r.removeFromTop(space);
        }
    }
    r.removeFromTop(space);
    if (showUIButton != nullptr || resetDeviceButton != nullptr)
    {
        auto buttons = r.removeFromTop(h);
        for (auto* b : {showUIButton.get(), resetDeviceButton.get()})
            if (b != nullptr)
            {
                b->setVisible(showAdvancedSettings);
                b->changeWidthToFitText(h);
                b->setBounds(buttons.removeFromLeft(b->getWidth()));
                buttons.removeFromLeft(space);
            }
        r.removeFromTop(space);
    }
    // Once clicked, the button is invisible and its row is given up.
    if (showAdvancedSettingsButton != nullptr && showAdvancedSettingsButton->isVisible())
    {
        showAdvancedSettingsButton->changeWidthToFitText(h);
        showAdvancedSettingsButton->setTopLeftPosition(r.getX(), r.getY());
        r.removeFromTop(h + space);
    }
    // Only the height changes here. The change calls resized() again, but the rows depend on the
    // item height and not on the panel's height, so the second pass arrives at the same value and
    // stops.
    setSize(getWidth(), r.getY());
}

void AudioDeviceSettingsPanel::fillDeviceBox(juce::ComboBox& box, bool inputs)
{
    // The type's devices only: no entry for "no device".
    box.clear(juce::dontSendNotification);
    const auto names = type.getDeviceNames(inputs);
    // Ids start at 1 because a ComboBox uses 0 for "nothing selected"; showCorrectDeviceName adds
    // the same 1 to the device's index.
    for (int i = 0; i < names.size(); ++i)
        box.addItem(names[i], i + 1);
}

void AudioDeviceSettingsPanel::showCorrectDeviceName(juce::ComboBox* box, bool isInput)
{
    // Which boxes exist depends on the type and the channel limits, so callers may pass null.
    if (box == nullptr)
        return;
    auto* current = setup.manager->getCurrentAudioDevice();
    // The index is -1 when no device is open or the open one is not of this type; the box is then
    // left without a selection and the test button is disabled.
    const int index = current != nullptr ? type.getIndexOfDevice(current, isInput) : -1;
    if (index >= 0)
        box->setSelectedId(index + 1, juce::dontSendNotification);
    else
        box->setSelectedId(0, juce::dontSendNotification);
    if (testButton != nullptr && !isInput)
        testButton->setEnabled(index >= 0);
}

void AudioDeviceSettingsPanel::updateOutputsComboBox()
{
    // A type whose devices handle both directions needs this box even when no outputs are wanted,
    // since it is the only one that picks the device. It is then labelled "Device:" and a choice
    // updates input and output together.
    if (setup.maxNumOutputChannels > 0 || !type.hasSeparateInputsAndOutputs())
    {
        // The box, its label and its handler are made once; later calls only refill the list.
        if (outputDeviceDropDown == nullptr)
        {
            outputDeviceDropDown = std::make_unique<juce::ComboBox>();
            outputDeviceDropDown->onChange = [this] {
                updateConfig(true, !type.hasSeparateInputsAndOutputs(), false, false);
            };
            addAndMakeVisible(*outputDeviceDropDown);
            attachLabel(outputDeviceLabel,
                        type.hasSeparateInputsAndOutputs() ? "Output:" : "Device:", *outputDeviceDropDown);
            if (setup.maxNumOutputChannels > 0)
            {
                testButton = std::make_unique<juce::TextButton>("Test", "Plays a test tone");
                addAndMakeVisible(*testButton);
                // A playTestSound given by the owner takes the place of the manager's own tone.
                testButton->onClick = [this] {
                    if (setup.playTestSound)
                        setup.playTestSound();
                    else
                        setup.manager->playTestSound();
                };
            }
        }
        fillDeviceBox(*outputDeviceDropDown, false);
    }
    showCorrectDeviceName(outputDeviceDropDown.get(), false);
}

void AudioDeviceSettingsPanel::updateInputsComboBox()
{
    // Types with a single device for both directions get no input box, as the output box already
    // covers the input.
    if (setup.maxNumInputChannels > 0 && type.hasSeparateInputsAndOutputs())
    {
        if (inputDeviceDropDown == nullptr)
        {
            inputDeviceDropDown = std::make_unique<juce::ComboBox>();
            inputDeviceDropDown->onChange = [this] { updateConfig(false, true, false, false); };
            addAndMakeVisible(*inputDeviceDropDown);
            attachLabel(inputDeviceLabel, "Input:", *inputDeviceDropDown);
            inputLevelMeter = std::make_unique<InputLevelMeter>(*setup.manager);
            addAndMakeVisible(*inputLevelMeter);
        }
        fillDeviceBox(*inputDeviceDropDown, true);
    }
    showCorrectDeviceName(inputDeviceDropDown.get(), true);
}

// The device must not be null; updateAllControls calls this only with one open.
void AudioDeviceSettingsPanel::updateSampleRateComboBox(juce::AudioIODevice* device)
{
    if (sampleRateDropDown == nullptr)
    {
        sampleRateDropDown = std::make_unique<juce::ComboBox>();
        addAndMakeVisible(*sampleRateDropDown);
        attachLabel(sampleRateLabel, "Sample rate:", *sampleRateDropDown);
    }
    else
    {
        sampleRateDropDown->clear(juce::dontSendNotification);
        sampleRateDropDown->onChange = nullptr;
    }
    for (const double rate : device->getAvailableSampleRates())
    {
        // The rounded rate is also the item's id, which updateConfig reads back as the new rate:
        // 44100 Hz has id 44100.
        const int r = juce::roundToInt(rate);
        sampleRateDropDown->addItem(juce::String(r) + " Hz", r);
    }
    sampleRateDropDown->setSelectedId(juce::roundToInt(device->getCurrentSampleRate()), juce::dontSendNotification);
    // Set last, so the handler is absent while the list is being rebuilt.
    sampleRateDropDown->onChange = [this] { updateConfig(false, false, true, false); };
}

void AudioDeviceSettingsPanel::updateBufferSizeComboBox(juce::AudioIODevice* device)
{
    if (bufferSizeDropDown == nullptr)
    {
        bufferSizeDropDown = std::make_unique<juce::ComboBox>();
        addAndMakeVisible(*bufferSizeDropDown);
        attachLabel(bufferSizeLabel, "Audio buffer size:", *bufferSizeDropDown);
    }
    else
    {
        bufferSizeDropDown->clear(juce::dontSendNotification);
        bufferSizeDropDown->onChange = nullptr;
    }
    // A device that reports no rate is treated as 44100 Hz to keep the division valid. At 48000 Hz
    // a size of 512 reads "512 samples (10.7 ms)". The size itself is the id.
    const double rate = device->getCurrentSampleRate() > 0 ? device->getCurrentSampleRate() : 44100.0;
    for (const int size : device->getAvailableBufferSizes())
        bufferSizeDropDown->addItem(juce::String(size) + " samples (" + juce::String(size * 1000.0 / rate, 1) + " ms)",
                                    size);
    bufferSizeDropDown->setSelectedId(device->getCurrentBufferSizeSamples(), juce::dontSendNotification);
    bufferSizeDropDown->onChange = [this] { updateConfig(false, false, false, true); };
}

void AudioDeviceSettingsPanel::updateControlPanelButton()
{
    auto* device = setup.manager->getCurrentAudioDevice();
    // Made anew on each call, because the device may have changed since the last one and with it
    // whether there is a control panel to open.
    showUIButton.reset();
    if (device != nullptr && device->hasControlPanel())
    {
        showUIButton = std::make_unique<juce::TextButton>("Control Panel", "Opens the device's own control panel");
        addAndMakeVisible(*showUIButton);
        showUIButton->onClick = [this] { showDeviceControlPanel(); };
    }
    resized();
}

void AudioDeviceSettingsPanel::updateResetButton()
{
    auto* device = setup.manager->getCurrentAudioDevice();
    // Offered under the same condition as the control panel button, since settings changed there
    // are what can call for a reset.
    if (device != nullptr && device->hasControlPanel())
    {
        if (resetDeviceButton == nullptr)
        {
            resetDeviceButton = std::make_unique<juce::TextButton>(
                "Reset Device",
                "Resets the audio interface - sometimes needed after changing a device's properties in its custom "
                "control panel");
            addAndMakeVisible(*resetDeviceButton);
            resetDeviceButton->onClick = [this] { resetDevice(); };
            resized();
        }
        return;
    }
    // Needs no layout of its own, as updateAllControls ends with one.
    resetDeviceButton.reset();
}

// Brings the whole panel into line with the manager, creating and removing controls as needed. It
// can be called at any time after the panel has been added to a selector, and repeated calls do no
// harm to controls that are already right.
void AudioDeviceSettingsPanel::updateAllControls()
{
    updateOutputsComboBox();
    updateInputsComboBox();
    updateControlPanelButton();
    updateResetButton();

    if (auto* device = setup.manager->getCurrentAudioDevice())
    {
        if (showAdvancedSettings)
        {
            updateSampleRateComboBox(device);
            updateBufferSizeComboBox(device);
        }
        // The list appears only if the device has more inputs than the required minimum, so that
        // there is something to choose. With a minimum of 0, a device without inputs gets none;
        // with a maximum of 0, as the settings window passes, no device does.
        if (setup.maxNumInputChannels > 0 && setup.minNumInputChannels < device->getInputChannelNames().size())
        {
            if (inputChanList == nullptr)
            {
                inputChanList = std::make_unique<ChannelSelectorListBox>(setup, "(no audio input channels found)");
                addAndMakeVisible(*inputChanList);
                inputChanLabel = std::make_unique<juce::Label>(juce::String(), "Active input channels:");
                inputChanLabel->setJustificationType(juce::Justification::centredRight);
                addAndMakeVisible(*inputChanLabel);
            }
            inputChanList->refresh();
        }
        else
        {
            inputChanLabel.reset();
            inputChanList.reset();
        }
    }
    else
    {
        // Rates, sizes and channels belong to an open device, so their controls go. The device
        // boxes stay, with nothing selected, so that a device can still be picked.
        inputChanLabel.reset();
        inputChanList.reset();
        sampleRateLabel.reset();
        bufferSizeLabel.reset();
        sampleRateDropDown.reset();
        bufferSizeDropDown.reset();
        if (outputDeviceDropDown != nullptr)
            outputDeviceDropDown->setSelectedId(0, juce::dontSendNotification);
        if (inputDeviceDropDown != nullptr)
            inputDeviceDropDown->setSelectedId(0, juce::dontSendNotification);
    }
    sendLookAndFeelChange();
    // Needed although updateControlPanelButton has already laid out the panel: the rate, buffer
    // and channel controls were created or removed after that.
    resized();
}

void AudioDeviceSettingsPanel::updateConfig(bool updateOutputDevice, bool updateInputDevice, bool updateSampleRate,
                                            bool updateBufferSize)
{
    // Starts from the manager's present setup and alters only the chosen fields, so the other
    // settings carry over.
    auto config = setup.manager->getAudioDeviceSetup();
    juce::String error;
    if (updateOutputDevice || updateInputDevice)
    {
        // An id of 0 means no selection; the name in the setup then stays as it was.
        if (outputDeviceDropDown != nullptr && outputDeviceDropDown->getSelectedId() > 0)
            config.outputDeviceName = outputDeviceDropDown->getText();
        if (inputDeviceDropDown != nullptr && inputDeviceDropDown->getSelectedId() > 0)
            config.inputDeviceName = inputDeviceDropDown->getText();
        // One device serves both directions here, so both names must agree.
        if (!type.hasSeparateInputsAndOutputs())
            config.inputDeviceName = config.outputDeviceName;
        if (updateInputDevice)
            config.useDefaultInputChannels = true;
        else
            config.useDefaultOutputChannels = true;
        error = setup.manager->setAudioDeviceSetup(config, true);
        // The boxes are set from the device that is now open. If opening failed, they do not go on
        // showing the choice that was refused.
        showCorrectDeviceName(inputDeviceDropDown.get(), true);
        showCorrectDeviceName(outputDeviceDropDown.get(), false);
        updateControlPanelButton();
        resized();
    }
    else if (updateSampleRate && sampleRateDropDown != nullptr && sampleRateDropDown->getSelectedId() > 0)
    {
        // Applied without touching the boxes; they are refilled when the manager reports the
        // change.
        config.sampleRate = sampleRateDropDown->getSelectedId();
        error = setup.manager->setAudioDeviceSetup(config, true);
    }
    else if (updateBufferSize && bufferSizeDropDown != nullptr && bufferSizeDropDown->getSelectedId() > 0)
    {
        config.bufferSize = bufferSizeDropDown->getSelectedId();
        error = setup.manager->setAudioDeviceSetup(config, true);
    }
    // The manager returns an empty string on success, and error also stays empty when no branch
    // applied.
    if (error.isNotEmpty())
        showError(error);
}

void AudioDeviceSettingsPanel::showError(const juce::String& error)
{
    // Not tied to the panel: the box stays when the panel goes.
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon,
                                           "Error when trying to open audio device!", error, "OK");
}

void AudioDeviceSettingsPanel::showDeviceControlPanel()
{
    auto* device = setup.manager->getCurrentAudioDevice();
    if (device == nullptr)
        return;
    // An empty modal component blocks the application's other windows while the device's own panel
    // is open. It is local, so the modal state ends when this method returns.
    juce::Component modalWindow;
    modalWindow.setOpaque(true);
    modalWindow.addToDesktop(0);
    modalWindow.enterModalState();
    // True means that settings may have changed and the device has to be reopened. The device
    // pointer must not be used after closeAudioDevice, which deletes the object.
    if (device->showControlPanel())
    {
        setup.manager->closeAudioDevice();
        setup.manager->restartLastAudioDevice();
        getTopLevelComponent()->toFront(true);
    }
}

void AudioDeviceSettingsPanel::resetDevice()
{
    setup.manager->closeAudioDevice();
    setup.manager->restartLastAudioDevice();
}

void AudioDeviceSettingsPanel::changeListenerCallback(juce::ChangeBroadcaster*)
{
    updateAllControls();
}

// ---------------------------------------------------------------------------------------------

AudioDeviceSelectorComponent::AudioDeviceSelectorComponent(juce::AudioDeviceManager& dm, int minInputs, int maxInputs,
                                                           int minOutputs, int maxOutputs, bool, bool, bool stereoPairs,
                                                           bool hideAdvanced)
    : deviceManager(dm),
      minOutputChannels(minOutputs),
      maxOutputChannels(maxOutputs),
      minInputChannels(minInputs),
      maxInputChannels(maxInputs),
      showChannelsAsStereoPairs(stereoPairs),
      hideAdvancedOptionsWithButton(hideAdvanced)
{
    // The two unnamed constructor arguments have no effect. With a single device type there is
    // nothing to choose, and the type box is not created at all.
    const auto& types = deviceManager.getAvailableDeviceTypes();
    if (types.size() > 1)
    {
        deviceTypeDropDown = std::make_unique<juce::ComboBox>();
        for (int i = 0; i < types.size(); ++i)
            deviceTypeDropDown->addItem(types.getUnchecked(i)->getTypeName(), i + 1);
        addAndMakeVisible(*deviceTypeDropDown);
        deviceTypeDropDown->onChange = [this] { updateDeviceType(); };
        deviceTypeDropDownLabel = std::make_unique<juce::Label>(juce::String(), "Audio device type:");
        deviceTypeDropDownLabel->setJustificationType(juce::Justification::centredRight);
        deviceTypeDropDownLabel->attachToComponent(deviceTypeDropDown.get(), true);
    }
    deviceManager.addChangeListener(this);
    updateAllControls();
}

AudioDeviceSelectorComponent::~AudioDeviceSelectorComponent()
{
    deviceManager.removeChangeListener(this);
}

void AudioDeviceSelectorComponent::resized()
{
    // Same proportions as in the panel, which spans the full width, so the type box lines up with
    // the boxes below it.
    juce::Rectangle<int> r(proportionOfWidth(0.35f), 15, proportionOfWidth(0.6f), 3000);
    const int space = itemHeight / 4;
    if (deviceTypeDropDown != nullptr)
    {
        deviceTypeDropDown->setBounds(r.removeFromTop(itemHeight));
        r.removeFromTop(space * 3);
    }
    if (audioDeviceSettingsComp != nullptr)
    {
        // Run ahead of setBounds because the panel settles its own height there, and that height
        // is read in the next step.
        audioDeviceSettingsComp->resized();
        audioDeviceSettingsComp->setBounds(
            r.removeFromTop(audioDeviceSettingsComp->getHeight()).withX(0).withWidth(getWidth()));
        r.removeFromTop(space);
    }
    r.removeFromTop(itemHeight);
    // Replaces whatever height the owner gave with the height in use, plus one spare row at the
    // bottom.
    setSize(getWidth(), r.getY());
}

void AudioDeviceSelectorComponent::updateDeviceType()
{
    // With nothing selected the index is -1, for which the array returns null, and nothing
    // happens.
    if (auto* type = deviceManager.getAvailableDeviceTypes()[deviceTypeDropDown->getSelectedId() - 1])
    {
        // The panel refers to the old type and listens to the manager, so it goes before the
        // switch; updateAllControls then builds the one for the new type.
        audioDeviceSettingsComp.reset();
        deviceManager.setCurrentAudioDeviceType(type->getTypeName(), true);
        updateAllControls();
    }
}

void AudioDeviceSelectorComponent::updateAllControls()
{
    if (deviceTypeDropDown != nullptr)
        deviceTypeDropDown->setText(deviceManager.getCurrentAudioDeviceType(), juce::dontSendNotification);
    // A panel is bound to one type for life, so it is kept only while the type's name still
    // matches. If no available type has that name, there is no panel, and the next call tries
    // again.
    if (audioDeviceSettingsComp == nullptr || audioDeviceSettingsCompType != deviceManager.getCurrentAudioDeviceType())
    {
        audioDeviceSettingsCompType = deviceManager.getCurrentAudioDeviceType();
        audioDeviceSettingsComp.reset();
        juce::AudioIODeviceType* type = nullptr;
        for (auto* t : deviceManager.getAvailableDeviceTypes())
            if (t->getTypeName() == audioDeviceSettingsCompType)
                type = t;
        if (type != nullptr)
        {
            AudioDeviceSetupDetails details;
            details.manager = &deviceManager;
            details.minNumInputChannels = minInputChannels;
            details.maxNumInputChannels = maxInputChannels;
            details.minNumOutputChannels = minOutputChannels;
            details.maxNumOutputChannels = maxOutputChannels;
            details.useStereoPairs = showChannelsAsStereoPairs;
            // Looks up playTestSound at the moment of the click, so the owner may set it after
            // construction, as the settings window does. Capturing this is sound because the
            // selector owns the panel.
            details.playTestSound = [this] {
                if (playTestSound)
                    playTestSound();
                else
                    deviceManager.playTestSound();
            };
            audioDeviceSettingsComp =
                std::make_unique<AudioDeviceSettingsPanel>(*type, details, hideAdvancedOptionsWithButton);
            addAndMakeVisible(*audioDeviceSettingsComp);
        }
    }
    // Called only after the panel has been added as a child, since its layout looks for the
    // selector above it.
    if (audioDeviceSettingsComp != nullptr)
        audioDeviceSettingsComp->updateAllControls();
    resized();
}

void AudioDeviceSelectorComponent::changeListenerCallback(juce::ChangeBroadcaster*)
{
    // Also covers a type switched elsewhere: the names then differ and the panel is replaced.
    updateAllControls();
}

} // namespace dorvik
