#include "MidiInputDefaults.h"

MidiInputDefaults::Devices MidiInputDefaults::toOpenAtStart (const Devices& available, const juce::PropertySet& settings)
{
    // The holder writes an empty value when the device manager has no explicit state;
    // that is no choice either.
    return settings.getXmlValue (deviceStateKey) == nullptr ? available : Devices();
}

MidiInputDefaults::Devices MidiInputDefaults::toOpenOnChange (const Devices& available, const Devices& before)
{
    Devices plugged;

    for (const auto& device : available)
        if (! before.contains (device))
            plugged.add (device);

    return plugged;
}
