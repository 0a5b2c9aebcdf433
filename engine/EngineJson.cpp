/*
 * Converts the engine's settings to JSON and back. InputState nests the results of its OutputState
 * and ClockState entries in two arrays, where an entry's index is its slot, so null slots are
 * written too. Reading rebuilds each entry with the InputState as owner, and numbers bound for
 * integer fields pass through a saturating conversion.
 */
#include "engine/EngineState.h"

#include <cmath>
#include <limits>

namespace dorvik
{

namespace
{
// Truncation toward zero that saturates at the type's range; NaN gives 0.
template <typename I>
I truncated(double v)
{
    // NaN fails both comparisons below, and casting it to an integer would be undefined, so it is
    // handled first.
    if (std::isnan(v))
        return 0;
    if (v <= double(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    // The largest 64-bit values round up to a power of two as a double, so >= keeps that power out
    // of the cast. For int32_t, 3e9 gives 2147483647 and -2.7 gives -2.
    if (v >= double(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    return I(v);
}
} // namespace

JSON::BasicValueRef ClockState::toJSON() const
{
    // Settings with a pnom of 0 are written as an empty value.
    if (pnom == 0.0)
        return JSON::BasicValueRef();
    JSON::BasicValueRef o;
    o["pnom"] = pnom;
    o["T"] = T;
    o["maxDly"] = maxDly;
    o["maxRate"] = maxRate;
    o["margin"] = margin;
    o["p"] = p;
    return o;
}

std::shared_ptr<ClockState> ClockState::fromJSON(InputState* owner, const JSON::BasicValueRef& json)
{
    auto s = std::make_shared<ClockState>(owner);
    JSON::BasicValueRef j = json;
    s->pnom = j["pnom"].asNumber();
    s->maxDly = j["maxDly"].asNumber();
    s->T = j["T"].asNumber();
    s->maxRate = j["maxRate"].asNumber();
    s->margin = j["margin"].asNumber();
    s->p = j["p"].asNumber();
    return s;
}

JSON::BasicValueRef OutputState::toJSON() const
{
    JSON::BasicValueRef o;
    o["LF"] = double(LF);
    o["LFE_f"] = double(LFE_f);
    o["LFE_n"] = double(LFE_n);
    o["presence_f"] = double(presence_f);
    o["presence_boost"] = double(presence_boost);
    o["presence_Q"] = double(presence_Q);
    o["bufferSize"] = double(bufferSize);
    o["beamformer"] = beamformerName();
    o["orientation"] = orientationName();
    o["oversample"] = double(oversample);
    return o;
}

std::shared_ptr<OutputState> OutputState::fromJSON(InputState* owner, const JSON::BasicValueRef& json)
{
    auto s = std::make_shared<OutputState>(owner);
    JSON::BasicValueRef j = json;
    s->LF = float(j["LF"].asNumber());
    s->LFE_f = float(j["LFE_f"].asNumber());
    s->LFE_n = truncated<int32_t>(j["LFE_n"].asNumber());
    s->presence_f = float(j["presence_f"].asNumber());
    s->presence_boost = float(j["presence_boost"].asNumber());
    s->presence_Q = float(j["presence_Q"].asNumber());
    const double size = j["bufferSize"].asNumber();
    // Going through uint64_t turns a negative size into 0; the cap then fits it to int64_t, so
    // 1e19 becomes 9223372036854775807.
    s->bufferSize =
        int64_t(std::min<uint64_t>(truncated<uint64_t>(size), uint64_t(std::numeric_limits<int64_t>::max())));
    s->oversample = truncated<int32_t>(j["oversample"].asNumber());
    s->setBeamformer(j["beamformer"].asString());
    s->setOrientation(j["orientation"].asString());
    return s;
}

JSON::BasicValueRef InputState::toJSON() const
{
    JSON::BasicValueRef o;
    o["procInterval"] = procInterval;
    o["nIntervalBuffer"] = double(nIntervalBuffer);
    o["start"] = start;
    o["noCal"] = noCal;
    // Same condition as usesDevice(): with neither a serial number nor anyDev, both members are
    // left out.
    if (!serialNumber.empty() || anyDev)
    {
        o["serialNumber"] = serialNumber;
        o["anyDev"] = anyDev;
    }
    JSON::BasicValueRef outs;
    for (unsigned i = 0; i < outputs.size(); ++i)
        outs[i] = outputs[i] != nullptr ? outputs[i]->toJSON() : JSON::BasicValueRef();
    JSON::BasicValueRef clks;
    for (unsigned i = 0; i < clocks.size(); ++i)
        clks[i] = clocks[i] != nullptr ? clocks[i]->toJSON() : JSON::BasicValueRef();
    // With no entries outs was never assigned, so an empty array is written in its place.
    o["outputs"] = outs ? outs.deepClone() : JSON::parse("[]");
    o["clocks"] = clks ? clks.deepClone() : JSON::parse("[]");
    return o;
}

// anyDev comes from the argument, not from the member of that name in json. The file source is not
// touched.
void InputState::fromJSON(const JSON::BasicValueRef& json, bool any)
{
    JSON::BasicValueRef j = json;
    serialNumber = j["serialNumber"].asString();
    anyDev = any;
    nIntervalBuffer = truncated<uint32_t>(j["nIntervalBuffer"].asNumber());
    procInterval = j["procInterval"].asNumber();
    start = j["start"].asBool();
    noCal = j["noCal"].asBool();

    JSON::BasicValueRef outs = j["outputs"];
    const uint64_t nOut = outs.size();
    outputs.resize(size_t(nOut));
    for (uint64_t i = 0; i < nOut; ++i)
    {
        // One unreadable entry does not stop the others: its slot keeps what resize() left there,
        // null if the slot is new.
        try
        {
            outputs[size_t(i)] = OutputState::fromJSON(this, outs[unsigned(i)]);
        }
        catch (...)
        {}
    }
    JSON::BasicValueRef clks = j["clocks"];
    const uint64_t nClk = clks.size();
    clocks.resize(size_t(nClk));
    for (uint64_t i = 0; i < nClk; ++i)
    {
        try
        {
            clocks[size_t(i)] = ClockState::fromJSON(this, clks[unsigned(i)]);
        }
        catch (...)
        {}
    }
}

std::string InputState::toString() const
{
    return JSON::writeString(toJSON());
}

} // namespace dorvik
