/*
 * Runs the application from start to exit: it first settles whether this process may run or hands
 * its arguments to an instance already running, then opens settings, audio device, documents and
 * commands. A command line, whether typed here or handed over by a later start, ends in
 * handleCommandLine, which loads files through the same path as the menus and the chooser. The
 * list of document windows is the shared centre: loading reuses or adds a window, and removing the
 * last one quits. Settings must be opened before they are read, and the started flag tells
 * shutdown and the device watch that set-up was completed.
 */
#include "app/DorvikApplication.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/AppWindows.h"
#include "app/InstanceChannel.h"
#include "app/TerminationSignal.h"
#include "app/document/Document.h"
#include "data/catalogue/ConfigFile.h"
#include "data/files/OverlayFile.h"
#include "data/files/RecordingFile.h"
#include "engine/SoundDev.h"
#include "ui/LookAndFeel.h"
#include "ui/x11/X11EventWake.h"

#if DORVIK_HAVE_FIRMWARE
#include "app/firmware/FirmwareComponent.h"
#endif

#if __has_include("app/ExportWindow.h")
#include "app/ExportWindow.h"
#endif

// POSIX leaves this declaration to the program. launchUrl passes it on so that the browser gets
// the same environment, including the display and PATH.
extern char** environ;

// Stays 0 unless handleCommandLine has a usable log open, so a test for a level above 0 also means
// that there was somewhere to write.
int DorvikApplication::debugLevel = 0;
std::ofstream DorvikApplication::debugLog;
// While one of these three hooks is set, launchChooser, launchUrl or showNotice calls it in place
// of the real chooser, browser or message box.
DorvikApplication::ChooserHook DorvikApplication::chooserHook;
DorvikApplication::LauncherHook DorvikApplication::launcherHook;
DorvikApplication::NoticeHook DorvikApplication::noticeHook;
const char* const DorvikApplication::helpUrl = "https://www.velquor.net/apphelp";

namespace
{

std::string toStd(const juce::String& s)
{
    return s.toStdString();
}

// The bytes are declared to be UTF-8 because juce::String's plain char constructor expects ASCII,
// and a path with accents would be garbled.
juce::String fromStd(const std::string& s)
{
    return juce::String::fromUTF8(s.c_str(), int(s.size()));
}

// The settings folder: $XDG_CONFIG_HOME/Dorvik, else ~/.config/Dorvik.
juce::String settingsFolder()
{
    // An empty or relative value counts as unset: with XDG_CONFIG_HOME=conf the folder is still
    // ~/.config/Dorvik. juce::File needs an absolute path and expands the ~ itself.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    juce::File base = config != nullptr && *config == '/' ? juce::File(config) : juce::File("~/.config");
    return base.getChildFile("Dorvik").getFullPathName();
}

// recent0 is the newest file and recent7 the oldest; addRecentFile, the menu and Clear Menu all
// rely on these eight keys.
juce::String recentKey(int i)
{
    return "recent" + juce::String(i);
}

// Recent-file menu items are numbered from here; the commands use their own identifiers.
constexpr int recentItemBase = 0x1000;

// The debug log is a regular file (or a character device such as a terminal): opening it never
// waits, and writing it never waits for a reader. Anything else (a FIFO, a socket) gives no log.
bool opensAsLog(const std::string& path)
{
    // With O_NONBLOCK a FIFO without a reader fails here at once instead of hanging the start.
    // O_NOCTTY keeps a terminal named as the log from becoming the controlling one, and O_CREAT
    // makes a new log file so that there is something to check.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    struct stat st;
    // A FIFO that does have a reader opens without error, so the type is checked too, on the open
    // descriptor rather than by looking up the path again.
    const bool usable = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode));
    ::close(fd);
    return usable;
}

// Several messages as one: the first ones line by line, then how many more there were.
Document::Message combinedMessage(const std::vector<Document::Message>& messages)
{
    constexpr size_t shown = 10;
    // The list must not be empty, since the first message supplies the icon for all of them.
    Document::Message combined{messages.front().icon, {}, {}};
    juce::StringArray lines;
    for (size_t i = 0; i < messages.size() && i < shown; ++i)
        lines.add(messages[i].text);
    // With 13 messages the box shows ten of them and then "... and 3 more"; with exactly ten there
    // is no extra line.
    if (messages.size() > shown)
        lines.add("... and " + juce::String(int(messages.size() - shown)) + " more");
    combined.text = lines.joinIntoString("\n");
    return combined;
}

} // namespace

