// The speed of sound the engine's filters are scaled with.
#pragma once

namespace dorvik
{

// Speed of sound in m/s at T degrees Celsius.
float speedOfSound(float T);

} // namespace dorvik
