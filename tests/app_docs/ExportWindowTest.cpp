// Export through the application: the export window's level, end state and failures, and the
// texts of "Export all...".
#include "DocAppFixture.h"
#include "DocFixtures.h"

#include "app/ExportWindow.h"

#include <filesystem>

using docfix::DocApp;

namespace
{
// Runs the message loop until the newest export window is done and its timer has shown it.
// Up to 240 s: a minute of recording exports in seconds, but many times slower under the
// sanitizers on a loaded machine; only a hung export runs out of that.
DorvikApplication::ExportWindow* finish(DorvikApplication& app)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100); // the chooser's answer
    if (app.exportWindows.empty())
        return nullptr;
    auto* w = app.exportWindows.back().get();
    for (int i = 0; i < 4800 && !w->done.load(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(150);
    return w;
}
} // namespace

TEST_F(DocApp, ExportWindowShowsTheLevelAndEnds)
{
    docfix::Tone tone;
    tone.rate = 48000.0;
    docfix::writeRecording(scratch + "/files/a.dorvik", tone);
    auto* d = document(0);
    ASSERT_TRUE(d->load(scratch + "/files/a.dorvik"));

    // Fader at the bottom: silence, no level.
    d->fader.setValue(0.0, juce::sendNotificationSync);
    const std::string silent = scratch + "/files/silent.wav";
    chosen = {silent};
    d->export_();
    auto* w = finish(*app);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->getName(), "Export");
    EXPECT_EQ(w->button.getButtonText(), "OK");
    EXPECT_EQ(w->shownProgress, 1.0);
    EXPECT_EQ(w->label.getText(), "");
    EXPECT_TRUE(w->getFailures().empty());
    const auto info = docfix::readSound(silent);
    ASSERT_TRUE(info.ok);
    EXPECT_GE(info.frames, 96000);
    EXPECT_TRUE(std::all_of(info.samples.begin(), info.samples.end(), [](float v) { return v == 0.0f; }));

    // At 0 dB: the label shows the peak written.
    d->fader.setValue(d->faderScale.dbToPosition(0.0f), juce::sendNotificationSync);
    chosen = {scratch + "/files/loud.wav"};
    d->export_();
    w = finish(*app);
    ASSERT_NE(w, nullptr);
    EXPECT_GT(w->peak.load(), 0.0f);
    EXPECT_EQ(w->label.getText(), juce::String(dorvik::maxLevelText(w->peak.load())));
    EXPECT_TRUE(w->label.getText().startsWith("Max level: "));
    EXPECT_EQ(app->exportWindows.size(), 2u);
    {
        const juce::Image image = w->createComponentSnapshot(w->getLocalBounds(), true, 1.0f);
        const juce::File png = juce::File::getCurrentWorkingDirectory().getChildFile("export_window.png");
        png.deleteFile();
        juce::FileOutputStream out(png);
        EXPECT_TRUE(juce::PNGImageFormat().writeImageToStream(image, out));
    }

    // Its own file as the target is refused; the file stays as it was.
    const auto before = docfix::bytesOf(scratch + "/files/a.dorvik");
    chosen = {scratch + "/files/a.dorvik"};
    d->export_();
    w = finish(*app);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->getFailures().size(), 1u);
    EXPECT_EQ(w->getFailures()[0], "a.dorvik: the target is an open document's file");
    EXPECT_EQ(docfix::bytesOf(scratch + "/files/a.dorvik"), before);

    // OK removes the window.
    w->button.triggerClick();
    pump(200);
    EXPECT_EQ(app->exportWindows.size(), 2u);
}

TEST_F(DocApp, ExportAllAsksForNamesAndBeforeOverwriting)
{
    app->exportAll(juce::File());
    pump();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "This file has no name. Please save or close it before batch exporting.");
    EXPECT_TRUE(choosers.empty());

    docfix::Tone tone;
    docfix::writeRecording(scratch + "/files/a.dorvik", tone);
    docfix::writeRecording(scratch + "/files/b.dorvik", tone);
    ASSERT_TRUE(document(0)->load(scratch + "/files/a.dorvik"));
    app->newDocument();
    ASSERT_TRUE(document(1)->load(scratch + "/files/b.dorvik"));
    const std::string out = scratch + "/out";
    std::filesystem::create_directories(out);
    {
        FILE* f = std::fopen((out + "/b.wav").c_str(), "wb");
        std::fputs("old", f);
        std::fclose(f);
    }

    // Cancel in the question: nothing is exported.
    messages.clear();
    chosen = {out};
    answers = {0};
    app->exportAll(juce::File());
    pump();
    ASSERT_EQ(choosers.size(), 1u);
    EXPECT_EQ(choosers[0].title, "Select directory to export all open documents to");
    EXPECT_TRUE(choosers[0].flags & juce::FileBrowserComponent::canSelectDirectories);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "This file already exists:\nb.wav\nDo you want to overwrite it?");
    EXPECT_EQ(messages[0].buttons, juce::StringArray({"OK", "Cancel"}));
    EXPECT_TRUE(app->exportWindows.empty());

    // OK: one export of both documents.
    chosen = {out};
    answers = {1};
    app->exportAll(juce::File());
    pump();
    auto* w = finish(*app);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->getFailures().empty());
    EXPECT_GE(docfix::readSound(out + "/a.wav").frames, 96000);
    EXPECT_GE(docfix::readSound(out + "/b.wav").frames, 96000);

    // Two existing targets: the plural texts.
    messages.clear();
    chosen = {out};
    answers = {0};
    app->exportAll(juce::File());
    pump();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "These files already exist:\na.wav\nb.wav\nDo you want to overwrite them?");
}

// A document closed while its export renders it: the close waits for the worker's pass, the
// export still reads the saved file to its end (or reports that it ended early), and the document
// goes with the export window, on the message thread.
TEST_F(DocApp, ClosingADocumentDuringItsExport)
{
    docfix::writeSparseRecording(scratch + "/files/long.dorvik", 48000.0, 60.0);
    app->newDocument();
    auto* d = document(1);
    ASSERT_TRUE(d->load(scratch + "/files/long.dorvik"));
    juce::Component::SafePointer<Document> watch(d);
    chosen = {scratch + "/files/long.wav"};
    d->export_();
    pump(100);
    ASSERT_EQ(app->exportWindows.size(), 1u);
    auto* w = app->exportWindows.back().get();
    while (w->progress.load() <= 0.0)
        pump(10);
    d->close(false, false);
    pump(50);
    EXPECT_EQ(app->documents.size(), 1u);
    EXPECT_NE(watch.getComponent(), nullptr); // held by the export
    w = finish(*app);
    const auto failures = w->getFailures();
    if (failures.empty())
        EXPECT_GE(docfix::readSound(scratch + "/files/long.wav").frames, 60 * 48000);
    else
        EXPECT_NE(failures[0].find("long.wav: the recording ended early"), std::string::npos) << failures[0];
    w->button.triggerClick();
    pump(200);
    EXPECT_TRUE(app->exportWindows.empty());
    EXPECT_EQ(watch.getComponent(), nullptr);
}