// Restarts the output device with the processor after the device manager replaced or
// reopened it (the manager starts a device with its own callback, which plays nothing).
struct DorvikApplication::DeviceWatch : juce::ChangeListener
{
    // The registration lasts as long as this object, so it has to go before the device manager
    // does.
    explicit DeviceWatch(DorvikApplication& a) : app(a) { app.deviceManager.addChangeListener(this); }
    ~DeviceWatch() override { app.deviceManager.removeChangeListener(this); }
    void changeListenerCallback(juce::ChangeBroadcaster*) override { app.deviceManagerChanged(); }
    DorvikApplication& app;
};

// What the process needs from the start of initialise, before it is known whether it will run or
// hand over. The termination handler goes through quit, so a SIGTERM still passes through shutdown
// and the settings are saved.
struct DorvikApplication::Instance
{
    dorvik::InstanceChannel channel;
    // SIGTERM quits as the Exit command does.
    dorvik::TerminationSignal termination{[] { juce::JUCEApplicationBase::quit(); }};
};

// The processor receives a pointer to an application still under construction, so its constructor
// may use no member declared after processor.
DorvikApplication::DorvikApplication() : processor(std::make_unique<Processor>(this)) {}

// Both are released by hand while the other members still exist, instead of in the reverse order
// of declaration. After a normal shutdown the watch is already null and its reset does nothing.
DorvikApplication::~DorvikApplication()
{
    deviceWatch.reset();
    exportWindows.clear();
}

// Gives null when no application object exists, which callbacks that arrive late have to check.
DorvikApplication* DorvikApplication::getInstance()
{
    return dynamic_cast<DorvikApplication*>(juce::JUCEApplicationBase::getInstance());
}

const juce::String DorvikApplication::getApplicationName()
{
    return "dorvik app";
}

const juce::String DorvikApplication::getApplicationVersion()
{
    return "0.9.1";
}

bool DorvikApplication::moreThanOneInstanceAllowed()
{
    // JUCE's own hand-over does nothing on Linux; initialise runs ours.
    return true;
}

// Null until openSettings has run and again once shutdown has dropped the properties. start and
// restoreSettings use the result unchecked, so openSettings must come before them.
juce::PropertiesFile* DorvikApplication::getSettings()
{
    return properties != nullptr ? properties->getUserSettings() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Start-up and shut-down

void DorvikApplication::initialise(const juce::String&)
{
    const juce::StringArray args = getCommandLineParameterArray();
    instance = std::make_unique<Instance>();
    // Relative paths are resolved before the hand-over, because the receiving instance has a
    // working directory of its own.
    const auto role =
        instance->channel.open(dorvik::InstanceChannel::runtimeFolder(),
                               toStd(joinCommandLine(absoluteArguments(args))), [](const std::string& text) {
                                   // The work is put on the message thread and runs later. The
                                   // lambda therefore holds its own copy of the line and looks the
                                   // application up again, as it may be gone by then.
                                   const juce::String line = fromStd(text);
                                   juce::MessageManager::callAsync([line] {
                                       if (auto* app = DorvikApplication::getInstance())
                                           app->anotherInstanceStarted(line);
                                   });
                               });
    if (role == dorvik::InstanceChannel::Role::handedOver)
    {
        handedOver = true;
        // quit only asks the message loop to end, so the return is what keeps start from running.
        // As started stays false, shutdown then leaves the settings file to the running instance.
        quit();
        return;
    }
    if (role == dorvik::InstanceChannel::Role::unreachable)
    {
        // The running instance holds its lock: a second one must not run beside it.
        std::fprintf(stderr, "dorvik app: another instance is running but does not answer; this start ends\n");
        // A non-zero exit status lets a calling script tell this from a hand-over, which ends with
        // 0.
        setApplicationReturnValue(1);
        quit();
        return;
    }
    start(args);
}

// The order matters: settings come first because the device state is read from them, and
// restoreSettings precedes recoverLeftovers because it sets the temporary directory in which
// leftovers are looked for. Files from the command line come after the first document exists, so
// that they can load into it.
void DorvikApplication::start(const juce::StringArray& args)
{
    eventWake = std::make_unique<dorvik::X11EventWake>();
    tooltipWindow = std::make_unique<juce::TooltipWindow>();
    tooltipWindow->setLookAndFeel(&dorvik::LookAndFeel::getInstance());
    dorvik::DeviceRegistry::instance().setNoticeHook(
        [](const std::string& title, const std::string& text, const std::string& button) {
            // The strings are copied before the call is posted, since the references end with this
            // callback while the notice is shown later.
            const juce::String t = fromStd(title), m = fromStd(text), b = fromStd(button);
            juce::MessageManager::callAsync([t, m, b] { showNotice(juce::MessageBoxIconType::WarningIcon, t, m, b); });
        });

    openSettings();

    // A missing or damaged value parses to null, and XML with another root tag is dropped as well.
    // The device manager then starts from its defaults.
    std::unique_ptr<juce::XmlElement> setup = juce::parseXML(getSettings()->getValue("audioDeviceState"));
    if (setup != nullptr && !setup->hasTagName("DEVICESETUP"))
        setup.reset();
    // Asks for no inputs and up to 256 outputs. The true argument lets the manager fall back to a
    // default device when the saved one cannot be opened.
    deviceManager.initialise(0, 256, setup.get(), true, {}, nullptr);
    deviceWatch = std::make_unique<DeviceWatch>(*this);

    restoreSettings();
    recoverLeftovers();
    // An empty window is opened only if nothing was recovered; loadIntoDocument can then reuse it
    // for the first file named.
    if (documents.empty())
        newDocument();
    handleCommandLine(args);

    commandManager.setFirstCommandTarget(this);
    commandManager.registerAllCommandsForTarget(this);
    setApplicationCommandManagerToWatch(&commandManager);
    // Set last, so that a start cut short does not write half-restored values over the saved
    // settings, and device changes during set-up are ignored by deviceManagerChanged.
    started = true;
}

void DorvikApplication::openSettings()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Dorvik";
    options.filenameSuffix = "settings";
    // JUCE takes this relative to the home folder, but an absolute path replaces that base, so the
    // file becomes Dorvik.settings inside settingsFolder().
    options.folderName = settingsFolder();
    options.osxLibrarySubFolder = "Preferences";
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    // A change is written about three seconds after it is made. A value that must survive a crash
    // before then needs saveIfNeeded, as in setTempFolder.
    options.millisecondsBeforeSaving = 3000;
    options.processLock = nullptr;
    properties = std::make_unique<juce::ApplicationProperties>();
    properties->setStorageParameters(options);
    getSettings()->getFile().getParentDirectory().createDirectory();
}

