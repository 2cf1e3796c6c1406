#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

#include "TorvelLook.h"

class TorvelProcessor;

//==============================================================================
/** The panel that stands for one lane in the row of six. It draws the lane's
    published status each time it paints; a plain click selects the lane.
*/
class LoopCard  : public juce::Component
{
public:
    LoopCard (TorvelProcessor&, int lane);

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;

    /** The one-word state the card shows, from the lane's published status. */
    juce::String statusWord() const;
    /** "LOOP LANE" or "CLONE OF n". */
    juce::String sourceLine() const;
    /** Mode and seconds, or "30 s MAX" for an empty lane. */
    juce::String infoLine() const;

    /** Called with the card's lane instead of a selection by a popup-menu click. */
    std::function<void (int)> onPopupMenu;

private:
    TorvelProcessor& processorRef;
    const int lane;
    const juce::Font numberFont { torvelFont (23.0f, juce::Font::bold) };
    const juce::Font smallFont { torvelFont (10.0f) };
    const juce::Font wordFont { torvelFont (11.0f, juce::Font::bold) };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoopCard)
};
