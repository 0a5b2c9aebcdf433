/*
 * Runs a firmware update from choosing a microphone to the result message. The constructor lists
 * the devices and fetches the version list; the Update button then starts a chain in which each
 * reply triggers the next step: image, calibration, confirmation box, programming window.
 * Downloads run one at a time on a Request's thread, and their replies are handled on the message
 * thread. The downloaded bytes wait in firmwareData and calibrationData until PgmWindow copies
 * them for its own thread, which reports back through a shared state polled by a timer.
 */
#include "app/firmware/FirmwareComponent.h"

#include "ui/LookAndFeel.h"

using namespace dorvik::firmware;

namespace
{

const char* const boxTitle = "dorvikan";

// A box that has just been shown is the current modal component: it goes in front of the
// windows (the one it belongs to may have been raised after it was made).
void raiseNewBox()
{
    if (auto* box = dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent()))
        box->toFront(true);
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
    // Message boxes give only a general text; the reason goes to this callback and is dropped when
    // none is set.
    if (FirmwareComponent::log)
        FirmwareComponent::log(what + ": " + juce::String(reason));
}

juce::Colour windowBackground()
{
    // Taken from the default look because the windows need a colour for their base constructor,
    // before they have a look of their own.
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

    // Item ids are the device index plus 1, since a combo box uses id 0 for no selection:
    // devices[0] has id 1. Code that reads the selection subtracts 1 again.
    for (size_t i = 0; i < devices.size(); ++i)
        microphoneBox.addItem(microphoneItemText(devices[i].serial), static_cast<int>(i) + 1);

    fetch(versionListUrl(serviceBaseUrl()), maxVersionListReply, [this](HttpReply list) { versionListArrived(list); });

    if (microphoneBox.getNumItems() > 0)
        microphoneBox.setSelectedId(1, juce::sendNotificationAsync);
    // Stays disabled until the version list has arrived and enableUpdate finds both boxes filled.
    updateButton.setEnabled(false);
    addAndMakeVisible(cancelButton);
}

// One GET on its own thread. Deleting it cancels the transfer and waits for the thread,
// which by then has at most posted its reply (dropped, since its id is no longer current).
class FirmwareComponent::Request
{
public:
    // The thread uses this object only for cancel, which the destructor keeps alive by joining.
    // The owner may be deleted between the posting of a reply and its delivery, so it travels as a
    // SafePointer and is looked up on the message thread.
    Request(int id, juce::Component::SafePointer<FirmwareComponent> owner, std::string url, size_t maxBytes,
            HttpOptions http, std::function<void(HttpReply)> then)
        : id(id),
          then(std::move(then))
    {
        thread = std::thread([this, id, owner, url = std::move(url), maxBytes, http]() mutable {
            auto reply = httpsGet(url, maxBytes, http, &cancel);
            if (cancel.isCancelled())
                return;
            juce::MessageManager::callAsync([owner = std::move(owner), id, reply = std::move(reply)]() mutable {
                if (auto* component = owner.getComponent())
                    component->requestEnded(id, std::move(reply));
            });
        });
    }
    ~Request()
    {
        // Cancelled before the join, which would otherwise wait for the whole transfer.
        cancel.cancel();
        thread.join();
    }

    const int id;
    std::function<void(HttpReply)> then;

private:
    HttpCancel cancel;
    std::thread thread;
};

void FirmwareComponent::fetch(const std::string& url, size_t maxBytes, std::function<void(HttpReply)> then)
{
    // The old request is ended before the new one is made; a plain assignment would start the new
    // thread first. A reply the old one has already posted carries a smaller id and is dropped in
    // requestEnded.
    request.reset();
    request = std::make_unique<Request>(++requests, juce::Component::SafePointer<FirmwareComponent>(this), url,
                                        maxBytes, http, std::move(then));
}

void FirmwareComponent::requestEnded(int id, HttpReply reply)
{
    if (!request || request->id != id)
        return;
    // Moved out first, because the reset destroys the request that holds it. The reset must also
    // come before the call: the handler may itself call fetch, as firmwareArrived does, and the
    // new request would then be the one deleted.
    auto then = std::move(request->then);
    request.reset(); // its thread has posted this reply and is ending
    then(std::move(reply));
}

