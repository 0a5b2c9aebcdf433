// Loading, recovery, saving, closing and the export choice of a document's recording.
#include "app/document/Document.h"

#include "app/Processor.h"

namespace
{
using App = DorvikApplication;

juce::String leafName(const std::string& path)
{
    // Only a forward slash separates: "/takes/a.dorvik" gives "a.dorvik", a path without a slash
    // is used whole, and one that ends in a slash gives an empty name.
    const auto slash = path.find_last_of('/');
    return juce::String::fromUTF8((slash == std::string::npos ? path : path.substr(slash + 1)).c_str());
}

// The text a file operation raised.
template <typename F>
bool attempt(F&& f, juce::String& failure)
{
    // Strings and C strings are caught beside std::exception because operations may throw them as
    // plain text. An exception of another type passes through to the caller. On success failure
    // keeps its old content.
    try
    {
        f();
        return true;
    }
    catch (const std::string& e)
    {
        failure = juce::String::fromUTF8(e.c_str());
    }
    catch (const char* e)
    {
        failure = e != nullptr ? e : "Unknown error";
    }
    catch (const std::exception& e)
    {
        failure = e.what();
    }
    return false;
}

// Opens the document's recording with `open` under its mutex and shows it from its start.
template <typename F>
bool openRecording(Document& document, F&& open, juce::String& failure)
{
    // The lock lives inside the lambda, so a throw unwinds it before attempt returns. Callers can
    // then take documentMutex again, as recover does, or show a message without holding it. If
    // open throws, the position bar keeps its old length and position.
    return attempt(
        [&] {
            std::lock_guard<std::mutex> lock(document.documentMutex);
            open(document.recording);
            const int64_t frames = document.recording.lengthFrames();
            // The bar works in seconds: 480000 frames at a rate of 48000 show as a length of 10.0.
            document.positionBar.setLength(double(frames) / document.recording.sampleRate());
            document.positionBar.setPosition(0.0);
            document.recording.seekFrames(0, 0);
        },
        failure);
}

// The save question's answer.
class YesNo : public juce::ModalComponentManager::Callback
{
public:
    YesNo(Document* d, bool q) : document(d), quitting(q) {}
    void modalStateFinished(int result) override
    {
        // The pointer turns null when the document is deleted while the question is still open.
        if (document == nullptr)
            return;
        // The results follow the button order in close: 1 is "Save", under the recording's own
        // name, and 2 is "Don't save", which forces the close. "Cancel" gives 0 and leaves the
        // document open.
        if (result == 1)
            document->save({}, true, quitting);
        else if (result == 2)
            document->close(true, quitting);
    }
    juce::Component::SafePointer<Document> document;
    bool quitting;
};
} // namespace

bool Document::load(const std::string& path)
{
    juce::String failure;
    const bool ok = openRecording(
        *this, [&](RecordingFile& r) { r.openFile(path); }, failure);
    if (!ok)
    {
        showMessage({juce::MessageBoxIconType::NoIcon,
                     "Unable to open file " + juce::String::fromUTF8(path.c_str()) + ": " + failure,
                     {}});
        return false;
    }
    if (auto* top = getTopLevelComponent())
        top->setName(leafName(path));
    application->commandManager.commandStatusChanged();
    return true;
}

bool Document::recover(const std::string& path)
{
    juce::String failure;
    const bool ok = openRecording(
        *this, [&](RecordingFile& r) { r.recover(path); }, failure);
    if (!ok)
    {
        // The leftover is not ours to delete: the forced close that follows finds no temporary
        // file, and the next start offers it again.
        {
            // std::mutex is not recursive; this lock works because openRecording has already given
            // up its own.
            std::lock_guard<std::mutex> lock(documentMutex);
            recording.release();
        }
        showMessage({juce::MessageBoxIconType::WarningIcon, "Unable to recover file:" + failure, {}});
        return false;
    }
    showMessage({juce::MessageBoxIconType::InfoIcon,
                 "Recovered unsaved temporary file.\nSave the file to keep it,\nclose the file to delete it.",
                 {}});
    application->commandManager.commandStatusChanged();
    return true;
}

namespace
{
// Saves the recording to path (empty: its own name); false, with the message shown, when the
// save failed.
bool saveRecording(Document& document, const std::string& path)
{
    juce::String failure;
    const bool ok = attempt(
        [&] {
            // An export worker may be using the recording, so the whole write happens under the
            // mutex. It is released before the command status update and the message box, which
            // run on success and on failure alike.
            std::lock_guard<std::mutex> lock(document.documentMutex);
            document.recording.save(path);
        },
        failure);
    document.application->commandManager.commandStatusChanged();
    if (!ok)
        document.showMessage({juce::MessageBoxIconType::WarningIcon, "Unable to save: " + failure, {}});
    return ok;
}
} // namespace