void DorvikApplication::restoreSettings()
{
    auto* settings = getSettings();
    auto out0 = processor->state.getOutput(0);
    const std::string beamformer = toStd(settings->getValue("beamformer"));
    const std::string orientation = toStd(settings->getValue("orientation"));
    // Both names are needed. saveSettings stores empty ones when there was no catalogue, and the
    // output then keeps what it has.
    if (!beamformer.empty() && !orientation.empty())
    {
        try
        {
            out0->setBeamformer(beamformer);
            out0->setOrientation(orientation);
        }
        catch (...)
        {
            // An unknown name leaves what was set before it.
        }
    }
    out0->LF = float(settings->getDoubleValue("LF", 80.0));
    out0->presence_f = float(settings->getDoubleValue("Presence_f", 8000.0));
    gain.store(float(settings->getDoubleValue("gain", 1.0)));

    const juce::String folder = settings->getValue("tmpFolder");
    if (folder.isNotEmpty())
    {
        // If the folder is gone, for example on a drive not mounted now, tempDirectory keeps its
        // default, and saveSettings later stores that default in place of the missing folder.
        if (juce::File::isAbsolutePath(folder) && juce::File(folder).isDirectory())
            tempDirectory = toStd(folder);
        else
            showNotice(juce::MessageBoxIconType::InfoIcon, "dorvik",
                       "Temporary directory is not available, reverting to default", "OK");
    }
}

void DorvikApplication::recoverLeftovers()
{
    // What killed runs left that holds nothing to recover goes first, quietly.
    removeDeadLeftovers();
    // The list is taken once, before the loop, so files that the new documents make meanwhile are
    // not gone through.
    for (const auto& path : RecordingFile::listRecoverableFiles())
    {
        Document* doc = newDocument();
        // Holding the shared pointer keeps the window alive until the end of this round, even if a
        // failed recovery takes it out of the list.
        auto window = findDocumentWindow(doc);
        if (doc->recover(path))
            window->setName("Recovered file");
        else
        {
            // The forced close of a failed recovery keeps the application running.
            doc->closeKeepsRunning = true;
            doc->close(true, false);
        }
    }
}

