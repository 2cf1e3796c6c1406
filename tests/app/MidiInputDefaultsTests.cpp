// Which MIDI inputs the app opens by itself: all at a first start and when plugged in
// later; a saved choice of the player's never overridden.

#include <gtest/gtest.h>

#include "app/MidiInputDefaults.h"

namespace
{
    using Devices = MidiInputDefaults::Devices;

    const juce::MidiDeviceInfo pedalboard { "Pedalboard", "hw:1,0" };
    const juce::MidiDeviceInfo keys { "Keystation 49", "hw:2,0" };

    /** The device manager's state as the holder saves it, with these inputs open. */
    std::unique_ptr<juce::XmlElement> deviceState (const Devices& open)
    {
        auto state = std::make_unique<juce::XmlElement> ("DEVICESETUP");
        state->setAttribute ("deviceType", "JACK");
        state->setAttribute ("audioOutputDeviceName", "system");

        for (const auto& device : open)
        {
            auto* input = state->createNewChildElement ("MIDIINPUT");
            input->setAttribute ("name", device.name);
            input->setAttribute ("identifier", device.identifier);
        }

        return state;
    }
}

TEST (MidiInputDefaults, AFirstStartOpensEveryInput)
{
    const Devices available { pedalboard, keys };

    juce::PropertySet firstStart;
    EXPECT_EQ (MidiInputDefaults::toOpenAtStart (available, firstStart), available);
    EXPECT_TRUE (MidiInputDefaults::toOpenAtStart ({}, firstStart).isEmpty());

    // A start that chose no device leaves an empty value behind: still no choice made.
    juce::PropertySet afterAStartWithoutChoice;
    afterAStartWithoutChoice.setValue (MidiInputDefaults::deviceStateKey, (const juce::XmlElement*) nullptr);
    ASSERT_TRUE (afterAStartWithoutChoice.containsKey (MidiInputDefaults::deviceStateKey));
    EXPECT_EQ (MidiInputDefaults::toOpenAtStart (available, afterAStartWithoutChoice), available);
}

TEST (MidiInputDefaults, ASavedChoiceIsKept)
{
    const Devices available { pedalboard, keys };

    struct Case
    {
        const char* what;
        Devices open;
    };
    const Case cases[] { { "one of two inputs kept open", { pedalboard } },
                         { "every input turned off", {} },
                         { "both open", { pedalboard, keys } } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::PropertySet settings;
        settings.setValue (MidiInputDefaults::deviceStateKey, deviceState (c.open).get());

        // The device manager reopens what the state names; nothing more is opened.
        EXPECT_TRUE (MidiInputDefaults::toOpenAtStart (available, settings).isEmpty());
    }
}

TEST (MidiInputDefaults, AnInputPluggedInWhileRunningOpens)
{
    // Plugged in: opens. Present all along (the player may have turned it off): left alone.
    EXPECT_EQ (MidiInputDefaults::toOpenOnChange ({ pedalboard, keys }, { pedalboard }), Devices { keys });
    EXPECT_TRUE (MidiInputDefaults::toOpenOnChange ({ pedalboard }, { pedalboard, keys }).isEmpty());

    // Unplugged and plugged in again: opens again.
    const auto unplugged = Devices { keys };
    EXPECT_EQ (MidiInputDefaults::toOpenOnChange ({ pedalboard, keys }, unplugged), Devices { pedalboard });
}
