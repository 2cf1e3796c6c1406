#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class TorvelEditor;

namespace AudioImport
{
    struct Outcome;
}

//==============================================================================
/** The editor's popup menus, its clear confirmation and its bank and WAV dialogs.
    Message thread only. Each opens asynchronously and hands its result to a
    "Chosen" function, which the tests also call directly.
*/
namespace EditorMenus
{
    using EditorPointer = juce::Component::SafePointer<TorvelEditor>;

    /** JUCE lays a box out on the primary display and dereferences it; without any
        screen (a host that never shows the window) there is nowhere to put one.
    */
    bool canShowBoxes();

    //==============================================================================
    /** Learn or clear a pedal's MIDI key. */
    void showMidiMenu (TorvelEditor&, int pedal);

    /** Select, export, load audio into or clear a lane. */
    void showCardMenu (TorvelEditor&, int lane);

    /** Save, load and export, and mute everything. */
    void showSessionMenu (TorvelEditor&);

    /** Asks before a lane is cleared; only "Clear loop" posts the clear. */
    void confirmClear (TorvelEditor&, int lane);

    void saveBank (TorvelEditor&);
    void loadBank (TorvelEditor&);
    void exportClip (TorvelEditor&, int lane);
    void loadAudio (TorvelEditor&, int lane);

    /** Where the bank and WAV dialogs open: the folder of the last file saved, loaded or
        exported while that folder still exists, else ~/Documents if it exists, else home.
    */
    juce::File dialogFolder();

    /** Remembers a chosen file's folder for the next dialog. */
    void rememberFolderOf (const juce::File& chosen);

    //==============================================================================
    // What happens after a menu, box or dialog returns. A null editor means the window
    // was closed meanwhile; an empty file means the dialog was cancelled; a result of 0
    // means the menu or box was dismissed.
    void midiMenuChosen (EditorPointer, int pedal, int result);
    void cardMenuChosen (EditorPointer, int lane, int result);
    void sessionMenuChosen (EditorPointer, int result);
    void clearConfirmed (EditorPointer, int lane, int result);
    void saveBankChosen (EditorPointer, const juce::File&);
    void loadBankChosen (EditorPointer, const juce::File&);
    void exportClipChosen (EditorPointer, int lane, const juce::File&);

    /** Starts reading an audio file for a lane, chosen in the dialog or dropped on its card;
        audioRead() tells the player how it went.
    */
    void loadAudioChosen (EditorPointer, int lane, const juce::File&);
    void audioRead (EditorPointer, int lane, const AudioImport::Outcome&);
}
