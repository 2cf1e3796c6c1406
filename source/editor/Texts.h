#pragma once

#include <juce_core/juce_core.h>

#include <array>

#include "engine/Codes.h"

//==============================================================================
/** Every text a player reads in the editor, its menus and its boxes. */
namespace TorvelTexts
{
    /** The morph modes, in the order of MorphMode. */
    constexpr std::array<const char*, numMorphModes> modes
    {
        "ORIGINAL", "REVERSE", "HALF-SPEED", "DOUBLE-SPEED", "STUTTER", "DRIFT"
    };

    /** The status line's sentence for each Notice. */
    constexpr std::array<const char*, numNotices> notices
    {
        "Ready. Record a phrase. Clone it. Make it something else.",
        "That lane is empty. Hit Record to begin.",
        "All six lanes are full. Clear a lane from its right-click menu.",
        "Working... playback continues while a clone is copied.",
        "Phrase too short. Record at least 25 milliseconds.",
        "Independent clone ready. Morph it without changing the source.",
        "Lane cleared.",
        "30-second limit reached. Your phrase is now looping.",
        "Nothing to undo on this lane.",
        "Nothing to redo on this lane."
    };

    /** A mode's name; a value outside the modes clamps to the nearest. */
    const char* modeName (MorphMode);

    /** A notice's sentence; a value outside the notices clamps to the nearest. */
    const char* noticeText (Notice);

    /** A lane's number as the cards and the panel show it: "01" to "06". */
    juce::String laneNumber (int lane);

    //==============================================================================
    // The window.
    constexpr const char* productName = "TORVEL";
    constexpr const char* tagline = "ONE PHRASE. MANY LIVES.";
    constexpr const char* maker = "VORN AUDIO  /  002";
    constexpr const char* version = "0.1.0 / 6 x 30 SEC";
    constexpr const char* learnHint = "RIGHT-CLICK A PEDAL TO MIDI LEARN";
    constexpr const char* dryLabel = "LIVE GUITAR";
    constexpr const char* panLabel = "LOOP PAN";
    constexpr const char* outputLabel = "MASTER dB";
    constexpr const char* restoring = "RESTORING LOOP AUDIO...";

    /** "LOOP 03   /   REVERSE" */
    juce::String laneTitle (int lane, MorphMode);

    /** "ORIGINAL RECORDING", or "INDEPENDENT CLONE OF LOOP n" for a lane cloned from lane n - 1. */
    juce::String laneOrigin (int cloneOf);

    //==============================================================================
    // The controls.
    constexpr std::array<const char*, 6> knobCaptions { "RATE", "MOTION", "DIRT", "ECHO", "TONE", "LEVEL" };
    constexpr std::array<const char*, 6> knobTooltips
    {
        "Independent tape speed. Pitch follows speed. Morph can reverse, halve or double it.",
        "Stutter slice length or Drift wobble depth; also changes echo time.",
        "Per-lane saturation.",
        "Per-lane echo feedback, up to 85%.",
        "Per-lane low-pass brightness.",
        "Level of this loop only."
    };

    constexpr const char* syncToggle = "SYNC LOOPS";
    constexpr const char* sceneToggle = "SCENE MODE";
    constexpr const char* splitToggle = "SPLIT OUTPUTS";
    constexpr const char* syncTooltip = "Queue recording and play actions to the next boundary of the first loop. "
                                        "First recording is immediate. Tap twice to cancel an armed action.";
    constexpr const char* sceneTooltip = "Play becomes Take: crossfade from all other loops to the selected loop. "
                                         "Turn off to layer loops.";
    constexpr const char* splitTooltip = "Remove a lane from the main mix only when its separate output is enabled by the host. "
                                         "Disabled outputs safely fall back to the main mix.";
    constexpr const char* sessionButton = "SESSION  +";

    //==============================================================================
    // The cards.
    /** The accessible title: "Loop 1" to "Loop 6". */
    juce::String cardTitle (int lane);

