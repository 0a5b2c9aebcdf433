// Engine outputs 1 (direction view) and 2 (recording) that documents add to the application's
// engine state. Callers hold a token on the state.
#pragma once

#include "engine/EngineState.h"

namespace dorvik
{

// Adds outputs 1 and 2 when either is missing, leaving existing ones (and a running capture)
// alone. Output 1: "Ambisonics 1st order" in output 0's orientation by name (its first one when
// that name is absent), LF 0, 9600 frames. Output 2: "Raw array input", LF 0 and no presence
// peak (recordings stay flat: output 0 applies its peak on playback and export), 48000 frames.
// A catalogue without either beamformer leaves that output on its default one.
void addDocumentOutputs(InputState& state);

// Removes outputs 1 and 2 (the last document is going).
void removeDocumentOutputs(InputState& state);

} // namespace dorvik
