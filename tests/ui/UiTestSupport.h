#pragma once
// Shared by the interface tests: JUCE with the compiled-in font installed, pixel helpers and
// PNG snapshots (written when DORVIK_UI_SNAPSHOTS names a folder).

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ui/Fonts.h"
#include "ui/LookAndFeel.h"

namespace uitest
{
// JUCE for a whole test program, the interface font installed before any widget exists.
struct JuceEnvironment : ::testing::Environment
{
    void SetUp() override
    {
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        dorvik::installInterfaceFont();
    }
    void TearDown() override { juce.reset(); }
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

inline juce::Image paintToImage(juce::Component& c, float scale = 1.0f)
{
    juce::Image image(juce::Image::ARGB, static_cast<int>(c.getWidth() * scale),
                      static_cast<int>(c.getHeight() * scale), true, juce::SoftwareImageType());
    juce::Graphics g(image);
    g.addTransform(juce::AffineTransform::scale(scale));
    c.paintEntireComponent(g, true);
    return image;
}

inline void snapshot(const juce::Image& image, const std::string& name)
{
    const char* dir = std::getenv("DORVIK_UI_SNAPSHOTS");
    if (dir == nullptr || *dir == 0)
        return;
    const juce::File file = juce::File(dir).getChildFile(juce::String(name) + ".png");
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat().writeImageToStream(image, out);
}

inline std::string hex(juce::Colour c)
{
    return c.toDisplayString(true).toLowerCase().toStdString();
}

// Largest channel difference of two colours (alpha included).
inline int distance(juce::Colour a, juce::Colour b)
{
    return std::max({std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                     std::abs(a.getBlue() - b.getBlue()), std::abs(a.getAlpha() - b.getAlpha())});
}

// Runs the message loop for a while, delivering posted messages and async updates.
inline void pump(int milliseconds = 30)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}
} // namespace uitest
