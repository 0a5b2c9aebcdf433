#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace dorvik
{

// The "ASIO" audio device type: lists the ASIO drivers entered in the registry store
// (SOFTWARE\ASIO\<name>), loads a driver module through its class factory and shows its
// IASIO object as a juce::AudioIODevice. Device names are the driver names ("dorvikan").
// The caller owns the returned object.
juce::AudioIODeviceType* createAudioIODeviceType_ASIO();

} // namespace dorvik
