#pragma once

// The desktop program's root object: JUCE application, menu-bar model, first command target,
// owner of the output device, the audio processor, the settings and every window.

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/CommandKeys.h"

class Document;
class RecordingFile;
namespace dorvik
{
class X11EventWake;
}

class DorvikApplication : public juce::JUCEApplication, public juce::MenuBarModel
{
public:
    class Processor;
    class DocumentWindow;
    class ExportWindow;
    class SettingsWindow;
    class AboutWindow;

    // One export: the window whose document is rendered and the target path (UTF-8).
    using ExportJob = std::pair<std::shared_ptr<DocumentWindow>, std::string>;
    using ExportJobs = std::vector<ExportJob>;

    // Command identifiers of the whole program.
    enum CommandIDs
    {
        cmdSettings = 0x30000,
        cmdAbout = 0x30001,
        cmdNew = 0x30002,
        cmdOpen = 0x30003,
        cmdClearMenu = 0x30004,
        cmdClose = 0x30005,
        cmdSave = 0x30006,
        cmdSaveAs = 0x30007,
        cmdPause = 0x30008,
        cmdPlay = 0x30009,
        cmdStop = 0x3000a,
        cmdRec = 0x3000b,
        cmdRew = 0x3000c,
        cmdMonitor = 0x3000d,
        cmdFF = 0x3000e,
        cmdExport = 0x3000f,
        cmdExportAll = 0x30010,
        cmdHelp = 0x30011,
        cmdExit = 0x30013,
        cmdFirmware = 0x30015,
        cmdDebug = 0x30016
    };

    DorvikApplication();
    ~DorvikApplication() override;

    // The running application object (JUCE's single instance), or null.
    static DorvikApplication* getInstance();

    // juce::JUCEApplication
    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    // juce::ApplicationCommandTarget
    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands(juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo(juce::CommandID commandID, juce::ApplicationCommandInfo& result) override;
    bool perform(const InvocationInfo& info) override;

    // juce::MenuBarModel
    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex(int topLevelMenuIndex, const juce::String& menuName) override;
    void menuItemSelected(int menuItemID, int topLevelMenuIndex) override;

    // Documents (message thread).
    Document* newDocument();
    void openDocument(const std::string& path, bool addToRecent);
    void openDocumentNoRecent(const char* path);
    void addRecentFile(const std::string& path);
    void handleCommandLine(juce::StringArray args);
    Document* findActiveDocument();
    // The top-level window of the active document, or null.
    juce::Component* findActiveDocumentWindow();
    // The Document of a document window (its content component), or null.
    static Document* documentOf(juce::Component* window);
    std::shared_ptr<DocumentWindow> findDocumentWindow(const Document* document);
    void cmd_open();

    // Removes a document window from `documents` (its last holder may destroy it). Used by
    // the document's close; quits when the list becomes empty unless keepRunning is set.
    void removeDocumentWindow(const DocumentWindow* window, bool keepRunning = false);

    // The recording of activeDocument, or null (the processor's playback source).
    RecordingFile* playbackRecording();

    // Transport of the active document (message thread; see Transport.cpp).
    void setTransportMode(int mode, Document* doc);
    void setMonitoring(bool on, Document* doc);

    // Export (see Export.cpp).
    void exportAll(juce::File folder);
    void export_(ExportJobs jobs);

    // Command line.
    using OptionTable = std::vector<std::pair<juce::String, int>>;
    static std::map<juce::String, juce::StringArray> parseCommandLineOptions(juce::StringArray& args,
                                                                             const OptionTable& table);
    static juce::StringArray splitCommandLine(const juce::String& text);
    // The inverse for the hand-over: every argument quoted so that splitCommandLine returns it.
    static juce::String joinCommandLine(const juce::StringArray& args);
    // Positional paths and the "-dbg" value made absolute against the working folder.
    static juce::StringArray absoluteArguments(const juce::StringArray& args);

    // Sets the temporary directory and saves it in the settings at once.
    void setTempFolder(const std::string& folder);

    // Debug log: level 0 = off. Written on the message thread and by the device start.
    static int debugLevel;
    static std::ofstream debugLog;

    // Creates `properties` on the user settings file (start-up step 2).
    void openSettings();
    // The settings file, or null before initialise and after shutdown.
    juce::PropertiesFile* getSettings();

    // File and folder choosers of the whole program go through here. A test installs
    // chooserHook to answer without a dialog; otherwise a juce::FileChooser is launched
    // asynchronously and kept in `chooser`.
    struct ChooserRequest
    {
        juce::String title;
        juce::File start;
        juce::String patterns;
        int flags = 0; // juce::FileBrowserComponent flags
    };
    using ChooserDone = std::function<void(const juce::Array<juce::File>& results)>;
    using ChooserHook = std::function<void(const ChooserRequest& request, ChooserDone done)>;
    static ChooserHook chooserHook;
    void launchChooser(const ChooserRequest& request, ChooserDone done);

    // Opens a web address in the default browser. A test installs launcherHook to see it.
    using LauncherHook = std::function<void(const juce::String& url)>;
    static LauncherHook launcherHook;
    static void launchUrl(const juce::String& url);

    static const char* const helpUrl;

    // The application's own asynchronous message boxes (one button). A test installs
    // noticeHook to read them instead.
    using NoticeHook =
        std::function<void(juce::MessageBoxIconType icon, const juce::String& title, const juce::String& text)>;
    static NoticeHook noticeHook;
    static void showNotice(juce::MessageBoxIconType icon, const juce::String& title, const juce::String& text,
                           const juce::String& button);

    // Members, in the documented order. Fields read by the audio thread are atomics.
    std::unique_ptr<juce::FileChooser> chooser;
    std::atomic<int> transportMode{0};
    juce::AudioDeviceManager deviceManager;
    std::unique_ptr<juce::ApplicationProperties> properties;
    std::unique_ptr<Processor> processor;
    std::list<std::shared_ptr<DocumentWindow>> documents;
    std::atomic<bool> monitoring{false};
    std::list<std::shared_ptr<ExportWindow>> exportWindows;
    std::unique_ptr<SettingsWindow> settingsWindow;
    std::unique_ptr<AboutWindow> aboutWindow;
    std::unique_ptr<juce::DocumentWindow> firmwareWindow;
    juce::ApplicationCommandManager commandManager;
    // The key listener of every document window: the command manager's key mappings.
    CommandKeys commandKeys{commandManager};
    std::unique_ptr<juce::TooltipWindow> tooltipWindow;
    std::atomic<float> gain{1.0f};
    std::atomic<Document*> activeDocument{nullptr};

    // Everything of initialise after the hand-over (tests call it with their own arguments).
    void start(const juce::StringArray& args);

private:
    void makeWindow(juce::CommandID commandID);
    void restoreSettings();
    void saveSettings();
    void recoverLeftovers();
    void loadIntoDocument(const std::string& path, bool addToRecent);
    // Restarts the output device with the processor after the device manager changed it.
    void deviceManagerChanged();
    // The output device did not start: the transport stops, and the user is told to choose one.
    void stopWithoutDevice(Document* doc);

    struct DeviceWatch;
    std::unique_ptr<DeviceWatch> deviceWatch;
    // A start that handed its command line to the running instance: shutdown does nothing.
    bool handedOver = false;
    bool started = false;
    struct Instance;
    std::unique_ptr<Instance> instance;
    // Keeps JUCE's X event reader from leaving events in Xlib's queue (see X11EventWake.h).
    std::unique_ptr<dorvik::X11EventWake> eventWake;
};

// The nested processor, so that either header gives both.
#include "app/Processor.h"
