#include "app/firmware/FirmwareComponent.h"

#include "ui/LookAndFeel.h"

using namespace dorvik::firmware;

namespace
{

const char* const boxTitle = "dorvikan";

void showMessage(const juce::String& message)
{
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::NoIcon, boxTitle, message, "OK");
}

Bytes toBytes(const juce::MemoryBlock& block)
{
    auto* data = static_cast<const uint8_t*>(block.getData());
    return Bytes(data, data + block.getSize());
}

void replaceWith(juce::MemoryBlock& block, const Bytes& bytes)
{
    block.replaceAll(bytes.data(), bytes.size());
}

void logFailure(const juce::String& what, const std::string& reason)
{
    if (FirmwareComponent::log)
        FirmwareComponent::log(what + ": " + juce::String(reason));
}

juce::Colour windowBackground()
{
    return juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId);
}

} // namespace

FirmwareComponent::FirmwareComponent(dorvik::UsbBackend& backend, HttpOptions httpOptions)
    : devices(backend),
      http(httpOptions)
{
    setSize(600, 400);
    for (auto* c :
         std::initializer_list<juce::Component*>{&microphoneBox, &versionBox, &microphoneLabel, &newFirmwareLabel,
                                                 &currentFirmwareLabel, &currentVersionLabel, &updateButton})
        addAndMakeVisible(c);
    microphoneLabel.setText("Microphone:", juce::dontSendNotification);
    currentFirmwareLabel.setText("Current Firmware:", juce::dontSendNotification);
    newFirmwareLabel.setText("New Firmware:", juce::dontSendNotification);
    updateButton.setButtonText("Update");
    cancelButton.setButtonText("Cancel");
    cancelButton.onClick = [this] { closeParentWindow(); };
    updateButton.onClick = [this] { startUpdate(); };
    microphoneBox.onChange = [this] { showCurrentVersion(); };

    for (size_t i = 0; i < devices.size(); ++i)
        microphoneBox.addItem(microphoneItemText(devices[i].serial), static_cast<int>(i) + 1);

    auto list = httpsGet(versionListUrl(serviceBaseUrl()), maxVersionListReply, http);
    if (!list.ok)
    {
        logFailure("Version list", list.error);
        showMessage("Unable to download firmware");
    }
    else
    {
        for (int v : parseVersionList(list.body))
            versionBox.addItem(versionText(v), v);
    }

    if (microphoneBox.getNumItems() > 0)
        microphoneBox.setSelectedId(1, juce::sendNotificationAsync);
    if (versionBox.getNumItems() > 0)
        versionBox.setSelectedId(versionBox.getItemId(0), juce::sendNotificationAsync);
    updateButton.setEnabled(microphoneBox.getNumItems() > 0 && versionBox.getNumItems() > 0);
    addAndMakeVisible(cancelButton);
}

FirmwareComponent::~FirmwareComponent()
{
    pgmWindow.reset(); // joins the programming thread before the device list goes
}

void FirmwareComponent::resized()
{
    auto r = getLocalBounds();
    r.removeFromLeft(26);
    r.removeFromRight(26);
    r.removeFromTop(getHeight() / 2 - 104);

    auto row = [&r](juce::Component& label, juce::Component& control) {
        auto strip = r.removeFromTop(26);
        label.setBounds(strip.removeFromLeft(200));
        control.setBounds(strip.removeFromLeft(200));
    };
    row(microphoneLabel, microphoneBox);
    r.removeFromTop(26);
    row(currentFirmwareLabel, currentVersionLabel);
    r.removeFromTop(26);
    row(newFirmwareLabel, versionBox);

    auto buttons = r.removeFromBottom(52).removeFromTop(26);
    updateButton.setBounds(buttons.removeFromRight(98));
    buttons.removeFromRight(26);
    cancelButton.setBounds(buttons.removeFromRight(98));
}

void FirmwareComponent::showCurrentVersion()
{
    int id = microphoneBox.getSelectedId();
    if (id < 1 || static_cast<size_t>(id) > devices.size())
        return;
    currentVersionLabel.setText(versionText(devices[static_cast<size_t>(id - 1)].version), juce::dontSendNotification);
}

