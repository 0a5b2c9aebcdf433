/*
 * Scales the speed at 0 degrees by the square root of absolute temperature: 20 degrees gives about
 * 343.2.
 */
#include "engine/dsp/SpeedOfSound.h"

#include <cmath>

namespace dorvik
{

float speedOfSound(float T)
{
    return 331.3f * std::sqrt(1.0f + T / 273.15f);
}

} // namespace dorvik
