/*
 * Runs one document: its transport buttons, fader, meters and view around a recording, the
 * messages it shows, and the window that holds it. Commands arrive in perform and go to the
 * application's transport, which calls back into moveRecordingToBar and endTake and starts the
 * timer. Each timer tick reads engine outputs 0 and 1 for the displays, and while recording it
 * starts a thread that writes output 2 into the recording. documentMutex guards the recording, and
 * recordShared.mutex guards the few values the record thread hands to the message thread. Where
 * both are held at once, documentMutex is taken first.
 */
#include "app/document/Document.h"

#include "app/Processor.h"
#include "app/document/DocumentOutputs.h"
#include "data/catalogue/ConfigFile.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "engine/SoundDev.h"
#include "fft/ParallelPool.h"
#include "ui/Fonts.h"
#include "ui/LookAndFeel.h"
#include "ui/data/UiData.h"

#include <cmath>

using dorvik::uidata::TransportImage;

// When set, it receives the messages in place of an alert box, together with the function that
// takes the answer.
Document::MessageHook Document::messageHook;
// Counts the documents that exist, so that the last one to go removes the outputs they share.
int Document::liveDocuments = 0;
int DorvikApplication::DocumentWindow::cascadeIndex = 0;

namespace
{
using App = DorvikApplication;

juce::String image(TransportImage i)
{
    const auto svg = dorvik::uidata::transportSvg(i);
    return juce::String::fromUTF8(svg.data(), int(svg.size()));
}

// The rate of a new recording: the output device's, 96000 Hz without a device.
int newRecordingRate(DorvikApplication* app)
{
    if (app != nullptr)
        if (auto* device = app->deviceManager.getCurrentAudioDevice())
            if (device->getCurrentSampleRate() > 0.0)
                return int(device->getCurrentSampleRate());
    return 96000;
}

// Beams of output 0's beamformer (the meters' count until the first tick), 1 when unknown.
int output0Beams(DorvikApplication* app)
{
    // Stays 0 when the catalogue or the output is missing or the lookup throws; the result then
    // falls back to 1, so the meters have at least one channel.
    int beams = 0;
    try
    {
        auto* catalogue = dorvik::ConfigFile::getInstance();
        auto out0 = app->processor->state.getOutput(0);
        if (catalogue != nullptr && out0 != nullptr)
            catalogue->filterInfo(out0->beamformer, out0->orientation, nullptr, nullptr, &beams, nullptr);
    }
    catch (...)
    {}
    return beams > 0 ? beams : 1;
}

bool microphoneFound()
{
    return !dorvik::deviceRegistry().empty();
}

// Box results as JUCE gives them for one to three buttons: 1, 2, ..., the last one 0.
class MessageDone : public juce::ModalComponentManager::Callback
{
public:
    // The function may be empty; modalStateFinished checks it before the call.
    explicit MessageDone(std::function<void(int)> f) : done(std::move(f)) {}
    void modalStateFinished(int result) override
    {
        if (done)
            done(result);
    }
    std::function<void(int)> done;
};
} // namespace

void Document::showMessage(const Message& message, std::function<void(int)> done)
{
    postMessage(this, message, std::move(done));
}

namespace
{
// The innermost batch alive, null when there is none. It is a plain pointer without a lock, so
// batches and messages belong on one thread.
Document::MessageBatch* collecting = nullptr;
}

// Remembers the batch that was collecting before, so batches can be nested. They must end in the
// reverse order of their creation, or collecting would point to a batch that is gone.
Document::MessageBatch::MessageBatch() : outer(collecting)
{
    collecting = this;
}

Document::MessageBatch::~MessageBatch()
{
    collecting = outer;
}

// A message takes one of three ways: into the collecting batch, to messageHook, or into an alert
// box. The batch takes only messages without buttons, because one with buttons needs an answer
// from the user.
void Document::postMessage(juce::Component* associated, const Message& message, std::function<void(int)> done)
{
    if (collecting != nullptr && message.buttons.isEmpty())
    {
        collecting->messages.push_back(message);
        // Reports 0, as the single OK button would, but from a later turn of the message loop, so
        // the caller is finished with its own work before done runs, just as with a real box.
        if (done)
            juce::MessageManager::callAsync([done] { done(0); });
        return;
    }
    if (messageHook)
    {
        messageHook(message, std::move(done));
        return;
    }
    auto options = juce::MessageBoxOptions().withIconType(message.icon).withTitle("Dorvik").withMessage(message.text);
    if (message.buttons.isEmpty())
        options = options.withButton("OK");
    for (const auto& b : message.buttons)
        options = options.withButton(b);
    // A component that is not on screen, such as a document still being built, is not used to
    // place the box.
    if (associated != nullptr && associated->isShowing())
        options = options.withAssociatedComponent(associated);
    // JUCE owns the callback object and deletes it after the box has closed, so nothing here keeps
    // the pointer.
    juce::AlertWindow::showAsync(options, new MessageDone(std::move(done)));
}