void DorvikApplication::shutdown()
{
    // Closed first, and also when nothing was started, so that no later start hands its files to a
    // process that is about to end.
    if (instance != nullptr)
        instance->channel.close();
    // A start that handed over, or failed before it started, has nothing of its own to keep.
    if (!started)
        return;
    // The audio callback has to end before the documents go, because playback reads the recording
    // of the active document.
    if (auto* device = deviceManager.getCurrentAudioDevice())
        device->stop();
    // Has to run while the device manager's state, the processor and the properties are all still
    // there.
    saveSettings();
    documents.clear();
    settingsWindow.reset();
    aboutWindow.reset();
    // From here getSettings gives null, so code run by the remaining teardown must check it.
    properties.reset();
    firmwareWindow.reset();
    setApplicationCommandManagerToWatch(nullptr);
    deviceWatch.reset();
    tooltipWindow.reset();
    eventWake.reset();
}

void DorvikApplication::saveSettings()
{
    auto* settings = getSettings();
    if (settings == nullptr)
        return;
    // The manager gives null as long as no device was chosen explicitly. An empty string is then
    // stored, and the next start picks the default device again.
    std::unique_ptr<juce::XmlElement> setup = deviceManager.createStateXml();
    settings->setValue("audioDeviceState", setup != nullptr ? setup->toString() : juce::String());
    auto out0 = processor->state.getOutput(0);
    // Asks for the catalogue without requiring it: if there is none, the names are stored empty,
    // which restoreSettings skips.
    const bool catalogue = dorvik::ConfigFile::getInstanceOrNull() != nullptr;
    settings->setValue("beamformer", catalogue ? fromStd(out0->beamformerName()) : juce::String());
    settings->setValue("orientation", catalogue ? fromStd(out0->orientationName()) : juce::String());
    settings->setValue("LF", double(out0->LF));
    settings->setValue("Presence_f", double(out0->presence_f));
    settings->setValue("tmpFolder", fromStd(tempDirectory));
    settings->setValue("gain", double(gain.load()));
    settings->saveIfNeeded();
}

void DorvikApplication::setTempFolder(const std::string& folder)
{
    tempDirectory = folder;
    // Saved at once: after a crash the next start must look for leftovers here.
    if (auto* settings = getSettings())
    {
        settings->setValue("tmpFolder", fromStd(folder));
        settings->saveIfNeeded();
    }
}

// Takes apart what the other process built with joinCommandLine. The paths in it are already
// absolute, so this instance's working directory does not matter.
void DorvikApplication::anotherInstanceStarted(const juce::String& commandLine)
{
    handleCommandLine(splitCommandLine(commandLine));
}

void DorvikApplication::systemRequestedQuit()
{
    // With no window left to close, removeDocumentWindow would not be reached and nothing else
    // would end the application.
    if (documents.empty())
    {
        quit();
        return;
    }
    // Each close asks its own question; the last window closing ends the application.
    std::vector<Document*> open;
    // The documents are collected first because a close can remove its window from the list, which
    // would break a loop running over that list.
    for (auto& window : documents)
        if (auto* doc = documentOf(window.get()))
            open.push_back(doc);
    for (auto* doc : open)
        doc->close(false, true);
}

// ---------------------------------------------------------------------------------------------
// Documents

Document* DorvikApplication::documentOf(juce::Component* window)
{
    // A null window, as when no window is active, passes through the cast as null. The child count
    // is checked because a window may not have its content yet.
    auto* w = dynamic_cast<DocumentWindow*>(window);
    if (w == nullptr || w->getNumChildComponents() == 0)
        return nullptr;
    if (auto* content = w->getContentComponent())
        return dynamic_cast<Document*>(content);
    return nullptr;
}

// The window enters the list before the document is returned, so findDocumentWindow finds it at
// once. Callers use the result unchecked, so the window's constructor must already have put a
// Document in it.
Document* DorvikApplication::newDocument()
{
    auto window = std::make_shared<DocumentWindow>(this, getApplicationName());
    documents.push_back(window);
    window->addKeyListener(&commandKeys);
    window->setName("New file");
    return documentOf(window.get());
}

void DorvikApplication::loadIntoDocument(const std::string& path, bool addToRecent)
{
    // Only the first window is considered for reuse. With two files named at start, the first can
    // take the empty window, and the second gets a new one if that window is no longer reusable.
    Document* doc = nullptr;
    bool isNew = false;
    if (!documents.empty())
        if (auto* first = documentOf(documents.front().get()); first != nullptr && first->isReusable())
            doc = first;
    if (doc == nullptr)
    {
        doc = newDocument();
        isNew = true;
    }
    // A window made just for this file is closed again if the load fails, while a reused window
    // stays open.
    const bool loaded = doc->load(path);
    if (!loaded && isNew)
        doc->close(false, false);
    // A failed load into the reused window does not enter the list either.
    if (loaded && addToRecent)
        addRecentFile(path);
}

