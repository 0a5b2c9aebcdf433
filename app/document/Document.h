// One recording with its window: the 84-channel recording (copy-on-write over its file), the
// menu bar, the position bar, the six transport buttons, the direction view and the gain
// fader with level meters. The document is the command target of the document commands, and
// while the transport serves it its 33 ms timer feeds the meters (output 0) and the view
// (output 1), writes output 2 into the recording and refills playback. Message thread only,
// except `documentMutex` and `recording`, which an export worker also uses under the mutex.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "app/DorvikApplication.h"
#include "app/document/PositionComponent.h"
#include "app/document/RecordThread.h"
#include "app/document/RecordTick.h"
#include "data/files/RecordingFile.h"
#include "ui/Fader.h"
#include "ui/FlexComponent.h"
#include "ui/IlluButton.h"
#include "ui/VU.h"
#include "ui/VUMeter.h"
#include "ui/ViewComponent.h"

namespace dorvik
{
class InputBase;
class Output;
} // namespace dorvik

class Document : public FlexGroup, public juce::Timer, public juce::ApplicationCommandTarget
{
public:
    explicit Document(DorvikApplication* app);
    ~Document() override;

    // Asynchronous message boxes of the documents, titled "Dorvik". A test installs
    // messageHook to read them and answer; done (may be empty) gets the button's result
    // (buttons in order give 1, 2, ..., the last one 0).
    struct Message
    {
        juce::MessageBoxIconType icon = juce::MessageBoxIconType::NoIcon;
        juce::String text;
        juce::StringArray buttons; // empty: one default button
    };
    using MessageHook = std::function<void(const Message& message, std::function<void(int)> done)>;
    static MessageHook messageHook;
    void showMessage(const Message& message, std::function<void(int)> done = {});
    // The same tied to any component (or none).
    static void postMessage(juce::Component* associated, const Message& message, std::function<void(int)> done = {});
    // While one lives (message thread), messages without buttons are kept in it instead of
    // being shown, so that its owner can show them as one box; the newest batch collects.
    struct MessageBatch
    {
        MessageBatch();
        ~MessageBatch();
        MessageBatch(const MessageBatch&) = delete;
        MessageBatch& operator=(const MessageBatch&) = delete;
        std::vector<Message> messages;

    private:
        MessageBatch* outer;
    };

    // juce::Component, juce::Timer
    void paint(juce::Graphics&) override {}
    void timerCallback() override;

    // juce::ApplicationCommandTarget
    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands(juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo(juce::CommandID commandID, juce::ApplicationCommandInfo& result) override;
    bool perform(const InvocationInfo& info) override;

    // FlexComponent: the document's size is its natural size; the window follows it. The menu
    // bar takes the document's width, so only its height counts in the natural size.
    void fitToContent() override;
    void relayout() override;
    juce::FlexItem getFlexItem() override;

    // The transport buttons trigger the transport commands, the document commands are
    // registered, the application gain follows this fader.
    void bindTransport();
    void unbindTransport();
    // The position bar was released: playback moves there when this document plays.
    void seek();
    bool canSave() const;
    bool isReusable() const;

    // Files (see DocumentFiles.cpp).
    bool load(const std::string& path);
    bool recover(const std::string& path);
    void save(const std::string& path, bool closeAfter, bool quitting);
    void saveAs(bool closeAfter, bool quitting);
    void close(bool force, bool quitting);
    void export_();

    // Transport helpers (Transport.cpp): under documentMutex, the recording moves to the
    // position bar's time; for a recording the next tick prepares and the take is journalled
    // (false, with the message shown, when the journal cannot be written).
    bool moveRecordingToBar(bool armRecording);
    // A take ends: its journal entry is closed (errors are left to the next save).
    void endTake();
    // Direction view and meters back to rest.
    void resetDisplays();
    // The window that holds this document, or null.
    DorvikApplication::DocumentWindow* getWindow() const;
    // The recording's length in seconds as the position bar shows it.
    double getLengthSeconds() const { return positionBar.getLength(); }
    // The fader in decibels (its scale's -9999 at the bottom).
    double getFaderDb() const;

    // Set by the start-up's close after a failed recovery: the application keeps running
    // when that close leaves no document.
    bool closeKeepsRunning = false;

    bool transportBound = false;
    DorvikApplication* application;
    std::mutex documentMutex;
    RecordingFile recording;
    juce::MenuBarComponent menuBar;
    FlexGroup transportFrame{2, true, 3};
    FlexGroup buttonRow{0, true, 3};
    PositionComponent positionBar;
    IlluButton stopButton{{}, {}}, playButton{{}, {}}, recButton{{}, {}}, monitorButton{{}, {}}, rewButton{{}, {}},
        ffButton{{}, {}};
    VU faderScale{50.0f, -90.0f, -50.0f, 0.1f};
    FlexGroup mainRow{0, false, 1};
    FlexGroup leftColumn{2, false, 3};
    FlexGroup gainGroup{0, true, 3};
    Fader fader{&faderScale};
    VUMeter_multichannel meters{6.0f, -60.0f, -30.0f, 0.2f};
    FlexGroup viewGroup{2, true, 3};
    ViewComponent view;
    FlexLabel backLabel{"Back"};
    juce::AudioParameterFloat gainParameter;
    // recordStart, lastFrame, lastSourcePosition and recordBuffer of the record step.
    dorvik::RecordTick recorder;
    // Runs the record step while a take runs (started by the first tick of the take, ended by
    // endTake); what it leaves for the timer to show, under its own mutex.
    dorvik::RecordThread recordThread;
    struct RecordShared
    {
        std::mutex mutex;
        dorvik::RecordTick::Bar bar;
        dorvik::RecordTick::Loss loss;
        std::string failure;
        bool folderLost = false; // the temporary folder stopped taking the recording
        std::string folder;      // that folder
    } recordShared;
    bool takeRunning = false;
    bool lossShown = false;
    bool folderNoticeShown = false;
    int folderCheckCountdown = 0; // record steps to the next check of the temporary folder
    // The notice of frames lost in a take (silence in their place).
    static juce::String lossNotice(const dorvik::RecordTick::Loss& loss, double rate);

private:
    // Documents alive in this process (outputs 1 and 2 go with the last one).
    static int liveDocuments;

    void tickMeters(dorvik::Output& out0);
    void tickView(dorvik::Output& out1);
    void tickRecording();
    // What the record step left for the message thread: the position bar, and each notice of
    // the take once. stopOnFailure: a failed write stops the transport.
    void showTakeState(bool stopOnFailure);
    bool recordStep();
    void tickPlayback(dorvik::InputBase& input);
    void setGainFromFader();
    void closeFiles(bool keepTemporary);
    bool isWholeLifeCommand(juce::CommandID id) const;
};

// The window of one document: not resizable, cascaded 20 px per window (wrapping after ten).
class DorvikApplication::DocumentWindow : public juce::DocumentWindow
{
public:
    DocumentWindow(DorvikApplication* app, juce::String name);
    ~DocumentWindow() override;

    void closeButtonPressed() override;
    void activeWindowStatusChanged() override;

    // The content document (child 0), or null.
    Document* getDocument() const;

    // The process-wide cascade index, 0 to 9.
    static int cascadeIndex;
};