//==============================================================================
Document::Document(DorvikApplication* app)
    : FlexGroup(2, false, 3),
      application(app),
      recording(newRecordingRate(app), 84),
      view(30, 24000.0f, dorvik::LookAndFeel::getInstance().viewSize),
      gainParameter("gain", "gain", juce::NormalisableRange<float>(0.0f, 1000000.0f, 0.01f), 1.0f)
{
    // The font first: a text measured before it would keep JUCE's default typeface.
    dorvik::installInterfaceFont();

    stopButton.setImage(image(TransportImage::stop));
    playButton.setImage(image(TransportImage::play));
    rewButton.setImage(image(TransportImage::rew));
    ffButton.setImage(image(TransportImage::ff));
    for (auto* b : {&stopButton, &playButton, &rewButton, &ffButton})
        buttonRow.addAndMakeVisible(b);
    recButton.setImage(image(TransportImage::rec));
    recButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xffbb4444));
    recButton.setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xffbb4444));
    buttonRow.addAndMakeVisible(recButton);
    monitorButton.setImage(image(TransportImage::monitor));
    // Monitor is tied to its command here and stays so. The five other buttons get their commands
    // in bindTransport and lose them in unbindTransport, as the window gains and loses the focus.
    monitorButton.setCommandToTrigger(&app->commandManager, App::cmdMonitor, true);
    buttonRow.addAndMakeVisible(monitorButton);

    positionBar.setLength(0.0);
    positionBar.setPosition(0.0);
    positionBar.seekCallback = [this] { seek(); };
    positionBar.draggingChanged = [this](bool on) {
        // The processor has one dragging flag for the whole application, so a bar held in another
        // document must not set it. setTransportMode copies the bar's state when a document takes
        // over the transport.
        if (application->activeDocument.load() != this)
            return;
        // What plays fades out before the held bar mutes it.
        if (on)
            application->processor->fadeOut();
        application->processor->dragging.store(on);
        if (!on)
            application->processor->resumeFade();
    };

    // Only a starting value: tickMeters sets the channel count again on each tick. The two rates
    // below must agree with that method, which hands over 24000 / 30 = 800 frames at a time.
    meters.setNumChannels(output0Beams(app));
    meters.setRate(30);
    meters.setSampleRate(24000);
    meters.setGainSource(&gainParameter);

    // The gain belongs to the application and not to the document, so a new document places its
    // fader at the gain in use.
    const float g = application->gain.load();
    // The logarithm of 0 is minus infinity, so a gain of practically zero goes straight to the
    // bottom of the fader. A gain of 1 gives 0 dB, and 0.1 gives -20 dB.
    fader.setValue(g < 1e-12f ? 0.0 : double(faderScale.dbToPosition(20.0f * std::log10(g))),
                   juce::sendNotificationAsync);
    fader.onValueChange = [this] { setGainFromFader(); };
    gainParameter.setValueNotifyingHost(gainParameter.convertTo0to1(g));
    // Stores the gain as the fader now gives it, so that the sound, the meters and the fader start
    // from the same number.
    setGainFromFader();

    menuBar.setBounds(menuBar.getX(), menuBar.getY(), 100, int(dorvik::LookAndFeel::getInstance().titleHeight * 1.25));
    menuBar.setModel(app);
    addAndMakeVisible(menuBar);

    addAndMakeVisible(mainRow);
    mainRow.addAndMakeVisible(leftColumn);
    mainRow.addAndMakeVisible(gainGroup);
    transportFrame.addAndMakeVisible(positionBar);
    transportFrame.addAndMakeVisible(buttonRow);
    gainGroup.addAndMakeVisible(fader);
    gainGroup.addAndMakeVisible(meters);
    gainGroup.setText("Gain [Pa/FS]");
    leftColumn.addAndMakeVisible(viewGroup);
    leftColumn.addAndMakeVisible(transportFrame);
    viewGroup.setText("Front");
    viewGroup.addAndMakeVisible(view);
    viewGroup.addAndMakeVisible(backLabel);

    const auto natural = getNaturalSize();
    setBounds(0, 0, natural.getWidth(), natural.getHeight());

    // Paired with the decrement in the destructor, which takes outputs 1 and 2 away when the count
    // is back at 0.
    ++liveDocuments;
    {
        auto& proc = *application->processor;
        auto token = proc.state.lock(proc.input);
        // Outputs 1 and 2 are shared by all documents; a running capture is left alone.
        dorvik::addDocumentOutputs(token->state());
    }

    const auto again = getNaturalSize();
    setBounds(0, 0, again.getWidth(), again.getHeight());
}

