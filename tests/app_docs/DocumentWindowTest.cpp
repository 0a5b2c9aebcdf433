// Document windows under X: the window and its look, files (load, close question, save as,
// export choice, a save through a link), with scripted choosers and message boxes.
#include "DocAppFixture.h"
#include "DocFixtures.h"

#include "app/AppWindows.h"
#include "app/Processor.h"
#include "data/files/OverlayFile.h"

#include <cstdio>

#include <filesystem>

using docfix::DocApp;

namespace
{
// Maps a point in c to the coordinates of `within`, of which the image must be a snapshot at scale
// 1. For a child at (100, 22), the offset (3, 4) reads pixel (103, 26).
juce::Colour pixelOf(const juce::Image& image, juce::Component& within, juce::Component& c, int dx, int dy)
{
    const auto p = within.getLocalPoint(&c, juce::Point<int>(dx, dy));
    return image.getPixelAt(p.x, p.y);
}
} // namespace

TEST_F(DocApp, WindowLooksAndPlacesAsDesigned)
{
    ASSERT_EQ(app->documents.size(), 1u);
    auto* w = window(0);
    auto* d = document(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(w->getName(), "New file");
    EXPECT_FALSE(w->isResizable());
    EXPECT_EQ(d->viewGroup.getText(), "Front");
    EXPECT_EQ(d->backLabel.getText(), "Back");
    EXPECT_EQ(d->gainGroup.getText(), "Gain [Pa/FS]");
    EXPECT_EQ(d->menuBar.getWidth(), d->getWidth());
    EXPECT_EQ(d->menuBar.getHeight(), 22);
    EXPECT_GT(d->getWidth(), 300);
    EXPECT_EQ(d->getBounds(),
              juce::Rectangle<int>(0, 0, d->getNaturalSize().getWidth(), d->getNaturalSize().getHeight()));

    // Scale 1.0 makes one image pixel one component unit, which pixelOf relies on.
    const juce::Image image = d->createComponentSnapshot(d->getLocalBounds(), true, 1.0f);
    const juce::File png = juce::File::getCurrentWorkingDirectory().getChildFile("document_window.png");
    // juce::FileOutputStream appends to an existing file, so a picture from an earlier run has to
    // go first.
    png.deleteFile();
    {
        juce::FileOutputStream out(png);
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, out));
    }
    // The Rec tile is drawn in its own red; the other tiles are grey.
    auto reddish = [&](juce::Component& c) {
        int n = 0;
        for (int y = 0; y < c.getHeight(); ++y)
            for (int x = 0; x < c.getWidth(); ++x)
            {
                const auto p = pixelOf(image, *d, c, x, y);
                // The tile's 0xbb4444 has red 187 and green 68, a difference of 119, and counts. A
                // grey has equal parts and does not.
                n += p.getRed() > p.getGreen() + 60 ? 1 : 0;
            }
        return n;
    };
    EXPECT_EQ(d->recButton.findColour(juce::TextButton::buttonColourId), juce::Colour(0xffbb4444));
    EXPECT_EQ(d->recButton.findColour(juce::TextButton::buttonOnColourId), juce::Colour(0xffbb4444));
    // A low bound, because the tile's label and edges are not in the plain button colour.
    EXPECT_GT(reddish(d->recButton), 20);
    EXPECT_EQ(reddish(d->stopButton), 0);
    EXPECT_EQ(reddish(d->monitorButton), 0);
    EXPECT_GE(d->meters.getNumChannels(), 1);

    // Each new window 20 px further, wrapping after ten.
    DorvikApplication::DocumentWindow::cascadeIndex = 8;
    app->newDocument();
    app->newDocument();
    app->newDocument();
    // The three windows used the indices 8, 9 and 0. One step is 20 px, so the first lies 8 * 20 =
    // 160 px beyond the third, and the index is left at 1.
    const auto p8 = window(1)->getPosition(), p9 = window(2)->getPosition(), p0 = window(3)->getPosition();
    EXPECT_EQ(p9 - p8, juce::Point<int>(20, 20));
    EXPECT_EQ(p8 - p0, juce::Point<int>(160, 160));
    EXPECT_EQ(DorvikApplication::DocumentWindow::cascadeIndex, 1);
}

