/*
 * Builds the settings and about windows and the content they show. In the settings content one
 * timer drives both the panel's animation and the free-space text. A change of folder goes through
 * the application's setTempFolder, after which the shared tempDirectory is read again for display.
 * The application holds both windows by pointer, and a window deletes itself by resetting that
 * pointer when its close button is pressed.
 */
#include "app/AppWindows.h"

#include <cstdio>
#include <cstdlib>

#include "data/files/OverlayFile.h"
#include "ui/Config.h"
#include "ui/LookAndFeel.h"

std::string freeSpaceText(uint64_t freeBytes, double rate)
{
    // At 48000 Hz this divides by 12,096,000 bytes a second, so 1e12 free bytes give 82671 s and
    // the text "1.00 TB (22:57:51)". The test on rate keeps a missing device from dividing by
    // zero.
    const uint64_t seconds = rate > 0.0 ? uint64_t(double(freeBytes) / (rate * 84.0 * 3.0)) : 0;
    double value = double(freeBytes);
    char unit = ' ';
    const char* units = "kMGT";
    // Steps of 1000, not 1024, and at most four of them, so units is never read past 'T'; larger
    // values just grow in front of it.
    for (int divisions = 0; value >= 1000.0 && divisions < 4; ++divisions)
    {
        value /= 1000.0;
        unit = units[divisions];
    }
    char text[80];
    std::snprintf(text, sizeof text, "%.02f %cB (%d:%02d:%02d)", value, unit, int(seconds / 3600),
                  int((seconds / 60) % 60), int(seconds % 60));
    return text;
}

void setButtonTextToFit(juce::TextButton& button, const juce::String& text)
{
    // changeWidthToFitText resizes the button itself, so the bounds are kept here and put back at
    // the end; the resizing serves only to measure the text.
    const auto bounds = button.getBounds();
    const int w = bounds.getWidth();
    const int h = bounds.getHeight();
    button.setButtonText(text);
    button.changeWidthToFitText(h);
    if (button.getWidth() > w)
    {
        const std::string bytes = text.toStdString();
        // n is the number of bytes kept. If even the first character with "..." is too wide, that
        // shortest form stays; an empty text skips the loop.
        for (size_t n = bytes.size() > 0 ? bytes.size() - 1 : 0; n >= 1; --n)
        {
            // Cut on a character boundary, so the shortened text stays valid UTF-8.
            if ((static_cast<unsigned char>(bytes[n]) & 0xc0) == 0x80)
                continue;
            button.setButtonText(juce::String::fromUTF8(bytes.data(), int(n)) + "...");
            button.changeWidthToFitText(h);
            if (button.getWidth() <= w)
                break;
        }
    }
    button.setBounds(bounds);
}

// ---------------------------------------------------------------------------------------------

SettingsComponent::SettingsComponent(DorvikApplication* app)
    : application(app),
      selector(app->deviceManager, 0, 0, 0, 256, false, false, true, false)
{
    panel = std::make_unique<Config>(app->processor->state, app->processor->input, 3, 2);
    // The transport plays the device with the processor, not with the manager's callback.
    selector.playTestSound = [app] { app->processor->playTestSound(); };
    addAndMakeVisible(selector);
    panel->setFrameRate(30);
    // A tick every 33 ms gives about 30 animation steps a second; timerCallback counts 30 of them
    // between two looks at the disk.
    startTimer(33);
    panel->setTopLeftPosition(20, 20);
    addAndMakeVisible(*panel);
    selector.setBounds(20, 430, 500, 450);
    folderCaption.setText("Temporary directory:", juce::dontSendNotification);
    folderCaption.setJustificationType(juce::Justification::right);
    addAndMakeVisible(folderCaption);
    folderCaption.setBounds(20, 640, 173, 25);
    // The bounds come before the text, because setButtonTextToFit shortens to the width the button
    // has at that moment.
    folderButton.setBounds(194, 640, 250, 25);
    setButtonTextToFit(folderButton, juce::String::fromUTF8(tempDirectory.c_str()));
    addAndMakeVisible(folderButton);
    resetButton.setButtonText("reset");
    resetButton.setBounds(448, 640, 46, 25);
    addAndMakeVisible(resetButton);
    freeSpace.setBounds(194, 665, 300, 25);
    updateFreeSpace();
    addAndMakeVisible(freeSpace);
    freeSpaceCaption.setText("Free space:", juce::dontSendNotification);
    freeSpaceCaption.setJustificationType(juce::Justification::right);
    addAndMakeVisible(freeSpaceCaption);
    freeSpaceCaption.setBounds(20, 665, 173, 25);
    resetButton.onClick = [this] { resetTempFolder(); };
    folderButton.onClick = [this] { chooseTempFolder(); };
    // The window takes its own size from this one when it adopts the content, so it must be set by
    // the end of the constructor.
    setSize(530, 710);
}

SettingsComponent::~SettingsComponent()
{
    // Stopped while the members still exist: the callback uses panel, and the Timer base is
    // destroyed only after them.
    stopTimer();
}