Document::~Document()
{
    // The take's thread first: it writes the recording.
    recordThread.stop();
    // No tick may run from here on, since timerCallback uses the recording and the engine input.
    stopTimer();
    // Also tells code that looks up the active document, such as a late callback, that this one no
    // longer takes part.
    if (application->activeDocument.load() == this)
        application->activeDocument.store(nullptr);
    // No engine state may keep reading the recording once it goes.
    application->processor->detachRecording(&recording);
    // Outputs 1 and 2 stay while another document exists.
    if (--liveDocuments == 0)
    {
        auto& proc = *application->processor;
        auto token = proc.state.lock(proc.input);
        dorvik::removeDocumentOutputs(token->state());
    }
    // A modified recording is kept for the next start; only "Don't save", a save or a load
    // deletes it.
    std::lock_guard<std::mutex> lock(documentMutex);
    // Runs last, when neither the record thread nor the engine state uses the recording any more.
    closeFiles(true);
}

// keepTemporary matters only for a modified recording, which is then released instead of closed.
// An unmodified one is closed either way.
void Document::closeFiles(bool keepTemporary)
{
    if (keepTemporary && recording.isModified())
        recording.release();
    else
        recording.overlay.close();
}

//==============================================================================
void Document::setGainFromFader()
{
    // Converts the fader's position to decibels and those to a factor: 20 dB becomes 10 to the
    // power of 1, which is 10, and -20 dB becomes 0.1.
    const float dB = faderScale.positionToDb(float(fader.getValue()));
    const float g = std::pow(10.0f, dB / 20.0f);
    application->gain.store(g);
    // The parameter carries the same gain to the meters, which were given it as their gain source.
    // JUCE parameters take values from 0 to 1, hence the conversion.
    gainParameter.setValueNotifyingHost(gainParameter.convertTo0to1(g));
}

double Document::getFaderDb() const
{
    return double(faderScale.positionToDb(float(fader.getValue())));
}

// True also for an unmodified recording that has a file. Save is then enabled but perform skips
// it, while Save As goes ahead.
bool Document::canSave() const
{
    return recording.isModified() || !recording.fileName().empty();
}

// The exact opposite of canSave: no file name and no change. A new condition in one of the two
// belongs in the other as well.
bool Document::isReusable() const
{
    return recording.fileName().empty() && !recording.isModified();
}

// Null while the document has no parent, as during its own constructor, or when the parent is
// another kind of component; callers must check.
DorvikApplication::DocumentWindow* Document::getWindow() const
{
    return dynamic_cast<DorvikApplication::DocumentWindow*>(getParentComponent());
}

void Document::fitToContent()
{
    const auto natural = getNaturalSize();
    setBounds(0, 0, natural.getWidth(), natural.getHeight());
}

// Width comes from the main row with its margins, and height adds the menu bar on top. The minimum
// equals the preferred size, so a layout cannot shrink the document below its content.
juce::FlexItem Document::getFlexItem()
{
    const auto row = mainRow.getFlexItem();
    const float width = row.margin.left + row.minWidth + row.margin.right;
    const float height = float(menuBar.getHeight()) + row.margin.top + row.minHeight + row.margin.bottom;
    juce::FlexItem item(width, height, *this);
    item.minWidth = width;
    item.minHeight = height;
    item.currentBounds = {0.0f, 0.0f, width, height};
    return item;
}

void Document::relayout()
{
    const auto natural = getNaturalSize();
    // The menu bar is not part of the flex layout's width, so it is stretched to the natural width
    // by hand and keeps its height.
    menuBar.setBounds(menuBar.getX(), menuBar.getY(), natural.getWidth(), menuBar.getHeight());
    layoutChildren({0, 0, natural.getWidth(), natural.getHeight()});
    if (getWidth() != 0 && getHeight() != 0)
        if (auto* window = getWindow())
        {
            // The window is larger than its content by the border, so the border is added back to
            // the document's size.
            const auto border = window->getContentComponentBorder();
            window->setSize(getWidth() + border.getLeftAndRight(), getHeight() + border.getTopAndBottom());
        }
}