TEST_F(DocApp, LoadingAForeignFileNamesPathAndReason)
{
    const std::string path = scratch + "/files/stereo.wav";
    docfix::writeStereoWav(path);
    EXPECT_FALSE(document(0)->load(path));
    // Exactly one box: a failed load reports once and leaves it at that.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Unable to open file " + juce::String(path) + ": Unrecognized device");
    EXPECT_EQ(messages[0].icon, juce::MessageBoxIconType::NoIcon);

    docfix::Tone tone;
    docfix::writeRecording(scratch + "/files/take.dorvik", tone);
    EXPECT_TRUE(document(0)->load(scratch + "/files/take.dorvik"));
    EXPECT_EQ(window(0)->getName(), "take.dorvik");
    // Tone's default of 2 s, read back through the document.
    EXPECT_NEAR(document(0)->positionBar.getLength(), 2.0, 1e-9);
    EXPECT_FALSE(document(0)->isReusable());
    EXPECT_TRUE(document(0)->canSave());
}

TEST_F(DocApp, CloseAsksAndDontSaveDeletesTheTemporaryFile)
{
    app->newDocument();
    auto* d = document(1);
    recordInto(*d, 4800);
    // Copied, because the document goes with its window at the end of the test and the name is
    // still needed after that.
    const std::string temp = d->recording.overlay.tempName;
    ASSERT_TRUE(docfix::fileExists(temp));

    // Cancel: nothing changes.
    answers = {0};
    // The scripted answers number the buttons 1 for Save, 2 for Don't save and 0 for Cancel, the
    // last one.
    d->close(false, false);
    pump();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "File has been changed. Would you like to save the changes?");
    EXPECT_EQ(messages[0].buttons, juce::StringArray({"Save", "Don't save", "Cancel"}));
    EXPECT_EQ(app->documents.size(), 2u);

    // Save on an untitled document asks for a name; cancelling that keeps it open.
    answers = {1};
    // An empty name stands for a chooser that was cancelled.
    chosen = {""};
    d->close(false, false);
    pump();
    ASSERT_EQ(choosers.size(), 1u);
    EXPECT_EQ(choosers[0].patterns, "*.dorvik");
    EXPECT_EQ(app->documents.size(), 2u);
    // The recording must still count as modified after the cancelled chooser, or the next close
    // would drop it without asking.
    EXPECT_TRUE(d->recording.isModified());

    // Don't save: the temporary file goes with the window.
    answers = {2};
    // d is not used after this: the close that follows destroys the document.
    d->close(false, false);
    pump();
    EXPECT_EQ(app->documents.size(), 1u);
    EXPECT_FALSE(docfix::fileExists(temp));
}