void DorvikApplication::openDocument(const std::string& path, bool addToRecent)
{
    loadIntoDocument(path, addToRecent);
}

// A null pointer becomes an empty path, because building a std::string from null is undefined.
void DorvikApplication::openDocumentNoRecent(const char* path)
{
    openDocument(path != nullptr ? path : "", false);
}

void DorvikApplication::addRecentFile(const std::string& path)
{
    auto* settings = getSettings();
    if (settings == nullptr)
        return;
    // Runs downwards so that each slot is read before it is overwritten. With a, b stored, adding
    // c gives c, a, b, and what was in recent7 drops out; running upwards would copy recent0 into
    // all slots.
    for (int i = 7; i >= 1; --i)
        settings->setValue(recentKey(i), settings->getValue(recentKey(i - 1)));
    settings->setValue(recentKey(0), fromStd(path));
}

Document* DorvikApplication::findActiveDocument()
{
    return documentOf(juce::TopLevelWindow::getActiveTopLevelWindow());
}

// Gives null when the active window is another kind, such as the settings window.
juce::Component* DorvikApplication::findActiveDocumentWindow()
{
    auto* active = juce::TopLevelWindow::getActiveTopLevelWindow();
    return documentOf(active) != nullptr ? active : nullptr;
}

std::shared_ptr<DorvikApplication::DocumentWindow> DorvikApplication::findDocumentWindow(const Document* document)
{
    // The null test is needed: documentOf also gives null for a window without content, which
    // would otherwise match a null document.
    for (auto& window : documents)
        if (document != nullptr && documentOf(window.get()) == document)
            return window;
    return {};
}

// The pointer serves only for comparison. If the list held the last reference, the window is
// destroyed in here, so a caller must not touch it afterwards. keepRunning lets the list become
// empty without quitting, as when a failed recovery is closed during start.
void DorvikApplication::removeDocumentWindow(const DocumentWindow* window, bool keepRunning)
{
    documents.remove_if([window](const std::shared_ptr<DocumentWindow>& w) { return w.get() == window; });
    if (documents.empty() && !keepRunning)
        quit();
}

// The pointer is loaded once, so the test and the use see the same document even if activeDocument
// changes in between.
RecordingFile* DorvikApplication::playbackRecording()
{
    Document* doc = activeDocument.load();
    return doc != nullptr ? &doc->recording : nullptr;
}

void DorvikApplication::deviceManagerChanged()
{
    if (!started || activeDocument.load() == nullptr)
        return;
    // With transport mode 0 and monitoring off nothing needs the device, so a device change is
    // left alone.
    if (transportMode.load() == 0 && !monitoring.load())
        return;
    auto* device = deviceManager.getCurrentAudioDevice();
    // A change message for the device the processor already runs on needs no restart. Otherwise
    // the processor takes over the new device, and if that fails, the active document is stopped.
    if (device == nullptr || processor->runningDevice.load() != device)
        if (!processor->restartDevice())
            stopWithoutDevice(activeDocument.load());
}

// ---------------------------------------------------------------------------------------------
// Command line

juce::StringArray DorvikApplication::splitCommandLine(const juce::String& text)
{
    juce::StringArray result;
    // Working byte by byte is sound for UTF-8, since the bytes of a quote, a backslash or a space
    // do not occur inside a longer character.
    const char* p = text.toRawUTF8();
    std::string token;
    bool inQuotes = false, escape = false;
    for (; *p != 0; ++p)
    {
        const char c = *p;
        if (escape)
        {
            token += c;
            escape = false;
        }
        else if (c == '"')
            inQuotes = !inQuotes;
        else if (c == '\\')
            escape = true;
        else if (c == ' ' && !inQuotes)
        {
            if (!token.empty())
                result.add(fromStd(token));
            token.clear();
        }
        else
            token += c;
    }
    if (!token.empty())
        result.add(fromStd(token));
    return result;
}