//==============================================================================
void Document::bindTransport()
{
    auto* cm = &application->commandManager;
    stopButton.setCommandToTrigger(cm, App::cmdStop, true);
    playButton.setCommandToTrigger(cm, App::cmdPlay, true);
    rewButton.setCommandToTrigger(cm, App::cmdRew, true);
    ffButton.setCommandToTrigger(cm, App::cmdFF, true);
    recButton.setCommandToTrigger(cm, App::cmdRec, true);
    // Each document has its own fader but the gain is shared, so the document that takes the
    // transport also puts its fader's gain into effect.
    setGainFromFader();
    cm->registerAllCommandsForTarget(this);
    transportBound = true;
}

// Undoes the button links of bindTransport, so that a window in the background no longer shows or
// triggers the transport's state. The Monitor button keeps its command.
void Document::unbindTransport()
{
    for (auto* b : {&stopButton, &playButton, &rewButton, &ffButton, &recButton})
        b->setCommandToTrigger(nullptr, 0, false);
    if (application->monitoring.load())
        resetDisplays();
    transportBound = false;
}

void Document::resetDisplays()
{
    view.reset();
    meters.reset();
}

// Called by the position bar. It does nothing unless this document is the active one and the
// engine plays from a file; with a microphone as input the cast gives null.
void Document::seek()
{
    auto in = dorvik::loadInput(application->processor->input);
    auto* file = dynamic_cast<dorvik::FileInput*>(in.get());
    if (file == nullptr || application->activeDocument.load() != this)
        return;
    std::lock_guard<std::mutex> lock(documentMutex);
    // The bar holds seconds and the processor wants frames: 2.5 s at 48000 Hz is frame 120000. The
    // processor reads the recording during the call, which is why the mutex is held.
    application->processor->seek(*file, int64_t(positionBar.getPosition() * recording.sampleRate()));
}

// Called by setTransportMode before playback or a take begins. When it returns false, that method
// gives up the change and the old mode stays, so a take starts only after beginTake has succeeded.
bool Document::moveRecordingToBar(bool armRecording)
{
    // Filled under the mutex but shown after its release, so that no message code runs while the
    // recording is locked.
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(documentMutex);
        // To the nearest frame: the bar of a take that ended shows its end exactly.
        const auto frame = int64_t(std::llround(positionBar.getPosition() * recording.sampleRate()));
        // The second argument picks the origin: 0 counts from the start of the recording, 2 from
        // its end.
        recording.seekFrames(frame, 0);
        if (!armRecording)
            return true;
        recorder.arm();
        try
        {
            // Recovery after a crash finds the take and the saved document it records over.
            recording.beginTake();
            return true;
        }
        catch (const std::string& e)
        {
            failure = e;
        }
        catch (const char* e)
        {
            // A thrown null pointer cannot be made into a string, so it gets a general text.
            failure = e != nullptr ? e : "Write error";
        }
    }
    showMessage({juce::MessageBoxIconType::WarningIcon, "Unable to record: " + juce::String(failure), {}});
    return false;
}

// Finishes a take in a fixed order: stop the thread, write the frames it still kept, show the
// final state, close the take. setTransportMode calls it, so showTakeState gets false and does not
// start another mode change from inside this one.
void Document::endTake()
{
    // Once the thread has stopped, the recorder and the take's other fields belong to this thread
    // alone.
    recordThread.stop();
    // What the last steps kept while the document was held.
    if (recorder.keptFrames() > 0)
    {
        auto in = dorvik::loadInput(application->processor->input);
        // The input may already be gone; the kept frames are still written, with empty metadata.
        const dorvik::Metadata metadata = in != nullptr ? in->metadata() : dorvik::Metadata{};
        std::lock_guard<std::mutex> lock(documentMutex);
        // This is the place where both mutexes are held together. recordStep takes them one after
        // the other, so the two cannot block each other.
        std::lock_guard<std::mutex> sharedLock(recordShared.mutex);
        try
        {
            recorder.writeKept(recording, metadata, recordShared.bar);
        }
        catch (const std::string& e)
        {
            // Left in the shared state, from where showTakeState below picks it up and tells the
            // user.
            recordShared.failure = e;
        }
        catch (...)
        {
            recordShared.failure = "Write error";
        }
    }
    // The steps after the timer's last look: the bar ends where the take ended (the next take
    // starts there, not over this one's last frames) and a loss or failure there is told.
    if (takeRunning)
        showTakeState(false);
    // Makes the next tickRecording begin a new take, with its notices and its shared state reset.
    takeRunning = false;
    std::lock_guard<std::mutex> lock(documentMutex);
    try
    {
        // An error here must not keep the transport from leaving record mode, so it is swallowed.
        recording.endTake();
    }
    catch (...)
    {}
}

