#pragma once

#include <juce_core/juce_core.h>

#include <array>

#include "engine/LaneCodes.h"
#include "engine/EngineEvents.h"

namespace AudioImport
{
    enum class Problem;
}

//==============================================================================
/** Every text a player reads in the editor, its menus and its boxes. */
namespace TorvelTexts
{
    /** The morph modes, in the order of MorphMode. */
    constexpr std::array<const char*, numMorphModes> modes {
        "ORIGINAL", "REVERSE", "HALF-SPEED", "DOUBLE-SPEED", "STUTTER", "DRIFT"
    };

    /** The status line's sentence for each Notice. */
    constexpr std::array<const char*, numNotices> notices {
        "Ready. Record a phrase. Clone it. Make it something else.",
        "That lane is empty. Hit Record to begin.",
        "All six lanes are full. Clear a lane from its right-click menu.",
        "Working... playback continues while a clone is copied.",
        "Phrase too short. Record at least 25 milliseconds.",
        "Independent clone ready. Morph it without changing the source.",
        "Lane cleared.",
        "30-second limit reached. Your phrase is now looping.",
        "Nothing to undo on this lane.",
        "Nothing to redo on this lane.",
        "Undo history full on this loop.",
        "Memory low. What is recorded is kept; close other programs and try again."
    };

    /** A mode's name; a value outside the modes clamps to the nearest. */
    const char* modeName (MorphMode);

    /** A notice's sentence; a value outside the notices clamps to the nearest. */
    const char* noticeText (Notice);

    /** A notice as the status line shows it: its sentence, with the lane's number where it names one. */
    juce::String noticeText (Notice, int lane);

    /** The status line's sentence for the engine's newest event: a notice's sentence, or
        what happened to which lane ("Loop 3 closed: 4.2 s."); `sampleRate` turns a
        loop's length into seconds. Nothing yet is the ready notice.
    */
    juce::String eventText (const EventReport&, double sampleRate);

    /** The status line after the window's own file work: the file's full path. */
    juce::String bankSaved (const juce::File&);
    juce::String bankLoaded (const juce::File&);
    juce::String clipExported (const juce::File&);

    /** "Loop 3: audio loaded: take.wav (12.4 s)", with what was left out of the file: the
        part past the lane's 30 seconds, the channels after the first two.
    */
    juce::String audioLoaded (int lane, const juce::String& fileName, double seconds, bool cut, int fileChannels);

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

    // The level meters.
    constexpr const char* inputMeter = "IN";
    constexpr const char* outputMeter = "OUT";
    constexpr const char* inputMuted = "INPUT MUTED";

    /** "LOOP 03   /   REVERSE" */
    juce::String laneTitle (int lane, MorphMode);

    /** "ORIGINAL RECORDING", or "INDEPENDENT CLONE OF LOOP n" for a lane cloned from lane n - 1. */
    juce::String laneOrigin (int cloneOf);

