#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "AppServices.h"

class TorvelEditor;

//==============================================================================
/** What the window tells a player who is teaching a pedal its MIDI key: which MIDI
    inputs it listens on, that none is open (with the app's settings offered), or, in a
    plug-in host, that MIDI comes from the host's routing. Message thread only.
*/
namespace LearnGuide
{
    /** The learn line at the top right, and whether it warns. */
    struct Line
    {
        juce::String text;
        bool warning = false;

        bool operator== (const Line&) const = default;
    };

    /** The hint while no pedal listens (slot 0); while one does, what it listens on. */
    Line lineFor (int learnSlot, const AppServices&);

    /** Called when a pedal has just started listening: in the app, with no MIDI input
        open, a box offers the Audio/MIDI settings. Nothing in a plug-in host.
    */
    void offerSettingsIfNoInput (TorvelEditor&);

    /** The box's answer: 1 opens the settings (if the app still offers them), 0 does not. */
    void offerAnswered (int result);
}