//==============================================================================
juce::ApplicationCommandTarget* Document::getNextCommandTarget()
{
    // Commands that this document does not handle go on to a target further up the component tree.
    return findFirstTargetParentComponent();
}

void Document::getAllCommands(juce::Array<juce::CommandID>& commands)
{
    commands.addArray({App::cmdClose, App::cmdSave, App::cmdSaveAs, App::cmdExport, App::cmdPause, App::cmdPlay,
                       App::cmdStop, App::cmdRec, App::cmdRew, App::cmdMonitor, App::cmdFF});
}

void Document::getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& result)
{
    const auto ctrl = juce::ModifierKeys::commandModifier;
    // The mode is shared by all documents, so Play and Rec are ticked only where this document
    // also owns the transport.
    const bool active = application->activeDocument.load() == this;
    const int mode = application->transportMode.load();
    // setInfo clears the flags: JUCE asks with isDisabled preset, and a command without a
    // condition of its own is active.
    switch (id)
    {
    case App::cmdClose:
        result.setInfo("Close", {}, {}, 0);
        result.defaultKeypresses.add(juce::KeyPress('w', ctrl, 'w'));
        break;
    case App::cmdSave:
        result.setInfo("Save", {}, {}, 0);
        result.defaultKeypresses.add(juce::KeyPress('s', ctrl, 's'));
        result.setActive(canSave());
        break;
    case App::cmdSaveAs:
        result.setInfo("Save As...", {}, {}, 0);
        result.defaultKeypresses.add(juce::KeyPress('s', ctrl | juce::ModifierKeys::shiftModifier, 'S'));
        result.setActive(canSave());
        break;
    case App::cmdExport:
        result.setInfo("Export...", {}, {}, 0);
        result.defaultKeypresses.add(juce::KeyPress('e', ctrl, 'e'));
        break;
    case App::cmdPause:
        result.setInfo("Pause", {}, {}, 0);
        break;
    case App::cmdPlay:
        result.setInfo("Play", {}, {}, 0);
        result.defaultKeypresses.add(juce::KeyPress(juce::KeyPress::spaceKey, 0, ' '));
        result.setTicked(mode == 1 && active);
        break;
    case App::cmdStop:
        result.setInfo("Stop", {}, {}, 0);
        break;
    case App::cmdRec:
        result.setInfo("Rec", {}, {}, 0);
        result.defaultKeypresses.add(juce::KeyPress(juce::KeyPress::spaceKey, juce::ModifierKeys::altModifier, 0));
        result.setTicked(mode == 3 && active);
        result.setActive(microphoneFound());
        break;
    case App::cmdRew:
        result.setInfo("Rew", {}, {}, 0);
        result.defaultKeypresses.add(juce::KeyPress(juce::KeyPress::homeKey));
        break;
    case App::cmdMonitor:
        result.setInfo("Monitor", {}, {}, 0);
        result.setTicked(application->monitoring.load());
        result.setActive(microphoneFound());
        break;
    case App::cmdFF:
        result.setInfo("FF", {}, {}, 0);
        result.defaultKeypresses.add(juce::KeyPress(juce::KeyPress::endKey));
        break;
    default:
        break;
    }
}

// Returns true for a command it handles even when its condition makes it do nothing, and false
// passes the command on to the next target. documentMutex must be free when a mode change is asked
// for, because moveRecordingToBar and endTake lock it and a std::mutex cannot be locked twice by
// one thread.
bool Document::perform(const InvocationInfo& info)
{
    const bool active = application->activeDocument.load() == this;
    const int mode = application->transportMode.load();
    switch (info.commandID)
    {
    case App::cmdClose:
        close(false, false);
        return true;
    case App::cmdSave:
        if (recording.isModified())
            save(recording.fileName(), false, false);
        return true;
    case App::cmdSaveAs:
        if (canSave())
            saveAs(false, false);
        return true;
    case App::cmdExport:
        export_();
        return true;
    case App::cmdPlay:
        // Play works as a switch: it stops this document if it is playing, and otherwise starts
        // it, provided the bar has a length to play.
        if (mode == 1 && active)
            application->setTransportMode(0, this);
        else if (positionBar.getLength() > 0.0)
            application->setTransportMode(1, this);
        return true;
    case App::cmdStop:
        application->setTransportMode(0, this);
        return true;
    case App::cmdRec:
        // Rec is a switch too. Pressed here while another document records, it asks for mode 3 for
        // this document, and setTransportMode ends the other take first.
        application->setTransportMode(mode == 3 && active ? 0 : 3, this);
        return true;
    case App::cmdRew:
        positionBar.setPosition(0.0);
        application->setTransportMode(0, this);
        {
            std::lock_guard<std::mutex> lock(documentMutex);
            recording.seekFrames(0, 0);
        }
        return true;
    case App::cmdMonitor:
        application->setMonitoring(!application->monitoring.load(), this);
        return true;
    case App::cmdFF:
        // Stops before it looks for the end, because ending a take can still write kept frames and
        // so move the end.
        application->setTransportMode(0, this);
        {
            std::lock_guard<std::mutex> lock(documentMutex);
            recording.seekFrames(0, 2);
            // After the seek to the end, the position is the recording's length in frames; 96000
            // frames at 48000 Hz put the bar at 2 s.
            positionBar.setPosition(double(recording.positionFrames()) / recording.sampleRate());
        }
        return true;
    default:
        return false;
    }
}

