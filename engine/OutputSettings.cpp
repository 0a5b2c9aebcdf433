/*
 * Resolves an output's beamformer and orientation indices against the catalogue and changes them
 * by index or by name. Lookups check their indices first and turn a missing catalogue, a bad index
 * or an exception into an empty string or zero, so they can be called before a catalogue exists.
 * Selections instead report failure through throwError. An orientation index has meaning only
 * within its beamformer, so changing the beamformer also looks the orientation up again.
 */
#include "engine/OutputSettings.h"

#include <algorithm>
#include <cmath>

#include "data/catalogue/ConfigFile.h"
#include "data/json/ErrorCategories.h"
#include "engine/SoundDev.h"

namespace dorvik
{

namespace
{
ConfigFile* catalogue()
{
    return ConfigFile::getInstanceOrNull();
}

// Stored indices are checked before they reach the catalogue.
bool validBeamformer(ConfigFile* c, int b)
{
    return c != nullptr && b >= 0 && b < c->numBeamformers();
}

// The beamformer is checked first because the orientation count is asked for that beamformer.
bool validOrientation(ConfigFile* c, int b, int o)
{
    return validBeamformer(c, b) && o >= 0 && o < c->numOrientations(b);
}

template <typename F>
auto guarded(F&& f, decltype(f()) fallback) -> decltype(f())
{
    // Any exception from the catalogue ends here and becomes the fallback, whose type is the
    // callable's own return type.
    try
    {
        return f();
    }
    catch (...)
    {
        return fallback;
    }
}
} // namespace

int OutputState::numBeamformers()
{
    ConfigFile* c = catalogue();
    return c != nullptr ? guarded([&] { return c->numBeamformers(); }, 0) : 0;
}

std::string OutputState::beamformerNameAt(int i)
{
    ConfigFile* c = catalogue();
    return guarded([&] { return validBeamformer(c, i) ? c->beamformerName(i) : std::string(); }, std::string());
}

std::string OutputState::beamformerIconAt(int i)
{
    ConfigFile* c = catalogue();
    return guarded([&] { return validBeamformer(c, i) ? c->beamformerIcon(i) : std::string(); }, std::string());
}

int OutputState::numOrientations(int b)
{
    ConfigFile* c = catalogue();
    return guarded([&] { return validBeamformer(c, b) ? c->numOrientations(b) : 0; }, 0);
}

std::string OutputState::orientationName(int b, int o)
{
    ConfigFile* c = catalogue();
    return guarded([&] { return validOrientation(c, b, o) ? c->orientationName(b, o) : std::string(); }, std::string());
}

std::string OutputState::orientationIcon(int b, int o)
{
    ConfigFile* c = catalogue();
    return guarded([&] { return validOrientation(c, b, o) ? c->orientationIcon(b, o) : std::string(); }, std::string());
}

std::string OutputState::orientationDesc(int b, int o)
{
    ConfigFile* c = catalogue();
    return guarded([&] { return validOrientation(c, b, o) ? c->orientationDesc(b, o) : std::string(); }, std::string());
}

std::string OutputState::productIcon()
{
    ConfigFile* c = catalogue();
    return c != nullptr ? guarded([&] { return c->productIcon(); }, std::string()) : std::string();
}

std::string OutputState::beamformerName() const
{
    return beamformerNameAt(beamformer);
}

int OutputState::numOrientations() const
{
    return numOrientations(beamformer);
}

std::string OutputState::orientationName(int i) const
{
    // A negative index stands for the currently selected orientation.
    return orientationName(beamformer, i < 0 ? orientation : i);
}

std::string OutputState::orientationIcon(int i) const
{
    return orientationIcon(beamformer, i < 0 ? orientation : i);
}

std::string OutputState::orientationDesc(int i) const
{
    return orientationDesc(beamformer, i < 0 ? orientation : i);
}

int OutputState::orientationRotation(float* rot) const
{
    ConfigFile* c = catalogue();
    // On this early return rot is left untouched, so a caller that uses it regardless must have
    // filled it beforehand.
    if (!validOrientation(c, beamformer, orientation))
        return 0;
    try
    {
        const JSON::BasicValueRef entry =
            c->getRoot().get("beamformers").at(unsigned(beamformer)).get("orientations").at(unsigned(orientation));
        const JSON::BasicValueRef r = entry.get("rot");
        if (r.isArray())
        {
            for (unsigned row = 0; row < 3 && row < r.size(); ++row)
            {
                const JSON::BasicValueRef line = r.at(row);
                // A malformed row ends the copying, but rows already written stay and the rank is
                // still returned.
                if (!line.isArray() || line.size() != 3)
                    break;
                for (unsigned col = 0; col < 3; ++col)
                {
                    const JSON::BasicValueRef v = line.at(col);
                    // Row-major order: row 1, column 2 lands in rot[5]. An empty entry counts as
                    // zero.
                    rot[row * 3 + col] = v ? float(v.asNumber()) : 0.0f;
                }
            }
        }
        return c->orientationRank(beamformer, orientation);
    }
    catch (...)
    {
        return 0;
    }
}

void OutputState::selectBeamformer(int i)
{
    ConfigFile* c = catalogue();
    if (i < 0 || c == nullptr || i >= numBeamformers())
        throwError(5);
    // The name is read before beamformer changes, since the lookup uses the current beamformer. An
    // orientation at index 2 is found again at index 0 if the new beamformer lists the same name
    // there.
    const std::string current = orientationName();
    beamformer = i;
    try
    {
        setOrientation(current);
    }
    catch (...)
    {
        // The new beamformer has no orientation of that name, so its first index is used and the
        // selection still succeeds.
        orientation = 0;
    }
}

void OutputState::setBeamformer(const std::string& name)
{
    const int n = numBeamformers();
    // The first beamformer with this name wins if names repeat.
    for (int i = 0; i < n; ++i)
        if (beamformerNameAt(i) == name)
        {
            selectBeamformer(i);
            return;
        }
    throwError(5);
}

void OutputState::setOrientation(const std::string& name)
{
    const int n = numOrientations(beamformer);
    for (int i = 0; i < n; ++i)
        if (orientationName(beamformer, i) == name)
        {
            orientation = i;
            return;
        }
    // Reached without a match; orientation keeps its previous value.
    throwError(6);
}

int OutputState::selectFirstOrientation()
{
    const int n = numOrientations(beamformer);
    if (n <= 0)
        throwError(6);
    orientation = 0;
    return n;
}

bool beamformerAvailable(const InputState*, int, int, int)
{
    // The arguments are ignored: every combination is reported as available.
    return true;
}

int64_t outputRingFrames(int64_t hostFrames, int blockSize, double hostRate)
{
    const double ratio = double(SoundDev::kRate) / hostRate;
    // Converts host frames plus one block to device-rate frames and adds 128. With 480 host frames
    // and a block of 480, a ratio of 2 gives 1920 + 128 = 2048; a ratio of 0.25 gives 368, so the
    // host count of 480 wins. hostRate must be above zero.
    return std::max<int64_t>(hostFrames, int64_t(std::ceil(double(hostFrames + blockSize) * ratio)) + 128);
}

} // namespace dorvik