// A Save As that fails leaves the window's name and the recent list as they were (before, the
// window took the name of a file that was never written, and the list offered it).
TEST_F(DocApp, SaveAsTitlesAndRemembersOnlyWhenTheSaveSucceeds)
{
    auto* d = document(0);
    recordInto(*d, 4800);
    // Title and recent entry are taken before the attempt, since the failed save has to leave
    // exactly these values, whatever they were.
    const juce::String title = window(0)->getName();
    const juce::String recent = app->getSettings()->getValue("recent0");
    // The folder is not there, so the file cannot be created and the save fails.
    const std::string bad = scratch + "/missing/take2.dorvik";
    chosen = {bad};
    d->perform(juce::ApplicationCommandTarget::InvocationInfo(DorvikApplication::cmdSaveAs));
    pump();
    EXPECT_EQ(window(0)->getName(), title);
    EXPECT_EQ(app->getSettings()->getValue("recent0"), recent);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].text.startsWith("Unable to save: ")) << messages[0].text;
    EXPECT_EQ(messages[0].icon, juce::MessageBoxIconType::WarningIcon);
    // Still modified, so the recording can be saved elsewhere and closing still asks.
    EXPECT_TRUE(d->recording.isModified());

    // A good name: saved, not modified, title and recent follow.
    const std::string good = scratch + "/files/take1.dorvik";
    chosen = {good};
    d->perform(juce::ApplicationCommandTarget::InvocationInfo(DorvikApplication::cmdSaveAs));
    pump();
    EXPECT_FALSE(d->recording.isModified());
    EXPECT_EQ(d->recording.fileName(), good);
    // Read back from disk, so the check does not depend on what the document believes it saved.
    EXPECT_EQ(docfix::readSound(good).frames, 4800);
    EXPECT_EQ(window(0)->getName(), "take1.dorvik");
    EXPECT_EQ(app->getSettings()->getValue("recent0"), juce::String(good));

    // Its export offers take1.wav.
    chosen = {""};
    d->export_();
    pump();
    // The third chooser of this test, after one for each Save As; hence index 2 below.
    ASSERT_EQ(choosers.size(), 3u);
    EXPECT_EQ(choosers[2].title, "Dorvik export");
    EXPECT_EQ(choosers[2].start.getFullPathName(), juce::String(scratch + "/files/take1.wav"));
    EXPECT_EQ(choosers[2].patterns, "*.wav");
}

TEST_F(DocApp, SaveAsOntoItsOwnFileThroughALinkKeepsTheContent)
{
    // Two names for one file. A save that told source and target apart by name alone would
    // overwrite the frames it still has to read.
    const std::string file = scratch + "/files/a.dorvik", link = scratch + "/files/link.dorvik";
    docfix::Tone tone;
    tone.rate = 48000.0;
    docfix::writeRecording(file, tone);
    std::filesystem::create_symlink(file, link);
    auto* d = document(0);
    ASSERT_TRUE(d->load(file));
    // All 96000 frames, 2 s at 48 kHz, as they were before anything is recorded.
    std::vector<float> before(96000 * 84);
    d->recording.seekFrames(0);
    ASSERT_EQ(d->recording.readFrames(before.data(), 96000), 96000);
    // The take goes into the middle and covers frames 48000 to 52799. The first half keeps its
    // content and the length stays 96000.
    d->recording.seekFrames(48000);
    recordInto(*d, 4800);
    chosen = {link};
    d->saveAs(false, false);
    pump();
    EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : messages[0].text);
    // A second RecordingFile opens the real name, not the link, so the check sees the bytes on
    // disk and not the document's state.
    RecordingFile back(48000, 84);
    back.openFile(file);
    EXPECT_EQ(back.lengthFrames(), 96000);
    std::vector<float> after(48000 * 84);
    back.seekFrames(0);
    ASSERT_EQ(back.readFrames(after.data(), 48000), 48000);
    // Compares the first half alone, since the frames after it were recorded over.
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin()));
}