//==============================================================================
void Document::timerCallback()
{
    // The local pointer keeps this input alive for the whole tick, even if a new configuration
    // replaces it meanwhile.
    auto in = dorvik::loadInput(application->processor->input);
    if (in == nullptr || application->activeDocument.load() != this)
        return;
    const auto out0 = in->getOutput(0);
    const auto out1 = in->getOutput(1);
    const auto out2 = in->getOutput(2);
    const int mode = application->transportMode.load();
    // Playback and recording move the displays even when Monitor is off.
    const bool audible = application->monitoring.load() || mode == 1 || mode == 3;
    if (out0 != nullptr && audible)
        tickMeters(*out0);
    if (out1 != nullptr && audible)
        tickView(*out1);
    if (out2 != nullptr && mode == 3)
        tickRecording();
    if (mode == 1)
        tickPlayback(*in);
}

void Document::tickMeters(dorvik::Output& out0)
{
    const int c = out0.numChannels();
    // Set on each tick, since a change of beamformer can change the number of channels.
    meters.setNumChannels(c);
    // 800 frames, the audio of one display step. The buffer starts as zeros and has room for that
    // many frames of each channel.
    const int n = 24000 / 30;
    std::vector<float> buffer(size_t(c) * size_t(n), 0.0f);
    out0.renderRecent(24000.0f, n, buffer.data());
    meters.process(buffer.data(), n);
}

void Document::tickView(dorvik::Output& out1)
{
    // Output 1 feeds only the view, so its processing is driven from this timer; output 0 is
    // rendered by the audio callback.
    out1.process(dorvik::processPool);
    // The view reads first-order AmbiX (4 channels); another beamformer is not shown.
    if (out1.numChannels() != 4)
        return;
    // One step is 800 frames and the view gets two, 1600, so neighbouring analyses share about
    // half of their audio.
    const auto m = int64_t(24000.0f / 30.0f);
    std::vector<float> buffer(size_t(out1.numChannels()) * size_t(2 * m), 0.0f);
    out1.renderRecent(24000.0f, int(2 * m), buffer.data());
    view.analyse(buffer.data());
}

// The first tick of a take prepares the shared state and starts the record thread; later ticks
// only show what the thread reports.
void Document::tickRecording()
{
    if (!takeRunning)
    {
        takeRunning = true;
        lossShown = false;
        folderNoticeShown = false;
        // Zero makes the first step check the folder at once, because the counter is lowered
        // before it is compared. These fields are set before the thread starts, so they need no
        // lock.
        folderCheckCountdown = 0;
        {
            std::lock_guard<std::mutex> lock(recordShared.mutex);
            // The thread must not touch the bar component, so it works on this copy, starting from
            // where the bar stands.
            recordShared.bar = {positionBar.getLength(), positionBar.getPosition()};
            recordShared.loss = {};
            recordShared.failure.clear();
            recordShared.folderLost = false;
        }
        // The audio thread's id goes along so that the record thread can be ranked below it.
        recordThread.start([this] { return recordStep(); }, std::chrono::milliseconds(33),
                           application->processor->audioThreadId.load());
    }
    showTakeState(true);
}

