#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

#include "TorvelLook.h"

//==============================================================================
/** One of the five foot-switch buttons. Its texts and lights are set by the editor's
    refresh; a setter repaints the pedal only when its value changes. The pedal paints
    the window's background into its corners, so it is opaque.
*/
class Pedal : public juce::TextButton
{
public:
    Pedal();

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void mouseDown (const juce::MouseEvent&) override;

    /** Which of the five this is, in the order of Action: its number and lit colour follow. */
    void setIndex (int newIndex) noexcept { index = newIndex; }
    int getIndex() const noexcept { return index; }

    /** The line under the caption. */
    void setHint (const juce::String& newHint);
    const juce::String& getHint() const noexcept { return hint; }

    /** The bottom line: the MIDI key bound to the pedal, or that it listens for one. */
    void setMidiText (const juce::String& newText);
    const juce::String& getMidiText() const noexcept { return midiText; }

    void setLit (bool shouldBeLit);
    bool isLit() const noexcept { return lit; }

    /** Looks disabled (a veiled face and no light) while the engine would refuse a press;
        it stays clickable, so that the press still gets the engine's reason.
    */
    void setDimmed (bool shouldLookDisabled);
    bool isDimmed() const noexcept { return dimmed; }

    /** True while the pedal waits to learn its MIDI key. */
    void setLearning (bool isWaiting);
    bool isLearning() const noexcept { return learning; }

    /** The colour of a lit pedal: warm for the record pedal, accent for the rest. */
    juce::Colour litColour() const;

    /** Called instead of a press by a popup-menu click. */
    std::function<void()> onPopupMenu;

private:
    int index = 0;
    juce::String hint;
    juce::String midiText;
    bool lit = false;
    bool learning = false;
    bool dimmed = false;

    // Built once: a font resolves its typeface on first use.
    const juce::Font smallFont { torvelFont (10.0f) };
    const juce::Font captionFont { torvelFont (18.0f, juce::Font::bold) };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Pedal)
};