TEST_F(DocApp, ExitKeepsAModifiedRecordingAndAFailedLeftoverForTheNextStart)
{
    recordInto(*document(0), 4800);
    // Kept as a string because the application, and the document with it, is gone before the name
    // is used again.
    const std::string temp = document(0)->recording.overlay.tempName;
    // A leftover that cannot be recovered (not a recording), long enough to hold a frame (so
    // not one that start-up removes).
    const std::string junk = tempDirectory + "/" + kTempFilePrefix + "junk";
    {
        FILE* f = std::fopen(junk.c_str(), "wb");
        // 40 times 15 characters are 600 bytes, more than the 94 + 252 = 346 that a header and one
        // 84-channel frame take.
        for (int i = 0; i < 40; ++i)
            std::fputs("not a recording", f);
        std::fclose(f);
    }
    // Exit: no question, everything kept.
    app->shutdown();
    // The old application has to be gone before the next is made; what the second one knows can
    // then come from the disk alone.
    app.reset();
    pump();
    EXPECT_TRUE(docfix::fileExists(temp));
    EXPECT_TRUE(docfix::fileExists(junk));

    // Drops the first run's messages, so that the flags below speak for the new start.
    messages.clear();
    app = std::make_unique<DorvikApplication>();
    app->start({});
    pump();
    // Two leftovers but one document: the file that could not be recovered opens no window.
    ASSERT_EQ(app->documents.size(), 1u);
    EXPECT_EQ(window(0)->getName(), "Recovered file");
    EXPECT_EQ(document(0)->recording.lengthFrames(), 4800);
    // Each flag is gathered over all messages, so the order in which the two files are tried does
    // not matter.
    bool recovered = false, failed = false;
    for (const auto& m : messages)
    {
        recovered |=
            m.text == "Recovered unsaved temporary file.\nSave the file to keep it,\nclose the file to delete it.";
        failed |= m.text.startsWith("Unable to recover file:") && m.icon == juce::MessageBoxIconType::WarningIcon;
    }
    EXPECT_TRUE(recovered);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(docfix::fileExists(junk)); // offered again at the next start

    // Closing the recovered document asks; "Don't save" deletes it.
    app->newDocument();
    // The extra document above keeps a window open when the recovered one closes, so one remains
    // in the count below.
    answers = {2};
    document(0)->close(false, false);
    pump();
    EXPECT_EQ(app->documents.size(), 1u);
    EXPECT_FALSE(docfix::fileExists(temp));
}

TEST_F(DocApp, DocumentCommandsNamesKeysAndStates)
{
    using App = DorvikApplication;
    auto* d = document(0);
    juce::Array<juce::CommandID> ids;
    d->getAllCommands(ids);
    // Compares the order as well as the set, so a new command has to be added here at its place.
    EXPECT_EQ(ids, juce::Array<juce::CommandID>({App::cmdClose, App::cmdSave, App::cmdSaveAs, App::cmdExport,
                                                 App::cmdPause, App::cmdPlay, App::cmdStop, App::cmdRec, App::cmdRew,
                                                 App::cmdMonitor, App::cmdFF}));
    const auto ctrl = juce::ModifierKeys::commandModifier;
    struct Row
    {
        juce::CommandID id;
        const char* name;
        // A default KeyPress is invalid and marks a command without a shortcut.
        juce::KeyPress key;
    };
    const Row rows[] = {
        {App::cmdClose, "Close", juce::KeyPress('w', ctrl, 'w')},
        {App::cmdSave, "Save", juce::KeyPress('s', ctrl, 's')},
        {App::cmdSaveAs, "Save As...", juce::KeyPress('s', ctrl | juce::ModifierKeys::shiftModifier, 'S')},
        {App::cmdExport, "Export...", juce::KeyPress('e', ctrl, 'e')},
        {App::cmdPause, "Pause", {}},
        {App::cmdPlay, "Play", juce::KeyPress(juce::KeyPress::spaceKey, 0, ' ')},
        {App::cmdStop, "Stop", {}},
        {App::cmdRec, "Rec", juce::KeyPress(juce::KeyPress::spaceKey, juce::ModifierKeys::altModifier, 0)},
        {App::cmdRew, "Rew", juce::KeyPress(juce::KeyPress::homeKey)},
        {App::cmdMonitor, "Monitor", {}},
        {App::cmdFF, "FF", juce::KeyPress(juce::KeyPress::endKey)},
    };
    for (const Row& row : rows)
    {
        juce::ApplicationCommandInfo info(row.id);
        d->getCommandInfo(row.id, info);
        EXPECT_EQ(info.shortName, row.name);
        EXPECT_TRUE(info.description.isEmpty());
        EXPECT_TRUE(info.categoryName.isEmpty());
        if (row.key.isValid())
        {
            // ASSERT and not EXPECT, because the lines below read element 0.
            ASSERT_EQ(info.defaultKeypresses.size(), 1) << row.name;
            EXPECT_EQ(info.defaultKeypresses[0], row.key) << row.name;
            // KeyPress equality accepts a text character of 0 on either side as a match, so the
            // characters are compared on their own.
            EXPECT_EQ(info.defaultKeypresses[0].getTextCharacter(), row.key.getTextCharacter()) << row.name;
        }
        else
            EXPECT_TRUE(info.defaultKeypresses.isEmpty()) << row.name;
    }
    // A new document cannot be saved; no microphone here: Rec and Monitor are disabled.
    for (auto id : {App::cmdSave, App::cmdSaveAs, App::cmdRec, App::cmdMonitor})
    {
        juce::ApplicationCommandInfo info(id);
        d->getCommandInfo(id, info);
        EXPECT_TRUE(info.flags & juce::ApplicationCommandInfo::isDisabled) << id;
    }
    EXPECT_FALSE(d->perform(juce::ApplicationCommandTarget::InvocationInfo(App::cmdPause)));
    recordInto(*d, 480);
    // A fresh info, so that no flag from the queries above carries over.
    juce::ApplicationCommandInfo save(App::cmdSave);
    d->getCommandInfo(App::cmdSave, save);
    EXPECT_FALSE(save.flags & juce::ApplicationCommandInfo::isDisabled);
}