void FirmwareComponent::startUpdate()
{
    auto base = serviceBaseUrl();
    auto image = httpsGet(firmwareUrl(base, versionBox.getSelectedId()), maxFirmwareReply, http);
    replaceWith(firmwareData, image.body);
    if (!image.ok || !isValidFirmware(image.body))
    {
        logFailure("Firmware image", image.ok ? "not a firmware image, or too large" : image.error);
        showMessage("Unable to download firmware");
        return;
    }

    int id = microphoneBox.getSelectedId();
    if (id < 1 || static_cast<size_t>(id) > devices.size())
        return;
    auto& mic = devices[static_cast<size_t>(id - 1)];
    auto calibration = httpsGet(calibrationUrl(base, mic.serial, mic.uid), maxCalibrationReply, http);
    replaceWith(calibrationData, calibration.body);
    if (!calibration.ok || !isValidCalibration(calibration.body))
    {
        logFailure("Calibration", calibration.ok ? "no calibration header" : calibration.error);
        showMessage("Unable to download calibration");
        return;
    }

    juce::AlertWindow::showOkCancelBox(juce::MessageBoxIconType::NoIcon, boxTitle,
                                       "Firmware will be updated. Please do not disconnect or use the dorvikan "
                                       "until the process is done.",
                                       "OK", "Cancel", nullptr, new PgmOkCancel(this));
}

void FirmwareComponent::startProgramming()
{
    pgmWindow.reset();
    pgmWindow = std::make_unique<PgmWindow>(*this);
    pgmWindow->setLookAndFeel(&getLookAndFeel());
    if (auto* parent = getParentComponent())
        parent->setVisible(false);
}

bool FirmwareComponent::isProgramming() const
{
    return pgmWindow && !pgmWindow->isDone();
}

void FirmwareComponent::closeParentWindow()
{
    if (auto* window = findParentComponentOfClass<juce::DocumentWindow>())
        window->closeButtonPressed();
}

void PgmOkCancel::modalStateFinished(int result)
{
    if (result == 1 && component != nullptr)
        component->startProgramming();
}

FirmwareComponent::PgmWindow::PgmWindow(FirmwareComponent& owner)
    : juce::DocumentWindow("Program", windowBackground(), 0, true)
{
    setUsingNativeTitleBar(true);
    setContentNonOwned(&content, false);
    setSize(400, 200);
    progressBar.setBounds(20, 70, 360, 20);
    content.addAndMakeVisible(progressBar);
    setResizable(true, true);
    centreWithSize(getWidth(), getHeight());

    resultLabel.setBounds(20, 50, 360, 50);
    resultLabel.setJustificationType(juce::Justification::centred);
    content.addChildComponent(resultLabel);
    setVisible(true);

    okButton.setBounds(150, 130, 100, 25);
    okButton.setButtonText("OK");
    content.addChildComponent(okButton);
    auto* component = &owner;
    okButton.onClick = [component] { component->closeParentWindow(); };

    // Everything the thread reads is taken here, on the message thread.
    int id = owner.microphoneBox.getSelectedId();
    if (id < 1 || static_cast<size_t>(id) > owner.devices.size())
    {
        failure = "No microphone";
        state.done = true;
        startTimer(33);
        return;
    }
    auto& mic = owner.devices[static_cast<size_t>(id - 1)];
    Bytes image = toBytes(owner.firmwareData);
    image.erase(image.begin(), image.begin() + std::min<size_t>(4, image.size()));
    Bytes calibration = toBytes(owner.calibrationData);
    thread = std::thread([this, &mic, image = std::move(image), calibration = std::move(calibration)] {
        failure = programFirmware(mic, image, calibration, state);
    });
    startTimer(33);
}

FirmwareComponent::PgmWindow::~PgmWindow()
{
    stopTimer();
    if (thread.joinable())
        thread.join();
    setContentNonOwned(nullptr, false);
}

void FirmwareComponent::PgmWindow::timerCallback()
{
    progress = state.value();
    if (!state.done)
        return;
    okButton.setVisible(true);
    bool ok = state.success;
    resultLabel.setText(ok ? "Update complete.\nPlease disconnect the dorvik and close this app." : "Update failed.",
                        juce::dontSendNotification);
    resultLabel.setVisible(true);
    progressBar.setVisible(false);
    stopTimer();
    if (!ok)
        logFailure("Programming", failure);
}

FirmwareWindow::FirmwareWindow(std::function<void()> closeHandler, dorvik::UsbBackend& backend, HttpOptions http)
    : juce::DocumentWindow("Firmware update", windowBackground(), juce::DocumentWindow::allButtons, true),
      onClose(std::move(closeHandler))
{
    setLookAndFeel(&dorvik::LookAndFeel::getInstance());
    setUsingNativeTitleBar(true);
    setContentOwned(new FirmwareComponent(backend, http), true);
    setResizable(true, true);
    setVisible(true);
    centreWithSize(getWidth(), getHeight());
}

FirmwareWindow::~FirmwareWindow()
{
    clearContentComponent();
    setLookAndFeel(nullptr);
}

void FirmwareWindow::closeButtonPressed()
{
    // The handler usually deletes this window: run it from a copy.
    if (auto handler = onClose)
        handler();
}

bool FirmwareWindow::bringProgramToFront()
{
    auto& c = component();
    if (!c.isProgramming())
        return false;
    c.pgmWindow->toFront(true);
    return true;
}
