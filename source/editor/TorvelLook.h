#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/** The editor palette. */
namespace TorvelColours
{
    const juce::Colour bg { 0xff180c10 };
    const juce::Colour panel { 0xff2c161d };
    const juce::Colour ink { 0xffffeeee };
    const juce::Colour dim { 0xffc09b9f };
    const juce::Colour accent { 0xffff5364 };
    const juce::Colour warm { 0xffffb085 };
    const juce::Colour rose { 0xffff8995 };

    // Shades that only one drawing uses.
    const juce::Colour selectedBody { 0xff4d202d };
    const juce::Colour cardOutline { 0xff66303d };
    const juce::Colour ruleColour { 0xff60303b };
    const juce::Colour pedalTop { 0xff713240 };
    const juce::Colour pedalTopDown { 0xff411e29 };
    const juce::Colour pedalBottom { 0xff30151e };
    const juce::Colour pedalOutline { 0xff8d4553 };
    const juce::Colour pedalIndicator { 0xffa5606c };
    const juce::Colour knobTrack { 0xff66313c };
    const juce::Colour knobTop { 0xff80424f };
    const juce::Colour knobBottom { 0xff321820 };

    constexpr float watermarkAlpha = 0.075f;
    constexpr float waveAlphaFull = 0.8f;
    constexpr float waveAlphaEmpty = 0.15f;
    constexpr float playheadAlpha = 0.6f;
    constexpr float dropWashAlpha = 0.14f;
}

/** The one place that builds the editor's fonts. */
juce::Font torvelFont (float height, int styleFlags = juce::Font::plain);

//==============================================================================
/** Dark red styling for the standard controls; draws the rotary knobs itself. */
class TorvelLook : public juce::LookAndFeel_V4
{
public:
    TorvelLook();
    ~TorvelLook() override;

    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height,
                           float position, float startAngle, float endAngle, juce::Slider&) override;

    /** The window's resizer corner shows its grip only under the mouse: at rest the
        corner is the window's plain background.
    */
    void drawCornerResizer (juce::Graphics&, int w, int h, bool isMouseOver, bool isMouseDragging) override;

    /** One line of text cut to its area: how the window, the cards and the pedals draw theirs. */
    static void drawTextLine (juce::Graphics&, const juce::String& text, const juce::Font&, juce::Colour,
                              juce::Rectangle<int> area, juce::Justification);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TorvelLook)
};
