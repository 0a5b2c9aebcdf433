// The application in-process for document tests: scratch folders of its own (temporary,
// settings, runtime, registry), scripted choosers and message boxes, and a message loop to run.
#pragma once

#include "app/DorvikApplication.h"
#include "app/document/Document.h"
#include "tests/support/VirtualDevice.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace docfix
{

class DocApp : public ::testing::Test
{
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Runs the message loop for ms milliseconds.
    static void pump(int ms = 50);
    DorvikApplication::DocumentWindow* window(int i);
    Document* document(int i);
    // A recording written into the document (modified, not saved): frames of a ramp.
    void recordInto(Document& d, int frames);
    // Makes a virtual device of a type of its own (one model, name for both) the application's
    // output device and returns it stopped; clocked: it runs an audio thread at its block rate,
    // else a test drives its blocks.
    testsupport::VirtualDevice* useVirtualDevice(const juce::String& name, int blockSize, bool clocked);

    std::string scratch; // the test's own folder
    std::unique_ptr<DorvikApplication> app;

    struct Shown
    {
        Document::Message message;
    };
    std::vector<Document::Message> messages;
    // Answers for the next boxes with buttons (default 0: cancel).
    std::deque<int> answers;
    std::vector<DorvikApplication::ChooserRequest> choosers;
    // Files for the next choosers (an empty entry cancels).
    std::deque<std::string> chosen;

private:
    static std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    std::string savedTemp;
};

} // namespace docfix
