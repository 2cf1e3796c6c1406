#pragma once

#include <juce_core/juce_core.h>

#include <functional>

//==============================================================================
/** What the window may ask of the desktop app around it. A plug-in host has no such
    app, so every member is empty there and the window does without.
    Message thread only.
*/
struct AppServices
{
    /** True while the app's own input mute is on. */
    std::function<bool()> isInputMuted;

    /** The names of the MIDI inputs the app has open. */
    std::function<juce::StringArray()> openMidiInputs;

    /** Opens the app's Audio/MIDI settings. */
    std::function<void()> showAudioSettings;

    /** The one set of services of this process: the app fills it in at start. */
    static AppServices& get()
    {
        static AppServices services;
        return services;
    }
};