// The counterpart of splitCommandLine: each argument is quoted, and quotes and backslashes in it
// are escaped, so my "x" is sent as "my \"x\"" and comes back whole.
juce::String DorvikApplication::joinCommandLine(const juce::StringArray& args)
{
    std::string text;
    for (const auto& arg : args)
    {
        if (!text.empty())
            text += ' ';
        text += '"';
        for (const char c : toStd(arg))
        {
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '"';
    }
    return fromStd(text);
}

// Knows the options by name, so an option added to the table in handleCommandLine needs a branch
// here too, or its name would be turned into a file path. In /work, the arguments -dbglevel 2
// a.dorvik become -dbglevel 2 /work/a.dorvik. A path that is absolute already stays as it is.
juce::StringArray DorvikApplication::absoluteArguments(const juce::StringArray& args)
{
    const juce::File here = juce::File::getCurrentWorkingDirectory();
    juce::StringArray result;
    for (int i = 0; i < args.size(); ++i)
    {
        const juce::String& arg = args[i];
        result.add(arg);
        if (arg == "-dbglevel")
        {
            // The level is copied unchanged, as it is not a path: 2 would otherwise become
            // /work/2.
            if (i + 1 < args.size())
                result.add(args[++i]);
        }
        else if (arg == "-dbg")
        {
            if (i + 1 < args.size())
                result.add(here.getChildFile(args[++i]).getFullPathName());
        }
        else if (arg.isNotEmpty())
            result.set(result.size() - 1, here.getChildFile(arg).getFullPathName());
    }
    return result;
}

// Each table entry gives an option's name and how many values follow it. The options are returned
// and args keeps just the rest: -dbg log a.dorvik returns -dbg with log and leaves a.dorvik.
std::map<juce::String, juce::StringArray> DorvikApplication::parseCommandLineOptions(juce::StringArray& args,
                                                                                     const OptionTable& table)
{
    std::map<juce::String, juce::StringArray> options;
    juce::StringArray positional;
    for (int i = 0; i < args.size(); ++i)
    {
        // -1 marks an argument that is not in the table, so that an option taking 0 values can
        // still be told apart.
        int count = -1;
        for (const auto& [name, n] : table)
            if (args[i] == name)
                count = n;
        if (count < 0)
        {
            positional.add(args[i]);
            continue;
        }
        // The entry is made even if no value follows, so callers must test for an empty list. An
        // option given twice gathers the values of both, and handleCommandLine uses the first.
        auto& values = options[args[i]];
        for (int k = 0; k < count && i + 1 < args.size(); ++k)
            values.add(args[++i]);
    }
    args = positional;
    return options;
}

// Runs at start and again for each command line handed over, so a log may already be open from an
// earlier call.
void DorvikApplication::handleCommandLine(juce::StringArray args)
{
    auto options = parseCommandLineOptions(args, {{"-dbg", 1}, {"-dbglevel", 1}});
    if (auto it = options.find("-dbg"); it != options.end() && !it->second.isEmpty())
    {
        if (debugLog.is_open())
            debugLog.close();
        // Clears error flags left by an earlier write or open, which would make the good() test
        // below fail.
        debugLog.clear();
        if (opensAsLog(toStd(it->second[0])))
            debugLog.open(it->second[0].toRawUTF8(), std::ios::out | std::ios::trunc);
        // A log alone means level 1. This comes before -dbglevel is read, so that an explicit
        // level replaces it.
        debugLevel = 1;
    }
    if (auto it = options.find("-dbglevel"); it != options.end() && !it->second.isEmpty())
        debugLevel = std::atoi(it->second[0].toRawUTF8());
    // A level counts only with a working log: -dbglevel 3 on its own gives 0 if no log is open,
    // but changes the level of one opened earlier.
    if (debugLog.is_open() && debugLog.good())
    {
        debugLog << "dbglevel = " << debugLevel << "\n";
        debugLog.flush();
    }
    else
        debugLevel = 0;
    // Files that cannot be opened are reported in one box, however many were named.
    std::vector<Document::Message> failures;
    {
        // The batch gathers the messages of the loads while it exists, and the inner block ends it
        // before the combined result is posted.
        Document::MessageBatch batch;
        for (const auto& path : args)
            loadIntoDocument(toStd(path), false);
        failures = std::move(batch.messages);
    }
    if (failures.size() == 1)
        Document::postMessage(nullptr, failures.front());
    else if (!failures.empty())
        Document::postMessage(nullptr, combinedMessage(failures));
}

// ---------------------------------------------------------------------------------------------
// Choosers and the browser

void DorvikApplication::launchChooser(const ChooserRequest& request, ChooserDone done)
{
    if (chooserHook)
    {
        chooserHook(request, std::move(done));
        return;
    }
    // Kept in a member because the chooser must outlive this call until its callback has run.
    // Launching another one replaces it.
    chooser = std::make_unique<juce::FileChooser>(request.title, request.start, request.patterns, true, false, nullptr);
    chooser->launchAsync(request.flags, [done = std::move(done)](const juce::FileChooser& fc) {
        juce::Array<juce::File> results;
        for (const auto& f : fc.getResults())
            if (f.getFullPathName().isNotEmpty())
                results.add(f);
        // Also called after a cancel, with an empty list, so a caller that loops over the files
        // then does nothing.
        done(results);
    });
}

// Returns without waiting for an answer.
void DorvikApplication::showNotice(juce::MessageBoxIconType icon, const juce::String& title, const juce::String& text,
                                   const juce::String& button)
{
    if (noticeHook)
        noticeHook(icon, title, text);
    else
        juce::AlertWindow::showMessageBoxAsync(icon, title, text, button);
}

void DorvikApplication::launchUrl(const juce::String& url)
{
    if (launcherHook)
    {
        launcherHook(url);
        return;
    }
    // The address is a constant of the program; xdg-open gets it as one argument, no shell.
    const std::string u = toStd(url);
    // posix_spawnp wants writable char pointers, hence the local array and the cast. It looks the
    // program up in PATH.
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(u.c_str()), nullptr};
    pid_t pid = 0;
    // The detached thread waits for the child, which would otherwise remain a zombie after ending,
    // and so the message thread is not held up. The pid is captured by value because this function
    // returns first.
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0)
        std::thread([pid] {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }).detach();
}

