#include "platform/juce_asio/AsioDeviceType.h"

namespace dorvik
{

juce::AudioIODeviceType* createAudioIODeviceType_ASIO()
{
    return nullptr;
}

} // namespace dorvik