// Copies the shared values under the lock and does the slower interface work after it, so the
// record thread is not held up. With stopOnFailure a failure also stops the transport; endTake
// passes false because the transport is changing already.
void Document::showTakeState(bool stopOnFailure)
{
    dorvik::RecordTick::Bar bar;
    dorvik::RecordTick::Loss loss;
    std::string failure;
    bool folderLost = false;
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(recordShared.mutex);
        bar = recordShared.bar;
        loss = recordShared.loss;
        failure = std::move(recordShared.failure);
        // Taken out so that a failure is told once. A moved-from string has no defined content,
        // hence the explicit clear.
        recordShared.failure.clear();
        folderLost = recordShared.folderLost;
        folder = recordShared.folder;
    }
    if (bar.length != positionBar.getLength())
        positionBar.setLength(bar.length);
    positionBar.setPosition(bar.position);
    // The loss and the lost folder stay set in the shared state, so these flags limit each notice
    // to one per take.
    if (folderLost && !folderNoticeShown)
    {
        folderNoticeShown = true;
        showMessage({juce::MessageBoxIconType::WarningIcon,
                     "The temporary folder " + juce::String::fromUTF8(folder.c_str()) +
                         " can no longer be written. Recording goes on, but save the recording soon: it cannot "
                         "be recovered after a crash.",
                     {}});
    }
    if (loss.frames > 0 && !lossShown)
    {
        lossShown = true;
        showMessage({juce::MessageBoxIconType::WarningIcon, lossNotice(loss, recording.sampleRate()), {}});
    }
    // Stopping runs endTake, which comes back to this method. The failure has left the shared
    // state by then, so the inner call does not show it again.
    if (!failure.empty())
    {
        // What was written stays in the temporary file (savable, recoverable).
        if (stopOnFailure)
            application->setTransportMode(0, this);
        showMessage({juce::MessageBoxIconType::WarningIcon, "Unable to record: " + juce::String(failure), {}});
    }
}

// One step on the record thread: process output 2, write its new frames and publish the result. It
// returns false only after a failure, and true also when there is nothing to do yet.
bool Document::recordStep()
{
    auto in = dorvik::loadInput(application->processor->input);
    // The thread can run a step while the transport is still changing, so the input, the document
    // and the mode are checked afresh each time.
    if (in == nullptr || application->activeDocument.load() != this || application->transportMode.load() != 3)
        return true;
    const auto out2 = in->getOutput(2);
    if (out2 == nullptr)
        return true;
    out2->process(dorvik::processPool);
    const int64_t settledFrom = out2->settledFrom.load();
    // Input frames per frame of the recording: 96000 Hz into a 48000 Hz recording gives 2.
    const double ratio = double(in->sampleRate()) / recording.sampleRate();
    dorvik::RecordTick::Bar bar;
    {
        // Locked just for the copy, so that the message thread does not wait for the disk writing
        // that follows.
        std::lock_guard<std::mutex> lock(recordShared.mutex);
        bar = recordShared.bar;
    }
    std::string failure;
    dorvik::RecordTick::Loss loss;
    bool folderLost = false;
    std::string folder;
    {
        // Only tries the lock: waiting here would stop the reading of output 2.
        std::unique_lock<std::mutex> lock(documentMutex, std::try_to_lock);
        if (!lock.owns_lock())
        {
            // A long save holds the document: the new frames wait here rather than in
            // output 2's ring, which holds half a second.
            recorder.keep(*out2, ratio, recording.sampleRate());
            return true;
        }
        try
        {
            // Kept frames are older than those in output 2's ring, so they go into the recording
            // first to keep the take in order. Output 2 can be processed further during that
            // writing.
            if (recorder.keptFrames() > 0)
                recorder.writeKept(recording, in->metadata(), *out2, ratio,
                                   [&out2] { out2->process(dorvik::processPool); });
            recorder.tick(*out2, ratio, recording, in->metadata(), bar, settledFrom);
        }
        catch (const std::string& e)
        {
            failure = e;
        }
        catch (const char* e)
        {
            failure = e != nullptr ? e : "Write error";
        }
        catch (const std::exception& e)
        {
            failure = e.what();
        }
        // Read after a failure as well, so a gap found before the error is still reported.
        loss = recorder.getLoss();
        // About once a second.
        if (--folderCheckCountdown <= 0)
        {
            // 30 steps of 33 ms are 990 ms.
            folderCheckCountdown = 30;
            folderLost = !recording.overlay.tempFolderWritable();
            if (folderLost)
                folder = dorvik::files::folderOf(recording.overlay.tempName);
        }
    }
    std::lock_guard<std::mutex> lock(recordShared.mutex);
    recordShared.bar = bar;
    recordShared.loss = loss;
    recordShared.failure = failure;
    // Set once and not cleared before the next take, so a folder that becomes writable again does
    // not hide the notice from a timer that has yet to look.
    if (folderLost && !recordShared.folderLost)
    {
        recordShared.folderLost = true;
        recordShared.folder = folder;
    }
    return failure.empty();
}