// ---------------------------------------------------------------------------------------------
// Commands

juce::ApplicationCommandTarget* DorvikApplication::getNextCommandTarget()
{
    // Commands this object does not list, such as saving or closing, go on to the active document
    // this way, or find no target there when none is active.
    return findActiveDocument();
}

void DorvikApplication::getAllCommands(juce::Array<juce::CommandID>& commands)
{
    commands.addArray(
        {cmdSettings, cmdAbout, cmdNew, cmdOpen, cmdClearMenu, cmdHelp, cmdExit, cmdFirmware, cmdExportAll, cmdDebug});
}

void DorvikApplication::getCommandInfo(juce::CommandID commandID, juce::ApplicationCommandInfo& result)
{
    const auto ctrl = juce::ModifierKeys::commandModifier;
    switch (commandID)
    {
    case cmdSettings:
        result.setInfo("Settings...", {}, {}, 0);
        result.addDefaultKeypress('p', ctrl);
        break;
    case cmdAbout:
        result.setInfo("About", {}, {}, 0);
        break;
    case cmdNew:
        result.setInfo("New", {}, {}, 0);
        result.addDefaultKeypress('n', ctrl);
        break;
    case cmdOpen:
        result.setInfo("Open", {}, {}, 0);
        result.addDefaultKeypress('o', ctrl);
        break;
    case cmdClearMenu:
        result.setInfo("Clear Menu", {}, {}, 0);
        break;
    case cmdExportAll:
        result.setInfo("Export all...", {}, {}, 0);
        break;
    case cmdHelp:
        result.setInfo("Help", {}, {}, 0);
        break;
    case cmdExit:
        result.setInfo("Exit", {}, {}, 0);
        result.defaultKeypresses.add(juce::KeyPress(juce::KeyPress::F4Key, juce::ModifierKeys::altModifier, 0));
        break;
    case cmdFirmware:
        result.setInfo("Update firmware...", {}, {}, 0);
        break;
    case cmdDebug:
        result.setInfo("Debug", {}, {}, 0);
        break;
    default:
        break;
    }
}

bool DorvikApplication::perform(const InvocationInfo& info)
{
    switch (info.commandID)
    {
    case cmdSettings:
    case cmdAbout:
    case cmdFirmware:
        makeWindow(info.commandID);
        return true;
    case cmdNew:
        newDocument();
        return true;
    case cmdOpen:
        cmd_open();
        return true;
    case cmdClearMenu:
        // The keys are kept with empty values, which the menu skips.
        if (auto* settings = getSettings())
            for (int i = 0; i < 8; ++i)
                settings->setValue(recentKey(i), juce::String());
        return true;
    case cmdExportAll:
        exportAll(juce::File());
        return true;
    case cmdHelp:
        launchUrl(helpUrl);
        return true;
    case cmdExit:
        quit();
        return true;
    default:
        return false;
    }
}

