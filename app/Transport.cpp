// The transport of the application: which document the audio processor serves, and when the
// output device runs. Message thread only.
#include "app/DorvikApplication.h"

#include "app/Processor.h"
#include "app/document/Document.h"

namespace
{
enum class AudioMode
{
    none,
    playback,
    capture
};

AudioMode audioModeOf(int mode, bool monitoring)
{
    if (mode == 3 || monitoring)
        return AudioMode::capture;
    return mode == 1 ? AudioMode::playback : AudioMode::none;
}
} // namespace

void DorvikApplication::setTransportMode(int mode, Document* doc)
{
    const int current = transportMode.load();
    Document* recorder = current == 3 ? activeDocument.load() : nullptr;
    // A take that ends (another mode, or the transport moves to another document) closes its
    // journal entry.
    if (recorder != nullptr && (mode != 3 || recorder != doc))
        recorder->endTake();
    juce::Desktop::setScreenSaverEnabled(!(mode == 1 || mode == 3 || monitoring.load()));
    if (mode == 3 && !(current == 3 && activeDocument.load() == doc) && !doc->moveRecordingToBar(true))
    {
        commandManager.commandStatusChanged();
        return;
    }
    if (mode == 1 && !(current == 1 && activeDocument.load() == doc))
    {
        // The monitored sound fades out before playback takes the device.
        if (monitoring.load() && doc->recording.numChannels() != 0)
            processor->fadeOut();
        monitoring.store(false);
        if (doc->recording.numChannels() == 0)
            return;
        doc->moveRecordingToBar(false);
    }
    const AudioMode before = audioModeOf(transportMode.load(), monitoring.load());
    const AudioMode after = audioModeOf(mode, monitoring.load());

    Document* previous = activeDocument.load();
    // What plays now fades out before the processor sees the new mode.
    if (before != AudioMode::none && (before != after || (previous != nullptr && previous != doc)))
        processor->fadeOut();
    if (previous != nullptr && previous != doc)
    {
        transportMode.store(0);
        doc->unbindTransport();
        previous->bindTransport();
        commandManager.commandStatusChanged();
        previous->unbindTransport();
        doc->bindTransport();
        previous->stopTimer();
        processor->requestStop();
    }
    transportMode.store(mode);
    if (!monitoring.load() && mode == 0)
    {
        processor->requestStop();
        activeDocument.store(nullptr);
        doc->stopTimer();
        doc->resetDisplays();
    }
    if (after != AudioMode::none && (before != after || previous != doc))
    {
        activeDocument.store(doc);
        processor->dragging.store(doc->positionBar.dragging);
        if (!processor->restartDevice())
        {
            processor->resumeFade();
            stopWithoutDevice(doc);
            return;
        }
        doc->startTimer(33);
    }
    processor->resumeFade();
    commandManager.commandStatusChanged();
}

void DorvikApplication::setMonitoring(bool on, Document* doc)
{
    const int mode = transportMode.load();
    // While one document records, another's Monitor only makes output 0 audible or silent: the
    // recording keeps its document and its timer.
    const bool keepRecorder = mode == 3 && activeDocument.load() != nullptr && activeDocument.load() != doc;
    // What is heard fades out before it stops: the monitor turned off, or playback.
    if ((!on && monitoring.load()) || mode == 1)
        processor->fadeOut();
    if (mode == 1 || mode == 3 || on)
    {
        juce::Desktop::setScreenSaverEnabled(false);
        monitoring.store(on);
        if (!keepRecorder)
            activeDocument.store(doc);
        if (on && mode == 1)
            setTransportMode(0, doc);
    }
    else
    {
        juce::Desktop::setScreenSaverEnabled(true);
        monitoring.store(on);
        activeDocument.store(doc);
    }
    const int now = transportMode.load();
    if (monitoring.load())
    {
        if (now != 1 && now != 3)
        {
            if (!processor->restartDevice())
            {
                processor->resumeFade();
                stopWithoutDevice(doc);
                return;
            }
            doc->startTimer(33);
        }
    }
    else if (now != 1 && now != 3)
    {
        processor->requestStop();
        doc->stopTimer();
        doc->resetDisplays();
    }
    processor->resumeFade();
    commandManager.commandStatusChanged();
}

void DorvikApplication::stopWithoutDevice(Document* doc)
{
    const int mode = transportMode.load();
    const juce::String action = mode == 3 ? "record" : mode == 1 ? "play" : "monitor";
    auto* device = deviceManager.getCurrentAudioDevice();
    const juce::String name =
        device != nullptr ? device->getName() : deviceManager.getAudioDeviceSetup().outputDeviceName;
    monitoring.store(false);
    setTransportMode(0, doc);
    doc->showMessage({juce::MessageBoxIconType::WarningIcon,
                      "Unable to " + action + ": the audio output device \"" + name +
                          "\" could not be started. Choose an output device in File > Settings...",
                      {}});
}