void Document::save(const std::string& path, bool closeAfter, bool quitting)
{
    // A recording without a name cannot be saved in place, so the chooser takes over. Both flags
    // travel with it, and a pending close resumes once the file is written.
    if (path.empty() && recording.fileName().empty())
    {
        saveAs(closeAfter, quitting);
        return;
    }
    // The close is not forced: a recording that still counts as modified after the save brings the
    // question up again instead of being dropped. A failed save leaves the document open.
    if (saveRecording(*this, path) && closeAfter)
        close(false, quitting);
}

void Document::saveAs(bool closeAfter, bool quitting)
{
    App::ChooserRequest request;
    request.title = "Dorvik";
    request.patterns = "*.dorvik";
    request.flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles |
                    juce::FileBrowserComponent::warnAboutOverwriting;
    juce::Component::SafePointer<Document> self(this);
    application->launchChooser(request, [self, closeAfter, quitting](const juce::Array<juce::File>& results) {
        // A cancelled chooser gives no results; this also abandons the close that was waiting for
        // the save.
        if (self == nullptr || results.isEmpty() || results[0].getFileName().isEmpty())
            return;
        const juce::File file = results[0];
        const std::string path = file.getFullPathName().toStdString();
        // The window's name and the recent list change only once the file is written.
        if (!saveRecording(*self, path))
            return;
        if (auto* top = self->getTopLevelComponent())
            top->setName(file.getFileName());
        self->application->addRecentFile(path);
        if (closeAfter)
            self->close(false, quitting);
    });
}

void Document::close(bool force, bool quitting)
{
    // This comes before the question, so the transport mode is already 0 while the user decides
    // and stays so after "Cancel".
    application->setTransportMode(0, this);
    if (recording.isModified() && !force)
    {
        Message question{juce::MessageBoxIconType::NoIcon,
                         "File has been changed. Would you like to save the changes?",
                         {"Save", "Don't save", "Cancel"}};
        // std::function needs a copyable callable, which rules out capturing a unique_ptr. The
        // lambda carries the raw pointer and takes ownership when it runs, so it must run no more
        // than once.
        auto* answer = new YesNo(this, quitting);
        showMessage(question, [answer](int result) {
            std::unique_ptr<YesNo> owned(answer);
            owned->modalStateFinished(result);
        });
        return;
    }
    {
        // The lock's scope ends before the window is removed below, since that can destroy this
        // document and its mutex.
        std::lock_guard<std::mutex> lock(documentMutex);
        // A forced close ("Don't save") deletes the temporary file.
        recording.overlay.close();
        positionBar.setLength(0.0);
        positionBar.setPosition(0.0);
    }
    application->commandManager.commandStatusChanged();
    // Cleared only when it points here, so closing a background document leaves the active one
    // alone and no pointer to a dead document remains.
    if (application->activeDocument.load() == this)
        application->activeDocument.store(nullptr);
    if (auto* window = getWindow())
    {
        // The window may be the list's last holder: keep it until this call has returned.
        auto holder = application->findDocumentWindow(this);
        application->removeDocumentWindow(window, closeKeepsRunning);
        if (holder != nullptr)
            juce::MessageManager::callAsync([holder] {});
    }
}

void Document::export_()
{
    App::ChooserRequest request;
    request.title = "Dorvik export";
    // "/takes/a.dorvik" proposes "/takes/a.wav"; an unnamed recording leaves the chooser's default
    // start.
    if (!recording.fileName().empty())
        request.start = juce::File(juce::String::fromUTF8(recording.fileName().c_str())).withFileExtension(".wav");
    request.patterns = "*.wav";
    request.flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles |
                    juce::FileBrowserComponent::warnAboutOverwriting;
    juce::Component::SafePointer<Document> self(this);
    application->launchChooser(request, [self](const juce::Array<juce::File>& results) {
        if (self == nullptr || results.isEmpty() || results[0].getFileName().isEmpty())
            return;
        // The window is looked up when the chooser answers, not when it opens, because the
        // document may have left the list in between.
        auto window = self->application->findDocumentWindow(self.getComponent());
        if (window == nullptr)
            return;
        self->application->export_({{window, results[0].getFullPathName().toStdString()}});
    });
}