void DorvikApplication::makeWindow(juce::CommandID commandID)
{
    // The new window replaces (and so destroys) the one before it.
    if (commandID == cmdSettings)
    {
        // The old window is held until the new one is in place and is destroyed at the end of the
        // block, when the member already points to its successor.
        auto previous = std::move(settingsWindow);
        settingsWindow = std::make_unique<SettingsWindow>(this);
    }
    else if (commandID == cmdAbout)
    {
        auto previous = std::move(aboutWindow);
        aboutWindow = std::make_unique<AboutWindow>(this);
    }
    else if (commandID == cmdFirmware)
    {
#if DORVIK_HAVE_FIRMWARE
        // During a run the programming window comes to the front and nothing else happens: a
        // new window's bus scan would send its identification commands into the run's transfers.
        if (auto* running = dynamic_cast<FirmwareWindow*>(firmwareWindow.get());
            running && running->bringProgramToFront())
            return;
        // Captures nothing and uses static members only, so it stays valid after the firmware
        // window is gone. std::endl flushes each line, which keeps the log complete up to a crash.
        FirmwareComponent::log = [](const juce::String& line) {
            if (debugLevel > 0 && debugLog.good())
                debugLog << line << std::endl;
        };
        auto previous = std::move(firmwareWindow);
        // The callback destroys the window that calls it, so the window must not touch its own
        // members afterwards.
        firmwareWindow = std::make_unique<FirmwareWindow>([this] { firmwareWindow.reset(); });
#endif
    }
}

void DorvikApplication::cmd_open()
{
    ChooserRequest request;
    request.title = "Dorvik";
    request.patterns = "*.dorvik";
    request.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles |
                    juce::FileBrowserComponent::canSelectMultipleItems;
    // Files are opened in the order given, each entering the recent list at the front: choosing a
    // and then b leaves b as recent0 and a as recent1.
    launchChooser(request, [this](const juce::Array<juce::File>& files) {
        for (const auto& f : files)
            openDocument(toStd(f.getFullPathName()), true);
    });
}

// ---------------------------------------------------------------------------------------------
// Menus

juce::StringArray DorvikApplication::getMenuBarNames()
{
    return {"File", "Help"};
}

juce::PopupMenu DorvikApplication::getMenuForIndex(int topLevelMenuIndex, const juce::String&)
{
    // Built anew on each call, so the recent files are read fresh from the settings.
    juce::PopupMenu menu;
    menu.setLookAndFeel(&dorvik::LookAndFeel::getInstance());
    if (topLevelMenuIndex == 0)
    {
        menu.addCommandItem(&commandManager, cmdNew);
        menu.addCommandItem(&commandManager, cmdOpen);
        juce::PopupMenu recent;
        recent.setLookAndFeel(&dorvik::LookAndFeel::getInstance());
        if (auto* settings = getSettings())
            for (int i = 0; i < 8; ++i)
            {
                const juce::String path = settings->getValue(recentKey(i));
                // Only the file name is shown, while the identifier carries the slot number. Empty
                // slots therefore do not shift the rest: recent2 has item 0x1002 whatever is in
                // the slots before it.
                if (path.isNotEmpty())
                    recent.addItem(recentItemBase + i, path.fromLastOccurrenceOf("/", false, false));
            }
        recent.addSeparator();
        recent.addCommandItem(&commandManager, cmdClearMenu);
        menu.addSubMenu("Open Recent", recent);
        // An item whose command finds no target at the moment is shown disabled.
        for (auto id : {cmdSave, cmdSaveAs, cmdExport, cmdExportAll, cmdClose, cmdSettings, cmdExit})
            menu.addCommandItem(&commandManager, id);
    }
    else if (topLevelMenuIndex == 1)
    {
        menu.addCommandItem(&commandManager, cmdHelp);
        menu.addCommandItem(&commandManager, cmdAbout);
        menu.addCommandItem(&commandManager, cmdFirmware);
    }
    return menu;
}

void DorvikApplication::menuItemSelected(int menuItemID, int)
{
    // Command items arrive here as well with their own identifiers, and the range test drops them.
    // Item 0x1003 gives slot 3.
    const int i = menuItemID - recentItemBase;
    if (i < 0 || i >= 8)
        return;
    if (auto* settings = getSettings())
    {
        const juce::String path = settings->getValue(recentKey(i));
        // The slot may have been cleared since the menu was built. Passing false leaves the order
        // of the list as it is when a file is opened from it.
        if (path.isNotEmpty())
            openDocument(toStd(path), false);
    }
}
