/*
 * Converts between travel position, decibels and linear gain, and reads and writes decibel texts.
 * Decibels are the hub: conversions between position and gain or text pass through them, using the
 * two segments in positionToDb and dbToPosition. The methods leave the four scale fields
 * unchanged, so they need no order of calls.
 */
#include "ui/VU.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>

namespace
{
constexpr double ln10 = 2.302585093;
const std::string enDash = "\xE2\x80\x93";
const std::string minusSign = "\xE2\x88\x92";
const std::string infinity = "\xE2\x88\x9E";

// Decibels of a text: the number at its start, after white space and an optional typographic
// minus; -infinity for "–∞" / "-inf"; 0 when no number begins the text.
double readDecibels(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    std::string rest = text.substr(i);
    for (const auto* dash : {&enDash, &minusSign})
        if (rest.compare(0, dash->size(), *dash) == 0)
            rest = "-" + rest.substr(dash->size());
    // Stream extraction does not read an infinity, so without this test "-inf" would end up as 0
    // dB, unity gain instead of silence.
    if (rest.compare(0, 1 + infinity.size(), "-" + infinity) == 0 || rest.compare(0, 4, "-inf") == 0)
        return -std::numeric_limits<double>::infinity();

    std::istringstream in(rest);
    double db = 0.0;
    if (!(in >> db))
        return 0.0;
    return db;
}
} // namespace

VU::VU(float maxDb_, float minDb_, float kneeDb_, float kneePos_)
    : maxDb(maxDb_),
      minDb(minDb_),
      kneeDb(kneeDb_),
      kneePos(kneePos_)
{}

float VU::positionToDb(float x) const
{
    // Low enough for dbToGain to underflow to exactly 0, which positionToGain relies on.
    if (x == 0.0f)
        return -9999.0f;
    // For example, with minDb -60, kneeDb -20 and kneePos 0.5, position 0.25 gives -60 + 40 * 0.5
    // = -40 dB.
    if (x < kneePos)
        return minDb + (kneeDb - minDb) * (x / kneePos);
    return kneeDb + (x - kneePos) / (1.0f - kneePos) * (maxDb - kneeDb);
}

float VU::dbToPosition(float d) const
{
    // NaN would pass through both clamps below; infinities need no test, as the clamps catch them.
    if (std::isnan(d))
        return 0.0f;
    float p;
    if (d < kneeDb)
        p = (d - minDb) / (kneeDb - minDb) * kneePos;
    else
        p = (d - kneeDb) / (maxDb - kneeDb) * (1.0f - kneePos) + kneePos;
    p = std::min(p, 1.0f);
    return std::max(p, 0.0f);
}

// 0.5 gives about -6.02 dB, 0 gives -infinity and a negative gain gives NaN.
float VU::gainToDb(float g)
{
    return static_cast<float>(static_cast<double>(std::log(g) * 20.0f) / ln10);
}

float VU::dbToGain(float d)
{
    return std::exp(static_cast<float>(static_cast<double>(d / 20.0f) * ln10));
}

float VU::gainToPosition(float g) const
{
    // The negated test also sends NaN to 0.
    if (!(static_cast<double>(g) >= 1e-12))
        return 0.0f;
    return dbToPosition(gainToDb(g));
}

float VU::positionToGain(float x) const
{
    return dbToGain(positionToDb(x));
}

std::string VU::formatDb(float d)
{
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.setf(std::ios::showpos);
    // Chosen from the unrounded value: 9.97 prints as "+10.0", but 10 as "+10".
    out.precision(std::fabs(d) < 10.0f || std::isnan(d) ? 1 : 0);
    out << d;
    std::string text = out.str();
    if (text == "-inf")
        return enDash + infinity;
    if (!text.empty() && text[0] == '-')
        text.replace(0, 1, enDash);
    return text;
}

std::string VU::gainToText(float gain)
{
    return formatDb(gainToDb(gain));
}

std::string VU::positionToText(float position) const
{
    return formatDb(positionToDb(position));
}

juce::NormalisableRange<float> VU::normalisableRange() const
{
    const VU* scale = this;
    // The last callback, the snap, returns its value unchanged, so the gain 0 at position 0
    // survives although the range starts at dbToGain(minDb).
    return juce::NormalisableRange<float>(
        dbToGain(minDb), dbToGain(maxDb), [scale](float, float, float v) { return scale->positionToGain(v); },
        [scale](float, float, float v) { return scale->gainToPosition(v); }, [](float, float, float v) { return v; });
}

float VU::parseDecibels(std::string text)
{
    return dbToGain(static_cast<float>(readDecibels(text)));
}

float VU::positionFromText(std::string text) const
{
    return dbToPosition(static_cast<float>(readDecibels(text)));
}
