#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

//==============================================================================
/** Which MIDI inputs the app opens by itself. A player expects a pedal board to work
    without a visit to the settings, so every input is open at a first start and every
    input plugged in while the app runs. A choice made in Audio/MIDI Settings belongs to
    the device manager, whose state (with its open MIDI inputs) the standalone holder
    saves under "audioSetup"; once there is such a state it is never overridden.
*/
namespace MidiInputDefaults
{
    using Devices = juce::Array<juce::MidiDeviceInfo>;

    /** The key under which the standalone holder keeps the device manager's state. */
    constexpr const char* deviceStateKey = "audioSetup";

    /** At start: every available input when the settings hold no device state (a first
        start, or every start until a device is chosen); none otherwise, as the device
        manager opens the saved choice itself.
    */
    Devices toOpenAtStart (const Devices& available, const juce::PropertySet& settings);

    /** While running: the inputs available now that were not at the last look. */
    Devices toOpenOnChange (const Devices& available, const Devices& before);
}
