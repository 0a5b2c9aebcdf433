// Export: the export window, one export per window on a worker thread of its own, and the
// export of all open documents into one folder.
#include "app/ExportWindow.h"

#include "app/Processor.h"
#include "app/document/Document.h"
#include "data/files/BesideFile.h"
#include "ui/LookAndFeel.h"

namespace
{
using App = DorvikApplication;

std::string leafOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The target name of a document in an export of all documents: its file's name with ".wav".
std::string exportName(const Document& document)
{
    // Only the last extension is replaced, so "/a/take.dorvik" becomes "take.wav".
    const juce::File file(juce::String::fromUTF8(document.recording.fileName().c_str()));
    return leafOf(file.withFileExtension(".wav").getFullPathName().toStdString());
}

// Both the overwrite question and the job list take their paths from here, so the files asked
// about are the files written.
std::string targetIn(const juce::File& folder, const Document& document)
{
    return folder.getFullPathName().toStdString() + "/" + exportName(document);
}

// An open document's file or temporary file as a target would be destroyed by its own export.
std::string refusalFor(App& app, const std::string& target)
{
    // Every open document is checked, not only the one being exported, because a batch target can
    // land on another document's file.
    for (const auto& w : app.documents)
        if (auto* d = w != nullptr ? w->getDocument() : nullptr)
            if ((!d->recording.fileName().empty() && dorvik::files::sameFile(target, d->recording.fileName())) ||
                (!d->recording.overlay.tempName.empty() &&
                 dorvik::files::sameFile(target, d->recording.overlay.tempName)))
                return "the target is an open document's file";
    return {};
}

// Second step of a batch export: calls exportAll again with the chosen folder, at once when no
// target exists, otherwise after one question covering all the names.
void confirmExportAll(App& app, const juce::Array<juce::File>& results)
{
    // An empty result ends the export quietly, and so does a path without a last component, such
    // as the root folder.
    if (results.isEmpty() || results[0].getFileName().isEmpty())
        return;
    const juce::File folder = results[0];
    juce::StringArray existing;
    for (const auto& w : app.documents)
        if (auto* d = w != nullptr ? w->getDocument() : nullptr)
            if (juce::File(juce::String::fromUTF8(targetIn(folder, *d).c_str())).exists())
                existing.add(juce::String::fromUTF8(exportName(*d).c_str()));
    if (existing.isEmpty())
    {
        app.exportAll(folder);
        return;
    }
    juce::String text = existing.size() == 1 ? "This file already exists:\n" : "These files already exist:\n";
    for (const auto& name : existing)
        text << name << "\n";
    text << (existing.size() == 1 ? "Do you want to overwrite it?" : "Do you want to overwrite them?");
    App* application = &app;
    // The callback holds its own copy of the folder, so it does not depend on this function's
    // locals. Only result 1 starts the export.
    Document::postMessage(nullptr, {juce::MessageBoxIconType::NoIcon, text, {"OK", "Cancel"}},
                          [application, folder](int result) {
                              if (result == 1)
                                  application->exportAll(folder);
                          });
}
} // namespace

//==============================================================================
DorvikApplication::ExportWindow::ExportWindow(DorvikApplication* application, Document*)
    : juce::DocumentWindow("Export",
                           dorvik::LookAndFeel::getInstance().findColour(juce::ResizableWindow::backgroundColourId),
                           juce::DocumentWindow::allButtons, true),
      app(application),
      sink{done, peak, progress, [this](const std::string& failure) {
               // The worker calls this on its own thread, so the text goes into a locked list that
               // the timer reads, and no component is touched here.
               std::lock_guard<std::mutex> lock(failureMutex);
               failures.push_back(failure);
           }}
{
    setLookAndFeel(&dorvik::LookAndFeel::getInstance());
    setUsingNativeTitleBar(true);
    setContentNonOwned(&content, false);
    content.setSize(400, 200);
    setResizable(true, true);
    centreWithSize(400, 200);
    failureLabel.setBounds(20, 10, 360, 55);
    failureLabel.setJustificationType(juce::Justification::centredLeft);
    failureLabel.setColour(juce::Label::textColourId, juce::Colour(0xffff9600));
    progressBar.setBounds(20, 70, 360, 20);
    label.setBounds(20, 100, 360, 20);
    label.setJustificationType(juce::Justification::centred);
    button.setBounds(150, 130, 100, 25);
    button.setButtonText("Cancel");
    // Serves as Cancel and later as OK: either way the window is removed, and its destructor stops
    // a worker that is still running.
    button.onClick = [this] { removeFromApplication(); };
    for (auto* c : std::initializer_list<juce::Component*>{&failureLabel, &progressBar, &label, &button})
        content.addAndMakeVisible(c);
    setVisible(true);
    startTimer(33);
}

DorvikApplication::ExportWindow::~ExportWindow()
{
    stopTimer();
    // done doubles as the cancel request. The worker tests it on each rendering pass, so the join
    // below need not wait for the whole export.
    done.store(true);
    if (worker.joinable())
        worker.join();
    // The jobs keep the documents alive, and the worker holds raw pointers to their recordings and
    // mutexes, so they may go only after the join.
    jobs.clear();
    clearContentComponent();
    setLookAndFeel(nullptr);
}