void SettingsComponent::timerCallback()
{
    panel->animate();
    if (++ticks >= 30)
    {
        ticks = 0;
        updateFreeSpace();
    }
}

void SettingsComponent::updateFreeSpace()
{
    auto* device = application->deviceManager.getCurrentAudioDevice();
    const double rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    freeSpace.setText(freeSpaceText(freeDiskSpace(tempDirectory), rate), juce::dontSendNotification);
}

void SettingsComponent::chooseTempFolder()
{
    DorvikApplication::ChooserRequest request;
    request.title = "Dorvik";
    request.start = juce::File(juce::String::fromUTF8(tempDirectory.c_str()));
    request.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories;
    // The window can be closed while the chooser is open. The pointer then turns null, and the
    // callback must test it before it touches anything else.
    juce::Component::SafePointer<SettingsComponent> self(this);
    application->launchChooser(request, [self](const juce::Array<juce::File>& results) {
        if (self == nullptr || results.isEmpty() || results[0].getFullPathName().isEmpty())
            return;
        self->application->setTempFolder(results[0].getFullPathName().toStdString());
        self->updateFreeSpace();
        // Shows tempDirectory as setTempFolder left it, not the path that was picked.
        setButtonTextToFit(self->folderButton, juce::String::fromUTF8(tempDirectory.c_str()));
    });
}

void SettingsComponent::resetTempFolder()
{
    application->setTempFolder(defaultTempDirectory());
    updateFreeSpace();
    setButtonTextToFit(folderButton, juce::String::fromUTF8(tempDirectory.c_str()));
}

// ---------------------------------------------------------------------------------------------

namespace
{

// Asked of the shared look directly, since the DocumentWindow base needs the colour before the
// window's own look has been set.
juce::Colour windowBackground()
{
    return dorvik::LookAndFeel::getInstance().findColour(juce::ResizableWindow::backgroundColourId);
}

void useSharedLookAndFeel(juce::Component& window)
{
    auto& shared = dorvik::LookAndFeel::getInstance();
    if (&window.getLookAndFeel() != &shared)
    {
        window.setLookAndFeel(&shared);
        window.sendLookAndFeelChange();
    }
}

} // namespace

DorvikApplication::SettingsWindow::SettingsWindow(DorvikApplication* app)
    : juce::DocumentWindow("Settings", windowBackground(), juce::DocumentWindow::allButtons, true),
      application(app)
{
    useSharedLookAndFeel(*this);
    setUsingNativeTitleBar(true);
    setContentOwned(new SettingsComponent(app), true);
    setResizable(true, true);
    if (auto* window = app->findActiveDocumentWindow())
    {
        // Runs after the content has given the window its size. With a document ending at x =
        // 1800, a work area ending at 1920 and a window 530 wide, x becomes 1390. The outer jmax
        // wins when the window is larger than the area, which keeps its top left corner in view.
        setTopLeftPosition(window->getRight(), window->getY());
        // Moved back inside the work area when the right of the document leaves no room.
        if (auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect(window->getScreenBounds()))
        {
            const auto area = display->userArea;
            setTopLeftPosition(juce::jmax(area.getX(), juce::jmin(getX(), area.getRight() - getWidth())),
                               juce::jmax(area.getY(), juce::jmin(getY(), area.getBottom() - getHeight())));
        }
    }
    setVisible(true);
}

DorvikApplication::SettingsWindow::~SettingsWindow()
{
    // Deletes the owned content while the window is still whole, and only then lets go of the
    // shared look.
    clearContentComponent();
    setLookAndFeel(nullptr);
}

// The reset deletes the window from inside its own method, so no member may be touched after it.
// The comparison leaves the pointer alone if it holds another window.
void DorvikApplication::SettingsWindow::closeButtonPressed()
{
    // Destroys this window.
    if (application->settingsWindow.get() == this)
        application->settingsWindow.reset();
}

AboutComponent::AboutComponent()
    : FlexGroup(int(juce::FlexBox::Direction::column), false, int(juce::FlexBox::AlignItems::center))
{
    addAndMakeVisible(logo);
    logo.logoWidth = 300;
    // Measured after logoWidth is set, as the result becomes the component's size and, through
    // setContentOwned, the window's.
    const auto natural = getFlexItem();
    setBounds(0, 0, juce::jmax(0, int(natural.minWidth)), juce::jmax(0, int(natural.minHeight)));
    fitToContent();
}

DorvikApplication::AboutWindow::AboutWindow(DorvikApplication* app)
    : juce::DocumentWindow("About", windowBackground(), juce::DocumentWindow::allButtons, true),
      application(app)
{
    useSharedLookAndFeel(*this);
    setUsingNativeTitleBar(true);
    setContentOwned(new AboutComponent(), true);
    setResizable(false, false);
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
}

DorvikApplication::AboutWindow::~AboutWindow()
{
    clearContentComponent();
    setLookAndFeel(nullptr);
}

void DorvikApplication::AboutWindow::closeButtonPressed()
{
    if (application->aboutWindow.get() == this)
        application->aboutWindow.reset();
}
