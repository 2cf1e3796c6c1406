/*
 * Draws a foot-switch button from a handful of stored values: two texts and the lit, dimmed and
 * learning flags. Each setter passes its new value through change() and asks for a repaint only if
 * it differs, so a caller may set the same values over and over at little cost. paintButton()
 * alone decides how the flags combine, and mouseDown() keeps popup clicks away from the normal
 * button handling.
 */
#include "Pedal.h"

#include "EditorLayout.h"
#include "Texts.h"
#include "engine/LaneCodes.h"

namespace
{
    constexpr float dimmedVeil = 0.55f;

    // Stores the wanted value and tells whether it was a new one.
    template <typename Value>
    bool change (Value& current, const Value& wanted)
    {
        if (current == wanted)
            return false;

        current = wanted;
        return true;
    }
}

//==============================================================================
Pedal::Pedal()
{
    setOpaque (true);
}

void Pedal::setHint (const juce::String& newHint)
{
    if (change (hint, newHint))
        repaint();
}

void Pedal::setMidiText (const juce::String& newText)
{
    if (change (midiText, newText))
        repaint();
}

void Pedal::setLit (bool shouldBeLit)
{
    if (change (lit, shouldBeLit))
        repaint();
}

void Pedal::setDimmed (bool shouldLookDisabled)
{
    // Only the look changes here: the button itself is not disabled.
    if (change (dimmed, shouldLookDisabled))
        repaint();
}

void Pedal::setLearning (bool isWaiting)
{
    if (change (learning, isWaiting))
        repaint();
}

//==============================================================================
juce::Colour Pedal::litColour() const
{
    return index == (int) Action::record ? TorvelColours::warm : TorvelColours::accent;
}

void Pedal::mouseDown (const juce::MouseEvent& e)
{
    if (e.mods.isPopupMenu())
    {
        if (onPopupMenu != nullptr)
            onPopupMenu();

        // The base class never sees this click, so the button does not go down and no press
        // follows.
        return;
    }

    juce::TextButton::mouseDown (e);
}

void Pedal::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    using namespace TorvelColours;
    namespace Face = EditorLayout::PedalFace;

    const auto w = getWidth();
    const auto h = getHeight();
    const auto face = getLocalBounds().reduced (1).toFloat();
    const auto lightColour = litColour();
    const auto left = juce::Justification::centredLeft;
    // Dimming overrides the light without clearing `lit`, so the light returns when the dimming
    // ends.
    const auto lightOn = lit && ! dimmed;

    // The corners outside the rounded face show the window's plain background.
    g.setColour (bg);
    g.fillRect (getLocalBounds());

    g.setGradientFill (juce::ColourGradient (shouldDrawButtonAsDown ? pedalTopDown : pedalTop, 0.0f, 0.0f,
                                             pedalBottom, 0.0f, (float) (h - 2), false));
    g.fillRoundedRectangle (face, EditorLayout::cornerSize);

    // Learning wins over the light for the outline, while the indicator below shows just the
    // light.
    g.setColour (learning ? warm : (lightOn ? lightColour : pedalOutline));
    g.drawRoundedRectangle (face, EditorLayout::cornerSize, shouldDrawButtonAsHighlighted ? 2.0f : 1.0f);

    g.setColour (lightOn ? lightColour : pedalIndicator);
    g.fillRoundedRectangle (Face::indicator(), Face::indicatorCorner);

    TorvelLook::drawTextLine (g, TorvelTexts::pedalNumber (index), smallFont, dim, Face::number (w), juce::Justification::centredRight);
    TorvelLook::drawTextLine (g, getButtonText(), captionFont, ink, Face::caption (w), left);
    TorvelLook::drawTextLine (g, hint, smallFont, lightOn ? lightColour : dim, Face::hint (w), left);
    TorvelLook::drawTextLine (g, midiText, smallFont, learning ? warm : dim, Face::midi (w), left);

    // A refused pedal: the whole face under a veil of the background.
    if (dimmed)
    {
        // Drawn last so that it also mutes the outline and the texts; at 0.55 they keep 45% of
        // their contrast with the background.
        g.setColour (bg.withAlpha (dimmedVeil));
        g.fillRoundedRectangle (face, EditorLayout::cornerSize);
    }
}