void FirmwareComponent::versionListArrived(const HttpReply& list)
{
    if (!list.ok)
    {
        logFailure("Version list", list.error);
        showMessage("Unable to download firmware");
    }
    else if (auto versions = parseVersionList(list.body))
    {
        // The version number itself serves as item id, so startUpdate can build the download
        // address from the selected id. An empty list shows no message and leaves Update disabled.
        for (int v : *versions)
            versionBox.addItem(versionText(v), v);
    }
    else
    {
        logFailure("Version list", "nested deeper than the JSON reader takes");
        showMessage("Unable to download firmware");
    }
    if (versionBox.getNumItems() > 0)
        versionBox.setSelectedId(versionBox.getItemId(0), juce::sendNotificationAsync);
    enableUpdate();
}

void FirmwareComponent::enableUpdate()
{
    updateButton.setEnabled(microphoneBox.getNumItems() > 0 && versionBox.getNumItems() > 0);
}

void FirmwareComponent::showMessage(const juce::String& message)
{
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::NoIcon, boxTitle, message, "OK", this);
    raiseNewBox();
}

FirmwareComponent::~FirmwareComponent()
{
    request.reset();   // cancels a running download and joins its thread
    pgmWindow.reset(); // joins the programming thread before the device list goes
}

void FirmwareComponent::resized()
{
    // At 600 x 400 the rows start at y = 400 / 2 - 104 = 96, then 148 and 200, with labels from x
    // = 26 and controls from 226. The buttons lie at y = 348, Update from x = 476 and Cancel from
    // 352.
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
    // Id 0 (nothing selected) leaves the shown version as it is.
    if (id < 1 || static_cast<size_t>(id) > devices.size())
        return;
    currentVersionLabel.setText(versionText(devices[static_cast<size_t>(id - 1)].version), juce::dontSendNotification);
}

void FirmwareComponent::startUpdate()
{
    if (request)
        return;
    updateButton.setEnabled(false); // until both downloads have ended
    fetch(firmwareUrl(serviceBaseUrl(), versionBox.getSelectedId()), maxFirmwareReply,
          [this](HttpReply image) { firmwareArrived(std::move(image)); });
}

void FirmwareComponent::firmwareArrived(HttpReply image)
{
    requireConfirmedEnd(image);
    // Stored even when the download failed, so no earlier image stays behind; the chain goes on
    // only if the check below passes.
    replaceWith(firmwareData, image.body);
    if (!image.ok || !isValidFirmware(image.body))
    {
        logFailure("Firmware image", image.ok ? "not a firmware image, or too large" : image.error);
        enableUpdate();
        showMessage("Unable to download firmware");
        return;
    }

    int id = microphoneBox.getSelectedId();
    if (id < 1 || static_cast<size_t>(id) > devices.size())
    {
        // Without a valid selection the update ends here without a message, and the button works
        // again.
        enableUpdate();
        return;
    }
    auto& mic = devices[static_cast<size_t>(id - 1)];
    fetch(calibrationUrl(serviceBaseUrl(), mic.serial, mic.uid), maxCalibrationReply,
          [this](HttpReply calibration) { calibrationArrived(std::move(calibration)); });
}

void FirmwareComponent::calibrationArrived(HttpReply calibration)
{
    requireConfirmedEnd(calibration);
    replaceWith(calibrationData, calibration.body);
    // Both downloads are over, so Update is enabled on every path from here: after a failure or a
    // Cancel the user can start again.
    enableUpdate();
    if (!calibration.ok || !isValidCalibration(calibration.body))
    {
        logFailure("Calibration", calibration.ok ? "no calibration header" : calibration.error);
        showMessage("Unable to download calibration");
        return;
    }

    // With a callback given, the call returns at once; JUCE owns the PgmOkCancel and deletes it
    // after the box has closed.
    juce::AlertWindow::showOkCancelBox(juce::MessageBoxIconType::NoIcon, boxTitle,
                                       "Firmware will be updated. Please do not disconnect or use the dorvikan "
                                       "until the process is done.",
                                       "OK", "Cancel", this, new PgmOkCancel(this));
    raiseNewBox();
}