// Puts the gap's length and start into words. At 48000 Hz, 24000 lost frames from frame 3000000
// give 0.5 s and 62.5 s, which is 1 minute and 2.5 seconds; padding to four characters makes it
// 1:02.5.
juce::String Document::lossNotice(const dorvik::RecordTick::Loss& loss, double rate)
{
    const double at = double(loss.atFrame) / rate;
    const int minutes = int(at / 60.0);
    return "The recording lost " + juce::String(double(loss.frames) / rate, 1) + " s of audio from " +
           juce::String(minutes) + ":" + juce::String(at - 60.0 * minutes, 1).paddedLeft('0', 4) +
           " on (the computer was too busy); silence fills the gap.";
}

void Document::tickPlayback(dorvik::InputBase& input)
{
    // Null for a microphone. While the user holds the bar, the tick must not move it from under
    // the pointer.
    auto* file = dynamic_cast<dorvik::FileInput*>(&input);
    if (file == nullptr || positionBar.dragging)
        return;
    // Carried out of the locked block, so that the mode change runs with documentMutex free.
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(documentMutex);
        // Reading the recording is done here, on the message thread and under its mutex, to keep
        // file access out of the audio callback.
        file->readFromFile(0.0f);
        // The audio thread publishes the position in frames, and the bar shows seconds.
        positionBar.setPosition(application->processor->playPosition.load() / recording.sampleRate());
        // Moves to the end so that positionFrames gives the length. Playback has ended when the
        // reader stands beyond it; standing exactly on the end is not enough.
        recording.seekFrames(0, 2);
        ended = file->reader.getPosition() > recording.positionFrames();
    }
    if (ended)
        application->setTransportMode(0, this);
}

//==============================================================================
DorvikApplication::DocumentWindow::DocumentWindow(DorvikApplication* app, juce::String name)
    : juce::DocumentWindow(
          name, juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId),
          juce::DocumentWindow::allButtons, true)
{
    setLookAndFeel(&dorvik::LookAndFeel::getInstance());
    setUsingNativeTitleBar(true);
    // The window owns the document from here on and takes its size from it.
    setContentOwned(new Document(app), true);
    setResizable(false, false);
    auto* document = getDocument();
    // Without a display for the window, an area of 1280 by 800 stands in.
    const auto area = juce::Desktop::getInstance().getDisplays().getDisplayForRect(getScreenBounds()) != nullptr ?
                          juce::Desktop::getInstance().getDisplays().getDisplayForRect(getScreenBounds())->userArea :
                          juce::Rectangle<int>(0, 0, 1280, 800);
    // Each new window sits 20 pixels further right and down, and the eleventh starts over. In an
    // area 1920 wide from 0, a document 800 wide with c = 3 gets x = 960 - 400 + 60 = 620.
    const int c = cascadeIndex;
    cascadeIndex = (cascadeIndex + 1) % 10;
    const int x = area.getX() + area.getWidth() / 2 - document->getWidth() / 2 + 20 * c;
    const int y = area.getY() + area.getHeight() / 2 - document->getHeight() / 2 + 20 * c;
    // Inside the work area (a window larger than the area keeps the area's top-left corner).
    setTopLeftPosition(juce::jmax(area.getX(), juce::jmin(x, area.getRight() - getWidth())),
                       juce::jmax(area.getY(), juce::jmin(y, area.getBottom() - getHeight())));
    setVisible(true);
}

DorvikApplication::DocumentWindow::~DocumentWindow()
{
    // Deletes the document while the window's look and feel is still set. JUCE wants the pointer
    // cleared before the component goes.
    clearContentComponent();
    setLookAndFeel(nullptr);
}

Document* DorvikApplication::DocumentWindow::getDocument() const
{
    // Null once the content has been cleared, so the window's event methods check it.
    return dynamic_cast<Document*>(getContentComponent());
}

void DorvikApplication::DocumentWindow::closeButtonPressed()
{
    if (auto* document = getDocument())
        document->close(false, false);
}

void DorvikApplication::DocumentWindow::activeWindowStatusChanged()
{
    auto* document = getDocument();
    if (document == nullptr)
        return;
    // transportBound makes repeated notices of the same state harmless: binding and unbinding
    // happen only on a real change.
    if (isActiveWindow() && !document->transportBound)
    {
        document->bindTransport();
        document->application->commandManager.commandStatusChanged();
    }
    else if (!isActiveWindow() && document->transportBound)
        document->unbindTransport();
}
