#pragma once

#include <juce_graphics/juce_graphics.h>

//==============================================================================
/** Where everything in the editor sits, in the window's own 1040 x 770 coordinates (pixels
    at 100 %; see EditorZoom.h). JUCE's rectangles are not constexpr, so the areas are small
    functions.

    The app's session tests click these places too (scripts/app-session.sh): a move
    here needs the same move there.
*/
namespace EditorLayout
{
    constexpr int width = 1040;
    constexpr int height = 770;

    // Horizontal spacing of the rows of cards, knobs and pedals.
    constexpr int cardPitch = 165;
    constexpr int knobPitch = 160;
    constexpr int pedalPitch = 199;

    /** The corner radius of cards and pedals. */
    constexpr float cornerSize = 12.0f;

    //==============================================================================
    // The header: name, session button, toggles.
    inline juce::Rectangle<int> title() { return { 28, 22, 220, 37 }; }
    inline juce::Rectangle<int> tagline() { return { 218, 31, 280, 22 }; }
    inline juce::Rectangle<int> maker() { return { 639, 31, 210, 22 }; }
    // Between the tagline and the maker: the host's tempo and bar.beat while sync follows it.
    inline juce::Rectangle<int> hostTime() { return { 500, 31, 134, 22 }; }
    inline juce::Rectangle<int> sessionButton() { return { 875, 27, 137, 32 }; }
    inline juce::Rectangle<int> syncToggle() { return { 28, 78, 160, 25 }; }
    // Over the sync toggle's empty end, right of its caption: shown only with a host's tempo.
    inline juce::Rectangle<int> syncSource() { return { 138, 79, 64, 23 }; }
    inline juce::Rectangle<int> sceneToggle() { return { 203, 78, 160, 25 }; }
    inline juce::Rectangle<int> splitToggle() { return { 378, 78, 180, 25 }; }
    inline juce::Rectangle<int> learnHint() { return { 635, 80, 377, 22 }; }

    // The two rules across the window, under the header and above the pedals.
    constexpr float ruleLeft = 28.0f;
    constexpr float ruleRight = 1012.0f;
    constexpr int headerRule = 69;
    constexpr int pedalRule = 594;

    //==============================================================================
    inline juce::Rectangle<int> card (int lane) { return { 28 + cardPitch * lane, 124, 154, 160 }; }

    //==============================================================================
    // The selected lane's panel: its name over a watermark, its knobs and faders.
    inline juce::Rectangle<int> watermark() { return { 35, 306, 970, 151 }; }
    inline juce::Rectangle<int> laneTitle() { return { 35, 309, 650, 28 }; }
    inline juce::Rectangle<int> laneOrigin() { return { 35, 338, 650, 22 }; }

    // Right of the lane's title: Undo and Redo over the lane's feedback fader.
    inline juce::Rectangle<int> layerControls() { return { 701, 311, 304, 66 }; }

    inline juce::Rectangle<int> knob (int i) { return { 53 + knobPitch * i, 388, 135, 119 }; }
    inline juce::Rectangle<int> knobLabel (int i) { return { 53 + knobPitch * i, 510, 135, 23 }; }
    constexpr int knobTextBoxWidth = 90;
    constexpr int knobTextBoxHeight = 22;

    inline juce::Rectangle<int> dryLabel() { return { 28, 551, 88, 26 }; }
    inline juce::Rectangle<int> drySlider() { return { 115, 551, 190, 26 }; }
    inline juce::Rectangle<int> panLabel() { return { 354, 551, 80, 26 }; }
    inline juce::Rectangle<int> panSlider() { return { 436, 551, 190, 26 }; }
    inline juce::Rectangle<int> outputLabel() { return { 706, 551, 90, 26 }; }
    inline juce::Rectangle<int> outputSlider() { return { 796, 551, 210, 26 }; }
    constexpr int faderTextBoxWidth = 48;
    constexpr int faderTextBoxHeight = 22;

    // The level meters, between the fader row and the pedal rule: each under a fader, its
    // caption under the fader's label, its bars under the track, its clip lights after them.
    inline juce::Rectangle<int> inputMeter() { return { 28, 580, 277, 12 }; }
    inline juce::Rectangle<int> outputMeter() { return { 706, 580, 300, 12 }; }
    inline int inputMeterCaption() { return drySlider().getX() - inputMeter().getX(); }
    inline int outputMeterCaption() { return outputSlider().getX() - outputMeter().getX(); }

    //==============================================================================
    inline juce::Rectangle<int> pedal (int i) { return { 28 + pedalPitch * i, 609, 188, 116 }; }