    constexpr const char* armed = "ARMED / WAIT";
    constexpr const char* recording = "RECORDING";
    constexpr const char* overdubbing = "OVERDUB";
    constexpr const char* copying = "COPYING...";
    constexpr const char* empty = "EMPTY";
    constexpr const char* playing = "PLAYING";
    constexpr const char* muted = "MUTED";

    /** "LOOP LANE", or "CLONE OF n" for a lane cloned from lane n - 1. */
    juce::String cardSource (int cloneOf);

    /** Mode and seconds of a loop `length` samples long, or "30 s MAX" for an empty lane.
        A rate below one sample a second counts as one.
    */
    juce::String laneInfo (int length, double sampleRate, MorphMode);

    //==============================================================================
    // The pedals: each caption with the hint under it.
    juce::String pedalNumber (int index);

    /** The pedal's tooltip: the key that plays it. */
    juce::String pedalKeyTooltip (int index);

    constexpr const char* nextLoop = "NEXT LOOP";
    /** "FOCUS 2  >  3": the selected lane and the one the pedal goes to. */
    juce::String focusHint (int lane);

    constexpr const char* record = "RECORD";
    constexpr const char* overdub = "OVERDUB";
    constexpr const char* recordHint = "DRY GUITAR INTO THIS LANE";
    constexpr const char* finishLoop = "FINISH LOOP";
    constexpr const char* finishHint = "TAP TO CLOSE THE PHRASE";
    constexpr const char* endOverdub = "END OVERDUB";
    constexpr const char* overdubHint = "LAYERING INTO THIS LOOP";

    constexpr const char* play = "PLAY";
    constexpr const char* mute = "MUTE";
    constexpr const char* playHint = "KEEP PHASE WHILE MUTED";
    constexpr const char* take = "TAKE";
    constexpr const char* takeHint = "CROSSFADE TO THIS LOOP";

    constexpr const char* clone = "CLONE";
    constexpr const char* cloneHint = "OWN AUDIO / OWN EFFECTS";

    constexpr const char* morph = "MORPH";
    /** "NEXT: " and the mode the pedal moves to from this one. */
    juce::String morphHint (MorphMode current);

    constexpr const char* listening = "LISTENING...";
    /** A pedal's MIDI line for its binding: a controller number, 128 + a note number, or -1 for none. */
    juce::String midiBinding (int code);

    //==============================================================================
    // The menus, the clear box and the file dialogs.
    constexpr const char* learnMidi = "Learn MIDI for this pedal";
    constexpr const char* clearMidi = "Clear MIDI assignment";

    constexpr const char* selectLoop = "Select this loop";
    constexpr const char* exportLoop = "Export dry loop WAV...";
    constexpr const char* clearLane = "Clear this lane...";

    constexpr const char* saveBank = "Save loop bank...";
    constexpr const char* loadBank = "Load loop bank...";
    constexpr const char* exportSelected = "Export selected dry loop WAV...";
    constexpr const char* muteAll = "Mute all loops";

    /** "Clear loop n?" */
    juce::String clearTitle (int lane);
    constexpr const char* clearMessage = "This clears only this lane. Independent clones keep their audio.";
    constexpr const char* clearButton = "Clear loop";
    constexpr const char* keepButton = "Keep loop";

    constexpr const char* saveBankTitle = "Save loop bank";
    constexpr const char* loadBankTitle = "Load loop bank";
    constexpr const char* exportTitle = "Export dry loop WAV";
    constexpr const char* bankName = "My loop bank.torvel";
    /** "TORVEL-n.wav" */
    juce::String clipName (int lane);
    constexpr const char* bankExtension = "torvel";
    constexpr const char* bankPattern = "*.torvel";
    constexpr const char* clipExtension = "wav";
    constexpr const char* clipPattern = "*.wav";

    //==============================================================================
    // The alert boxes, each titled with the product's name.
    juce::String bankNotSaved (const juce::String& reason);
    constexpr const char* bankUnreadable = "This bank could not be read.";
    constexpr const char* bankInvalid = "This is not a valid TORVEL bank. Your current loops were kept.";
    juce::String clipNotWritten (const juce::String& reason);
}
