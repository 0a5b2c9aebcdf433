/*
 * Sets up and removes the engine outputs numbered 1 and 2 that documents use. Adding is
 * repeatable: with both present it returns at once, otherwise it configures both. Names missing
 * from the catalogue are tolerated, so one failed setting does not stop those after it.
 */
#include "app/document/DocumentOutputs.h"

#include <string>

namespace dorvik
{

namespace
{
void trySetBeamformer(OutputState& out, const char* name)
{
    try
    {
        out.setBeamformer(name);
    }
    catch (...)
    {
        // Keeps the catalogue's first beamformer (or none without a catalogue).
    }
}
} // namespace

void addDocumentOutputs(InputState& state)
{
    if (state.getOutput(1) != nullptr && state.getOutput(2) != nullptr)
        return;
    const auto out0 = state.getOutput(0);
    const std::string orientation = out0 != nullptr ? out0->orientationName() : std::string();

    auto view = state.addOutput(1);
    view->LF = 0.0f;
    view->bufferSize = 9600;
    trySetBeamformer(*view, "Ambisonics 1st order");
    try
    {
        view->setOrientation(orientation);
    }
    catch (...)
    {
        // The fallback may throw as well; that is swallowed so output 2 still gets set up.
        try
        {
            view->selectFirstOrientation();
        }
        catch (...)
        {}
    }

    auto raw = state.addOutput(2);
    raw->LF = 0.0f;
    raw->presence_f = 0.0f;
    raw->bufferSize = 48000;
    trySetBeamformer(*raw, "Raw array input");
}

void removeDocumentOutputs(InputState& state)
{
    state.removeOutput(1);
    state.removeOutput(2);
}

} // namespace dorvik