    // The footer.
    inline juce::Rectangle<int> statusLine() { return { 28, 735, 830, 22 }; }
    inline juce::Rectangle<int> version() { return { 855, 735, 157, 22 }; }

    //==============================================================================
    /** Inside a card `w` pixels wide, from its top-left corner. */
    namespace CardFace
    {
        inline juce::Rectangle<int> number() { return { 14, 11, 45, 28 }; }
        inline juce::Rectangle<float> dot (int w) { return { (float) (w - 24), 19.0f, 7.0f, 7.0f }; }
        inline juce::Rectangle<int> source (int w) { return { 14, 42, w - 28, 15 }; }
        inline juce::Rectangle<int> word (int w) { return { 14, 110, w - 28, 18 }; }
        inline juce::Rectangle<int> info (int w) { return { 14, 131, w - 28, 18 }; }

        // The waveform: one tick per overview point, from waveLeft across waveWidth.
        constexpr float waveLeft = 14.0f;
        constexpr float waveCentre = 82.0f;
        constexpr float waveHalfHeight = 16.0f;
        constexpr float minimumHalfHeight = 0.4f;
        inline float waveWidth (int w) { return (float) (w - 28); }

        constexpr float playheadTop = 65.0f;
        constexpr float playheadBottom = 99.0f;

        // The running figures, each a strip of its own that repaints alone: the clock at the
        // right of the word line, the countdown of an armed lane beside the dot, and its bar
        // under the waveform, filling across it towards the boundary.
        inline juce::Rectangle<int> clock (int w) { return { w - 60, 110, 46, 18 }; }
        inline juce::Rectangle<int> countdown (int w) { return { w - 90, 15, 60, 15 }; }
        inline juce::Rectangle<int> countdownBar (int w) { return { 14, 102, w - 28, 2 }; }

        // While a file the card takes is dragged over it: a caption over the waveform.
        inline juce::Rectangle<int> dropCaption (int w) { return { 14, 66, w - 28, 32 }; }
    }

    /** Inside a meter `w` pixels wide whose first `captionWidth` pixels lie under its
        fader's label, from its top-left corner; channel 0 is the left one.
    */
    namespace MeterFace
    {
        /** Where a fader's track starts and ends inside the slider: its thumb's radius. */
        constexpr int trackInset = 12;

        inline int barWidth (int captionWidth, int w) { return w - captionWidth - faderTextBoxWidth - 2 * trackInset; }
        inline juce::Rectangle<int> caption (int captionWidth) { return { 0, 0, captionWidth - 4, 12 }; }
        inline juce::Rectangle<int> bar (int channel, int captionWidth, int w)
        {
            return { captionWidth + trackInset, 1 + 6 * channel, barWidth (captionWidth, w), 4 };
        }
        inline juce::Rectangle<int> clipLight (int channel, int w)
        {
            return { w - faderTextBoxWidth - trackInset + 4, 1 + 6 * channel, 8, 4 };
        }

        /** Where "INPUT MUTED" stands in for the bars. */
        inline juce::Rectangle<int> mutedText (int captionWidth, int w)
        {
            return { captionWidth + trackInset, 0, barWidth (captionWidth, w), 12 };
        }
    }

    /** Inside the layer controls, from their top-left corner; a button `w` pixels wide. */
    namespace LayerFace
    {
        constexpr float cornerSize = 7.0f;
        inline juce::Rectangle<int> undoButton() { return { 0, 0, 148, 30 }; }
        inline juce::Rectangle<int> redoButton() { return { 156, 0, 148, 30 }; }
        inline juce::Rectangle<int> caption (int w) { return { 12, 6, w - 50, 18 }; }
        inline juce::Rectangle<int> count (int w) { return { w - 40, 6, 28, 18 }; }
        inline juce::Rectangle<int> feedbackLabel() { return { 0, 40, 80, 26 }; }
        inline juce::Rectangle<int> feedbackSlider() { return { 80, 40, 224, 26 }; }
    }

    /** Inside a pedal `w` pixels wide, from its top-left corner. */
    namespace PedalFace
    {
        inline juce::Rectangle<float> indicator() { return { 14.0f, 13.0f, 22.0f, 4.0f }; }
        constexpr float indicatorCorner = 2.0f;

        inline juce::Rectangle<int> number (int w) { return { w - 34, 9, 22, 18 }; }
        inline juce::Rectangle<int> caption (int w) { return { 14, 30, w - 28, 26 }; }
        inline juce::Rectangle<int> hint (int w) { return { 14, 62, w - 28, 17 }; }
        inline juce::Rectangle<int> midi (int w) { return { 14, 88, w - 28, 17 }; }
    }
}
