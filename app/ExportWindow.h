// The window of one export: progress bar, highest level written, failures, and a button that
// reads "Cancel" while the worker runs and "OK" when it is done. Closing it while running
// stops the export (the destructor joins the worker).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/DorvikApplication.h"
#include "app/ExportRender.h"

class DorvikApplication::ExportWindow : public juce::DocumentWindow, public juce::Timer
{
public:
    ExportWindow(DorvikApplication* app, Document* document);
    ~ExportWindow() override;

    void closeButtonPressed() override;
    void timerCallback() override;

    // Failure texts reported so far (any thread).
    std::vector<std::string> getFailures();

    DorvikApplication* app;
    juce::Component content;
    juce::Label label;
    juce::TextButton button;
    // Set by the worker when every job has run; set by the destructor to stop the worker.
    std::atomic<bool> done{false};
    std::thread worker;
    // Written by the worker, read by the timer.
    std::atomic<float> peak{0.0f};
    float shownPeak = 0.0f;
    std::atomic<double> progress{0.0};
    // The progress bar's own copy, set by the timer (the bar reads it on the message thread).
    double shownProgress = 0.0;
    juce::ProgressBar progressBar{shownProgress};
    juce::Label failureLabel;
    dorvik::ExportSink sink;
    // The windows of the jobs, kept alive until the worker has ended; released by the
    // destructor on the message thread (a document window must not die on the worker).
    ExportJobs jobs;

private:
    void removeFromApplication();

    std::mutex failureMutex;
    std::vector<std::string> failures;
    size_t shownFailures = 0;
};