// The window takes its document's natural size as the meters grow and shrink, and it and the
// Settings window open inside the screen's work area.
TEST_F(DocApp, WindowFollowsItsContentBothWaysAndStaysOnTheScreen)
{
    auto* w = window(0);
    auto* d = document(0);
    // What the window adds around its content; the expected window size is the natural size plus
    // this.
    const auto border = w->getContentComponentBorder();
    std::vector<int> widths;
    // Shrinks step by step and then returns to 16, so a window that grows but does not shrink
    // fails, as does one that ends at another size.
    for (int n : {16, 6, 2, 1, 16})
    {
        SCOPED_TRACE(n);
        d->meters.setNumChannels(n);
        const auto natural = d->getNaturalSize();
        EXPECT_EQ(d->getBounds(), juce::Rectangle<int>(0, 0, natural.getWidth(), natural.getHeight()));
        EXPECT_EQ(d->menuBar.getWidth(), natural.getWidth());
        EXPECT_EQ(w->getWidth(), natural.getWidth() + border.getLeftAndRight());
        EXPECT_EQ(w->getHeight(), natural.getHeight() + border.getTopAndBottom());
        widths.push_back(w->getWidth());
    }
    EXPECT_GT(widths[0], widths[1]);
    EXPECT_GT(widths[1], widths[2]);
    // One and two meters may need the same width, so equality is allowed here.
    EXPECT_GE(widths[2], widths[3]);
    EXPECT_EQ(widths[4], widths[0]) << "the same content, the same size";

    // A document at the right edge of the screen: Settings opens beside it as far as the screen
    // allows.
    const auto area = juce::Desktop::getInstance().getDisplays().getDisplayForRect(w->getScreenBounds())->userArea;
    // Puts the window's right edge on that of the work area, which leaves no room for Settings to
    // the right of it.
    w->setTopLeftPosition(area.getRight() - w->getWidth(), area.getY() + 10);
    w->toFront(true);
    // The window manager activates windows in its own time; this waits for up to 100 rounds of the
    // message loop.
    for (int t = 0; t < 100 && !w->isActiveWindow(); ++t)
        pump(20);
    ASSERT_TRUE(w->isActiveWindow());
    app->perform(juce::ApplicationCommandTarget::InvocationInfo(DorvikApplication::cmdSettings));
    ASSERT_NE(app->settingsWindow, nullptr);
    EXPECT_TRUE(area.contains(app->settingsWindow->getBounds())) << app->settingsWindow->getBounds().toString();
    // Closes Settings, so the cascade below runs with document windows alone.
    app->settingsWindow.reset();

    // New windows cascade, each inside the area.
    for (int i = 0; i < 10; ++i)
    {
        // Ten windows go through the whole cascade, including the step where it wraps.
        app->newDocument();
        EXPECT_TRUE(area.contains(app->documents.back()->getBounds())) << i;
    }
}