void FirmwareComponent::startProgramming()
{
    // Waits for the thread of an earlier run before the new window starts its own, so that two
    // threads do not program at once.
    pgmWindow.reset();
    pgmWindow = std::make_unique<PgmWindow>(*this);
    pgmWindow->setLookAndFeel(&getLookAndFeel());
    // Hidden, not closed: the parent holds this component, which owns the programming window.
    if (auto* parent = getParentComponent())
        parent->setVisible(false);
}

bool FirmwareComponent::isProgramming() const
{
    return pgmWindow && !pgmWindow->isDone();
}

void FirmwareComponent::closeParentWindow()
{
    // The close handler may delete the window and this component with it, so nothing here may be
    // used after the call.
    if (auto* window = findParentComponentOfClass<juce::DocumentWindow>())
        window->closeButtonPressed();
}

void PgmOkCancel::modalStateFinished(int result)
{
    // The box reports 1 for OK and 0 for Cancel, which leaves the downloads unused.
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

    // Overlaps the progress bar (y 50 to 100 against 70 to 90); timerCallback hides the bar when
    // it shows this text.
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
        // No thread is started here; the first timer tick finds done set and shows the failure
        // like that of a real run. The reason is set before done because it is read only after
        // done.
        state.failure = "No microphone";
        state.done = true;
        startTimer(33);
        return;
    }
    auto& mic = owner.devices[static_cast<size_t>(id - 1)];
    Bytes image = toBytes(owner.firmwareData);
    // programFirmware gets the image without its first four bytes: 1000 bytes become 996. The min
    // keeps the erase in range for a shorter image, which ends up empty.
    image.erase(image.begin(), image.begin() + std::min<size_t>(4, image.size()));
    Bytes calibration = toBytes(owner.calibrationData);
    // The bytes are moved into the thread, but mic refers to an element of the owner's device list
    // and state belongs to this window. Both must outlive the thread, hence the join in the
    // destructor and the owner's reset of pgmWindow.
    thread = std::thread([this, &mic, image = std::move(image), calibration = std::move(calibration)] {
        programFirmware(mic, image, calibration, state);
    });
    startTimer(33);
}

FirmwareComponent::PgmWindow::~PgmWindow()
{
    stopTimer();
    // Nothing cancels the programming: this blocks until programFirmware returns.
    if (thread.joinable())
        thread.join();
    // content is a member, so the window must let go of it before it is destroyed.
    setContentNonOwned(nullptr, false);
}

void FirmwareComponent::PgmWindow::timerCallback()
{
    // The thread touches no widgets; its state is polled here on the message thread, about 30
    // times a second.
    progress = state.value();
    if (!state.done)
        return;
    okButton.setVisible(true);
    bool ok = state.success;
    resultLabel.setText(ok ? "Update complete.\nPlease disconnect the dorvik and close this app." : "Update failed.",
                        juce::dontSendNotification);
    resultLabel.setVisible(true);
    progressBar.setVisible(false);
    // Stopped at the first tick that sees done, so the result is shown and logged once.
    stopTimer();
    if (!ok)
        logFailure("Programming", state.failure); // complete once done is seen
}

FirmwareWindow::FirmwareWindow(std::function<void()> closeHandler, dorvik::UsbBackend& backend, HttpOptions http)
    : juce::DocumentWindow("Firmware update", windowBackground(), juce::DocumentWindow::allButtons, true),
      onClose(std::move(closeHandler))
{
    setLookAndFeel(&dorvik::LookAndFeel::getInstance());
    setUsingNativeTitleBar(true);
    // The true makes the window take the size the component gave itself, 600 x 400, which is then
    // centred.
    setContentOwned(new FirmwareComponent(backend, http), true);
    setResizable(true, true);
    setVisible(true);
    centreWithSize(getWidth(), getHeight());
}

FirmwareWindow::~FirmwareWindow()
{
    // Deletes the FirmwareComponent, whose destructor joins its threads, while the window still
    // exists.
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
    // False tells the caller that no programming is in progress; a finished run counts as none,
    // even if its window is still open.
    if (!c.isProgramming())
        return false;
    c.pgmWindow->toFront(true);
    return true;
}
