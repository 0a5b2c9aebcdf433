#pragma once
// A decibel scale: travel position 0 (bottom) to 1 (top) mapped to decibels along two
// straight segments that meet at a knee, conversions to and from linear gain, and short
// decibel texts with a typographic minus sign. A plain value; pure functions, any thread.

#include <string>

#include <juce_core/juce_core.h>

class VU
{
public:
    VU(float maxDb, float minDb, float kneeDb, float kneePos);

    // Position 0 gives -9999 (silence); outside [0, 1] the segments extrapolate.
    float positionToDb(float position) const;
    // Clamped to [0, 1]; NaN gives 0.
    float dbToPosition(float db) const;
    static float gainToDb(float gain);
    static float dbToGain(float db);
    // Below 1e-12 (and NaN) gives 0.
    float gainToPosition(float gain) const;
    // Position 0 gives exactly 0.
    float positionToGain(float position) const;

    // UTF-8: "+3.0", "–6.0", "–12", "–∞"; one decimal below 10 dB in magnitude.
    static std::string formatDb(float db);
    static std::string gainToText(float gain);
    std::string positionToText(float position) const;

    // The scale as a host parameter range over linear gain; captures this scale, which must
    // outlive the range.
    juce::NormalisableRange<float> normalisableRange() const;

    // Linear gain of a decibel text. Reads one number with stream extraction (leading white
    // space, ASCII sign, digits, point, exponent; the rest ignored); a leading en dash or
    // minus sign (U+2013, U+2212) counts as '-'. "–∞" and "-inf" are silence (gain 0); a
    // text that begins with no number reads as 0 dB.
    static float parseDecibels(std::string text);
    // Position of a decibel text, read as parseDecibels reads it.
    float positionFromText(std::string text) const;

    float maxDb;
    float minDb;
    float kneeDb;
    float kneePos;
};
