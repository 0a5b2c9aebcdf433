#pragma once

// The application's single windows: "Settings" (beamformer panel, output device, folder for
// temporary recordings) and "About". Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>
#include <string>

#include "app/DeviceSelector.h"
#include "app/DorvikApplication.h"
#include "ui/FlexComponent.h"
#include "ui/LogoComponent.h"

class Config;

// "%.02f %cB (%d:%02d:%02d)" of free bytes and the recording time they hold at rate (Hz,
// 84 channels of 3 bytes; rate 0: no device, time 0).
std::string freeSpaceText(uint64_t freeBytes, double rate);

// Sets the text, shortened to its first bytes and "..." until it fits the button's width.
void setButtonTextToFit(juce::TextButton& button, const juce::String& text);

class SettingsComponent : public juce::Component, public juce::Timer
{
public:
    explicit SettingsComponent(DorvikApplication* app);
    ~SettingsComponent() override;

    void timerCallback() override;
    void updateFreeSpace();
    void chooseTempFolder();
    void resetTempFolder();

    DorvikApplication* application;
    juce::Label freeSpace;
    juce::Label freeSpaceCaption;
    dorvik::AudioDeviceSelectorComponent selector;
    juce::Label folderCaption;
    juce::TextButton folderButton;
    juce::TextButton resetButton;
    std::unique_ptr<Config> panel;
    int ticks = 0;
};

class DorvikApplication::SettingsWindow : public juce::DocumentWindow
{
public:
    explicit SettingsWindow(DorvikApplication* app);
    ~SettingsWindow() override;
    void closeButtonPressed() override;

    SettingsComponent& content() { return *static_cast<SettingsComponent*>(getContentComponent()); }

    DorvikApplication* application;
};

class AboutComponent : public FlexGroup
{
public:
    AboutComponent();
    LogoComponent logo;
};

class DorvikApplication::AboutWindow : public juce::DocumentWindow
{
public:
    explicit AboutWindow(DorvikApplication* app);
    ~AboutWindow() override;
    void closeButtonPressed() override;

    DorvikApplication* application;
};