    //==============================================================================
    // The controls.
    constexpr std::array<const char*, 6> knobCaptions { "RATE", "MOTION", "DIRT", "ECHO", "TONE", "LEVEL" };
    constexpr std::array<const char*, 6> knobTooltips {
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
    constexpr const char* syncSourceFirstLoop = "LOOP";
    constexpr const char* syncSourceHost = "HOST";
    constexpr const char* syncSourceTooltip = "What Sync loops waits for: the first loop's length (LOOP) or the host's bar lines (HOST). "
                                              "With HOST, recordings start and end on a bar line and loops follow the host's position.";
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

    /** Mode and seconds of a loop `length` samples long as its mode plays it (CardClock),
        or "30 s MAX" for an empty lane. A rate below one sample a second counts as one.
    */
    juce::String laneInfo (int length, double sampleRate, MorphMode);

    /** The card's clock: the seconds into the loop, cut to tenths, "2.4 s". */
    juce::String cardClock (double seconds);

    /** What an armed lane still waits, rounded up to tenths: "IN 1.3 s". */
    juce::String countdown (double seconds);

    /** A loop's length over the sync period: "×4" for a whole multiple, "×1/2" for a whole
        part, else to a tenth ("×2.5", "×0.3"); nothing for no length.
    */
    juce::String loopMultiple (double ratio);

    /** Following a host's tempo: the loop's length in the host's bars ("2 BARS"); nothing
        before it is known.
    */
    juce::String loopBars (int bars);

    /** The host's tempo and where it stands, bar.beat from 1: "120.0 BPM   5.3". */
    juce::String hostTime (double bpm, double bar, int beatsPerBar);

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

    constexpr const char* cancel = "CANCEL";
    constexpr const char* cancelHint = "ARMED: TAP TO CANCEL";
    constexpr const char* copyingHint = "WAIT: A CLONE IS COPYING";
    constexpr const char* closeFirstHint = "CLOSE THE PHRASE FIRST";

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

    // The selected lane's undo controls, right of its title.
    constexpr const char* undoButton = "UNDO";
    constexpr const char* redoButton = "REDO";
    constexpr const char* undoTooltip = "Undo the lane's last overdub, recording or clear: key 6 or Ctrl+Z. Right-click to learn MIDI";
    constexpr const char* redoTooltip = "Redo what undo took back: key 7 or Ctrl+Shift+Z. Right-click to learn MIDI";
    constexpr const char* feedbackLabel = "FEEDBACK";
    constexpr const char* feedbackTooltip = "How much of the loop an overdub keeps under each new layer: 1 keeps it all";

    constexpr const char* listening = "LISTENING...";
    /** A pedal's MIDI line for its binding: a controller number, 128 + a note number, or -1 for none. */
    juce::String midiBinding (int code);

    //==============================================================================
    // The menus, the clear box and the file dialogs.
    constexpr const char* learnMidi = "Learn MIDI for this pedal";
    constexpr const char* clearMidi = "Clear MIDI assignment";

    constexpr const char* selectLoop = "Select this loop";
    constexpr const char* exportLoop = "Export dry loop WAV...";
    constexpr const char* loadAudio = "Load audio...";
    /** Over a card while an audio file is dragged onto it. */
    constexpr const char* dropToLoad = "DROP TO LOAD";
    constexpr const char* clearLane = "Clear this lane...";
    constexpr const char* undoLayer = "Undo";
    constexpr const char* redoLayer = "Redo";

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
    /** "Load audio into loop n" */
    juce::String loadAudioTitle (int lane);
    constexpr const char* audioPattern = "*.wav;*.wave;*.aif;*.aiff;*.aifc";
    /** The names a dragged file is taken by; what is inside decides whether it loads. */
    constexpr const char* audioExtensions = "wav;wave;aif;aiff;aifc";

    /** The app's Options menu: the window's zoom, each choice as "125 %". */
    constexpr const char* zoomMenu = "Zoom";
    juce::String zoomChoice (int percent);

    /** The app's Options menu: the latency offset recordings are shifted back by, the
        device's input and output latency plus the player's adjustment.
        "Latency offset: 12.7 ms", "Device latency: 10.7 ms (input 5.3, output 5.3)",
        an adjustment choice as "+2 ms", and the note that a total below 0 is used as 0.
    */
    juce::String latencyMenu (double totalMs);
    juce::String deviceLatency (double inputMs, double outputMs);
    constexpr const char* latencyAdjustment = "Adjust by";
    juce::String latencyChoice (int ms);
    constexpr const char* latencyBelowZero = "Below 0 ms: recordings are not shifted";

    //==============================================================================
    // The alert boxes, each titled with the product's name.
    juce::String bankNotSaved (const juce::String& reason);
    /** "This bank could not be read: it is a named pipe, not a file. Your current loops were kept." */
    juce::String bankUnreadable (const juce::String& reason);
    constexpr const char* bankInvalid = "This is not a valid TORVEL bank. Your current loops were kept.";
    juce::String clipNotWritten (const juce::String& reason);

    /** The question before a save replaces a file the dialog did not ask about: the name
        typed lacked the extension, and the file with it exists. Keep is the default.
    */
    constexpr const char* replaceTitle = "TORVEL: replace file?";
    juce::String replaceMessage (const juce::File&);
    constexpr const char* replaceButton = "Replace";
    constexpr const char* keepFileButton = "Cancel";
    /** Why a file was not loaded into a lane, and that the lane is unchanged. */
    juce::String audioNotLoaded (int lane, const juce::String& fileName, AudioImport::Problem, const juce::String& detail = {});

    //==============================================================================
    // MIDI learn's guidance: the line at the top right while a pedal listens, and the
    // offer of the app's settings when no MIDI input is open.
    constexpr const char* listeningNoInput = "LISTENING, BUT NO MIDI INPUT IS OPEN";
    constexpr const char* listeningInHost = "LISTENING: MIDI COMES FROM THE HOST'S ROUTING";
    /** "LISTENING ON: PEDALBOARD, KEYSTATION 49" */
    juce::String listeningOn (const juce::StringArray& inputs);

    constexpr const char* noMidiInputTitle = "TORVEL: no MIDI input";
    constexpr const char* noMidiInputMessage = "No MIDI input is open, so the pedal cannot hear your controller. "
                                               "Turn your controller's input on in Audio/MIDI Settings, "
                                               "then press the key or pedal to learn.";
    constexpr const char* openMidiSettings = "Open Audio/MIDI Settings...";
    constexpr const char* notNow = "Not now";

    //==============================================================================
    // Tooltips of the cards and the session button.
    /** "Loop 3: click to select, right-click for clear, export and load; drop a WAV or AIFF to load it" */
    juce::String cardTooltip (int lane);
    constexpr const char* sessionTooltip = "Save or load a loop bank, export the selected loop as a WAV, or mute all loops";
}
