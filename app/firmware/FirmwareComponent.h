#pragma once
// The firmware update window: microphone and version choice, the downloads and their
// checks, the confirmation, and the programming window with its thread.
#include "app/firmware/FirmwareUpdate.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <thread>

class FirmwareComponent : public juce::Component
{
public:
    class PgmWindow;

    // Message thread. Scans the bus and starts the version list's download, which runs on a
    // thread of its own; "Update" is enabled once the list is in.
    explicit FirmwareComponent(dorvik::UsbBackend& backend = dorvik::libusbBackend(),
                               dorvik::firmware::HttpOptions http = {});
    ~FirmwareComponent() override;

    void resized() override;

    void showCurrentVersion();
    void startUpdate();
    // Builds the programming window and starts the run (the confirmation's OK).
    void startProgramming();
    // A programming window exists and its run has not ended.
    bool isProgramming() const;
    // A download (the version list, or an update's image or calibration) is running.
    bool isDownloading() const { return request != nullptr; }

    // Where failure reasons go (the debug log); nothing by default.
    static inline std::function<void(const juce::String&)> log;

    UsbMicDeviceList devices;
    juce::ComboBox microphoneBox;
    juce::ComboBox versionBox;
    juce::Label microphoneLabel;
    juce::Label newFirmwareLabel;
    juce::Label currentFirmwareLabel;
    juce::Label currentVersionLabel;
    juce::TextButton updateButton;
    juce::TextButton cancelButton;
    juce::MemoryBlock firmwareData;
    juce::MemoryBlock calibrationData;
    std::unique_ptr<PgmWindow> pgmWindow;

private:
    class Request;

    void closeParentWindow();
    // Runs one GET on a thread of its own; `then` gets the reply on the message thread unless
    // the component has gone first (its destructor cancels the request and joins the thread).
    void fetch(const std::string& url, size_t maxBytes, std::function<void(dorvik::firmware::HttpReply)> then);
    void requestEnded(int id, dorvik::firmware::HttpReply reply);
    void versionListArrived(const dorvik::firmware::HttpReply& list);
    void firmwareArrived(dorvik::firmware::HttpReply image);
    void calibrationArrived(dorvik::firmware::HttpReply calibration);
    void enableUpdate();
    // A message box in front of this component's window.
    void showMessage(const juce::String& message);

    dorvik::firmware::HttpOptions http;
    std::unique_ptr<Request> request;
    int requests = 0;
};

// The "Program" window: the progress of one run, then its result and "OK".
class FirmwareComponent::PgmWindow : public juce::DocumentWindow, private juce::Timer
{
public:
    // Starts the programming thread on copies of the component's image and calibration and
    // on the chosen microphone's index (the component's device list outlives the thread).
    explicit PgmWindow(FirmwareComponent& owner);
    ~PgmWindow() override; // joins the programming thread

    bool isDone() const { return state.done.load(); }

    juce::TextButton okButton;
    juce::Component content;
    juce::Label resultLabel;

private:
    void timerCallback() override;

    std::thread thread;
    dorvik::firmware::ProgramProgress state;
    double progress = 0.0;
    juce::ProgressBar progressBar{progress};
};

// The confirmation box's callback: OK starts the programming.
class PgmOkCancel : public juce::ModalComponentManager::Callback
{
public:
    explicit PgmOkCancel(FirmwareComponent* component) : component(component) {}
    void modalStateFinished(int result) override;

private:
    juce::Component::SafePointer<FirmwareComponent> component;
};

// The top-level "Firmware update" window. `onClose` takes the window out of its owner
// and deletes it; the close button, "Cancel" and the programming window's "OK" end there.
class FirmwareWindow : public juce::DocumentWindow
{
public:
    FirmwareWindow(std::function<void()> onClose, dorvik::UsbBackend& backend = dorvik::libusbBackend(),
                   dorvik::firmware::HttpOptions http = {});
    ~FirmwareWindow() override;

    void closeButtonPressed() override;

    FirmwareComponent& component() { return *static_cast<FirmwareComponent*>(getContentComponent()); }
    // While a run lasts: the "Program" window to the front; true when there was one.
    bool bringProgramToFront();

private:
    std::function<void()> onClose;
};