void DorvikApplication::ExportWindow::removeFromApplication()
{
    // Removed after this click returns: the list holds the window's last reference.
    App* application = app;
    // self is only compared, never dereferenced, so a second click whose callback runs after the
    // window has gone finds nothing to remove.
    const ExportWindow* self = this;
    juce::MessageManager::callAsync([application, self] {
        if (auto* a = App::getInstance(); a == application && a != nullptr)
            a->exportWindows.remove_if([self](const auto& w) { return w.get() == self; });
    });
}

void DorvikApplication::ExportWindow::closeButtonPressed()
{
    removeFromApplication();
}

std::vector<std::string> DorvikApplication::ExportWindow::getFailures()
{
    std::lock_guard<std::mutex> lock(failureMutex);
    return failures;
}

void DorvikApplication::ExportWindow::timerCallback()
{
    shownProgress = progress.load();
    // done is read before the peak and the failures. The worker writes both before it sets done,
    // so this last tick still shows their final values although it stops the timer.
    if (done.load())
    {
        button.setButtonText("OK");
        shownProgress = 1.0;
        stopTimer();
    }
    const float p = peak.load();
    if (p > shownPeak)
    {
        label.setText(dorvik::maxLevelText(p), juce::dontSendNotification);
        shownPeak = p;
    }
    const auto list = getFailures();
    // Failures are only appended, so a changed count is enough to detect new ones.
    if (list.size() != shownFailures)
    {
        shownFailures = list.size();
        juce::StringArray lines;
        for (const auto& f : list)
            lines.add(juce::String::fromUTF8(f.c_str()));
        failureLabel.setText(lines.joinIntoString("\n"), juce::dontSendNotification);
    }
}

//==============================================================================
void DorvikApplication::export_(ExportJobs jobs)
{
    if (jobs.empty())
        return;
    auto* first = jobs.front().first != nullptr ? jobs.front().first->getDocument() : nullptr;
    auto window = std::make_shared<ExportWindow>(this, first);
    exportWindows.push_back(window);

    // Everything the worker needs of the application is taken here, on the message thread.
    std::vector<dorvik::ExportJobSpec> specs;
    for (const auto& job : jobs)
    {
        auto* document = job.first != nullptr ? job.first->getDocument() : nullptr;
        if (document == nullptr)
            continue;
        dorvik::ExportJobSpec spec;
        spec.recording = &document->recording;
        spec.documentMutex = &document->documentMutex;
        // Fader and length are read once here; moving the fader later does not change a running
        // export.
        spec.gain = dorvik::exportGain(document->getFaderDb());
        spec.lengthSeconds = document->getLengthSeconds();
        spec.target = job.second;
        spec.refusal = refusalFor(*this, job.second);
        specs.push_back(spec);
    }
    float rate = 0.0f;
    // Without an output device the rate stays 0, and each recording is rendered at its own rate.
    if (auto* device = deviceManager.getCurrentAudioDevice())
        rate = float(device->getCurrentSampleRate());
    std::unique_ptr<dorvik::InputState> engine;
    {
        // The copy is made under the state's mutex, so the worker starts from a consistent
        // snapshot.
        std::lock_guard<std::mutex> lock(processor->state.mutex);
        engine = std::make_unique<dorvik::InputState>(processor->state);
    }
    ExportWindow* w = window.get();
    // Stored before the thread starts, because the specs point into documents that these jobs keep
    // alive.
    w->jobs = jobs;
    try
    {
        w->worker = std::thread([specs, w, rate, state = std::shared_ptr<dorvik::InputState>(std::move(engine))] {
            dorvik::runExport(*state, rate, specs, w->sink);
        });
    }
    catch (const std::system_error& e)
    {
        // std::thread throws system_error when no thread can be started. Reporting it and setting
        // done lets the timer show the reason and turn the button into OK.
        w->sink.report(std::string("Unable to start the export: ") + e.what());
        w->done.store(true);
    }
}

void DorvikApplication::exportAll(juce::File folder)
{
    // A default File means that no folder is chosen yet: this first call checks the names and
    // opens the chooser, and confirmExportAll calls back with the folder.
    if (folder == juce::File())
    {
        // Target names come from the documents' file names, so one unnamed document stops the
        // whole batch.
        for (const auto& w : documents)
            if (auto* d = w != nullptr ? w->getDocument() : nullptr)
                if (d->recording.fileName().empty())
                {
                    w->toFront(true);
                    Document::postMessage(w.get(),
                                          {juce::MessageBoxIconType::NoIcon,
                                           "This file has no name. Please save or close it before batch exporting.",
                                           {"OK"}});
                    return;
                }
        ChooserRequest request;
        request.title = "Select directory to export all open documents to";
        request.patterns = "*.dorvik";
        request.flags = juce::FileBrowserComponent::canSelectDirectories;
        launchChooser(request, [this](const juce::Array<juce::File>& results) { confirmExportAll(*this, results); });
        return;
    }
    // All documents go into one job list, so they share one window and one worker and are rendered
    // in turn.
    ExportJobs jobs;
    for (const auto& w : documents)
        if (auto* d = w != nullptr ? w->getDocument() : nullptr)
            jobs.emplace_back(w, targetIn(folder, *d));
    export_(jobs);
}
