#pragma once

// The settings of one Output and the catalogue lookups behind them: beamformers and
// their orientations by index and by name.

#include <cstdint>
#include <memory>
#include <string>

#include "data/json/Json.h"

namespace dorvik
{

class InputState;

class OutputState
{
public:
    explicit OutputState(InputState* owner = nullptr) : owner(owner) {}

    float LF = 80.0f;
    float LFE_f = 80.0f;
    int32_t LFE_n = 4;
    float presence_f = 4000.0f;
    float presence_boost = 2.0f;
    float presence_Q = 2.0f;
    int64_t bufferSize = 0;
    int32_t oversample = 1;
    InputState* owner = nullptr;
    int32_t beamformer = 0;
    int32_t orientation = 0;

    // Catalogue lookups; empty texts and zero counts without a catalogue.
    static int numBeamformers();
    static std::string beamformerNameAt(int i);
    static std::string beamformerIconAt(int i);
    static int numOrientations(int beamformer);
    static std::string orientationName(int beamformer, int orientation);
    static std::string orientationIcon(int beamformer, int orientation);
    static std::string orientationDesc(int beamformer, int orientation);
    static std::string productIcon();

    std::string beamformerName() const;
    int numOrientations() const;
    std::string orientationName(int i = -1) const;
    std::string orientationIcon(int i = -1) const;
    std::string orientationDesc(int i = -1) const;
    int orientationRotation(float* rot) const;

    // Throw std::error_code of DorvikanErrorCategory: 5 beamformer, 6 orientation not found.
    void selectBeamformer(int i);
    void setBeamformer(const std::string& name);
    void setOrientation(const std::string& name);
    int selectFirstOrientation();

    JSON::BasicValueRef toJSON() const;
    static std::shared_ptr<OutputState> fromJSON(InputState* owner, const JSON::BasicValueRef& json);
};

// Frames of a host's output-0 ring. The host's clock may render up to hostFrames host frames
// behind the newest frame (its maxDly), while the ring counts the microphone's frames: it holds
// that span and one block at the microphone's rate, plus 128 frames for the resampler's taps
// and the clock's margin, and never fewer than hostFrames.
int64_t outputRingFrames(int64_t hostFrames, int blockSize, double hostRate);

bool beamformerAvailable(const InputState* state, int mode, int channels, int beamformer);

} // namespace dorvik
