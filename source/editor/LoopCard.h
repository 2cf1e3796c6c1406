#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>

#include "LayerCache.h"
#include "TorvelLook.h"
#include "engine/LaneStatus.h"

class TorvelProcessor;

//==============================================================================
/** The panel that stands for one lane in the row of six; a plain click selects the lane.
    refresh() reads the lane's published status and repaints only what differs from what
    the card shows: the thin strips of the old and the new playhead when only the playhead
    moved, the whole card when anything else did. Everything but the playhead and the
    running figures (the clock, an armed lane's countdown and its bar) is kept as one
    cached picture, so painting a strip copies pixels and draws one line; each figure has
    a strip of its own, repainted when its text or its bar's whole pixels change.
*/
class LoopCard : public juce::Component, public juce::SettableTooltipClient, public juce::FileDragAndDropTarget
{
public:
    /** The card caches its face in the canvas, at its place in the parent's coordinates. */
    LoopCard (TorvelProcessor&, int lane, LayerCanvas&);

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;

    /** A WAV or AIFF file dragged onto the card loads into its lane: the card takes the
        drag when one of the files is named as one, and shows it will while the drag is over it.
    */
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void fileDragEnter (const juce::StringArray& files, int x, int y) override;
    void fileDragExit (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    /** The first of the files named as audio, or none. */
    static juce::File firstAudioFile (const juce::StringArray& files);

    /** True while a file the card takes is dragged over it. */
    bool isDropTarget() const noexcept { return dropTarget; }

    /** Message thread: follows the lane's published status, repainting what changed. */
    void refresh();

    /** True when the card's playhead moves, or its face is about to change by itself. */
    bool isMoving() const noexcept;

    /** The one-word state the card shows, from the lane's published status. */
    juce::String statusWord() const;
    /** "LOOP LANE" or "CLONE OF n". */
    juce::String sourceLine() const;
    /** Mode and seconds, or "30 s MAX" for an empty lane. */
    juce::String infoLine() const;

    /** The loop's length over the sync period ("×4") while sync is on, in bars ("2 BARS")
        while it follows a host's tempo; empty otherwise.
    */
    juce::String multipleText() const;

    /** What the card's running figures show since its last refresh: the clock ("2.4 s")
        on a lane that holds a loop, and while an operation is armed the countdown
        ("IN 1.3 s") and the filled length of its bar in pixels (-1 for no bar).
    */
    const juce::String& clockText() const noexcept { return shownClock.clock; }
    const juce::String& countdownText() const noexcept { return shownClock.countdown; }
    int countdownBarPixels() const noexcept { return shownClock.bar; }

    /** Called with the card's lane instead of a selection by a popup-menu click. */
    std::function<void (int)> onPopupMenu;

    /** Called after a plain click has asked for the card's lane to be selected. */
    std::function<void()> onSelect;

    /** Called with the card's lane and the audio file dropped on it. */
    std::function<void (int, const juce::File&)> onFileDropped;

private:
    /** Everything the cached face shows. */
    struct FaceState
    {
        juce::String word, source, info, multiple;
        bool selected = false, recording = false, playing = false, empty = true, busy = false;
        std::uint32_t overviewVersion = 0;

        bool operator== (const FaceState&) const = default;
    };

    /** The running figures, drawn over the face in strips of their own. */
    struct ClockState
    {
        juce::String clock, countdown;
        int bar = -1;

        bool operator== (const ClockState&) const = default;
    };

    FaceState readFace() const;
    ClockState readClock (float position) const;
    void drawFace (juce::Graphics&) const;
    void drawClock (juce::Graphics&) const;
    void repaintClock (const ClockState& next);
    void drawDropTarget (juce::Graphics&) const;
    void setDropTarget (bool);

    /** The area the playhead at a position from 0 to 1 covers, in the card's coordinates. */
    juce::Rectangle<int> playheadStrip (float position) const;

    TorvelProcessor& processorRef;
    const int lane;

    FaceState shown;
    float shownPosition = 0.0f;
    ClockState shownClock;
    std::array<float, LaneStatus::overviewPoints> shownOverview {};
    bool hasShown = false;
    bool dropTarget = false;
    LayerCache faceCache;

    const juce::Font numberFont { torvelFont (23.0f, juce::Font::bold) };
    const juce::Font smallFont { torvelFont (10.0f) };
    const juce::Font wordFont { torvelFont (11.0f, juce::Font::bold) };
    const juce::Font clockFont { torvelFont (11.0f) };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoopCard)
};
