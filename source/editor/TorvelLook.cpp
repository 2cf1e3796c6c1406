/*
 * Maps the palette onto JUCE's colour IDs and draws the parts that colours alone can't style. The
 * constructor does the mapping once; IDs it leaves out keep their LookAndFeel_V4 values. The
 * drawing overrides are called back by JUCE while it paints, and they keep no state between calls:
 * all they need comes from their arguments and the palette. The font and text-line helpers need no
 * instance.
 */
#include "TorvelLook.h"

#include <algorithm>
#include <cmath>

juce::Font torvelFont (float height, int styleFlags)
{
    // No typeface name is given, so JUCE's default sans-serif is used. The style flags are bits
    // and can be combined, as in juce::Font::bold | juce::Font::italic.
    return juce::Font (height, styleFlags);
}

//==============================================================================
TorvelLook::TorvelLook()
{
    using namespace TorvelColours;

    setColour (juce::TextButton::buttonColourId, panel);
    setColour (juce::TextButton::textColourOffId, ink);
    setColour (juce::ToggleButton::textColourId, dim);
    setColour (juce::ToggleButton::tickColourId, accent);
    setColour (juce::Slider::thumbColourId, accent);
    setColour (juce::Slider::trackColourId, accent);
    setColour (juce::Slider::textBoxTextColourId, ink);
    // A transparent outline leaves the slider's value as bare text, with no box around it.
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    setColour (juce::PopupMenu::backgroundColourId, panel);
    setColour (juce::PopupMenu::textColourId, ink);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, accent);
    // Highlighted rows are filled with the accent, so their text switches to the dark background
    // colour to stay readable. The "on" text buttons and the file lists below pair the two colours
    // the same way.
    setColour (juce::PopupMenu::highlightedTextColourId, bg);
    setColour (juce::PopupMenu::headerTextColourId, dim);

    // The app's own windows: its alerts, tooltips, file dialogs and Audio/MIDI settings.
    // ComboBox::outlineColourId stays: the text buttons of the window draw their outline in it.
    setColour (juce::ResizableWindow::backgroundColourId, bg);
    setColour (juce::DocumentWindow::textColourId, ink);
    setColour (juce::AlertWindow::backgroundColourId, panel);
    setColour (juce::AlertWindow::textColourId, ink);
    setColour (juce::AlertWindow::outlineColourId, cardOutline);
    setColour (juce::TooltipWindow::backgroundColourId, panel);
    setColour (juce::TooltipWindow::textColourId, ink);
    setColour (juce::TooltipWindow::outlineColourId, cardOutline);
    setColour (juce::TextButton::buttonOnColourId, accent);
    setColour (juce::TextButton::textColourOnId, bg);
    setColour (juce::TextEditor::backgroundColourId, bg);
    setColour (juce::TextEditor::textColourId, ink);
    // The selection is a see-through accent, so selected text can keep the normal ink colour.
    setColour (juce::TextEditor::highlightColourId, accent.withAlpha (0.4f));
    setColour (juce::TextEditor::highlightedTextColourId, ink);
    setColour (juce::TextEditor::outlineColourId, cardOutline);
    setColour (juce::TextEditor::focusedOutlineColourId, accent);
    setColour (juce::CaretComponent::caretColourId, accent);
    setColour (juce::ComboBox::backgroundColourId, bg);
    setColour (juce::ComboBox::textColourId, ink);
    setColour (juce::ComboBox::buttonColourId, cardOutline);
    setColour (juce::ComboBox::arrowColourId, dim);
    setColour (juce::ComboBox::focusedOutlineColourId, accent);
    setColour (juce::ListBox::backgroundColourId, bg);
    setColour (juce::ListBox::outlineColourId, cardOutline);
    setColour (juce::ListBox::textColourId, ink);
    setColour (juce::ScrollBar::thumbColourId, pedalIndicator);
    setColour (juce::DirectoryContentsDisplayComponent::highlightColourId, accent);
    setColour (juce::DirectoryContentsDisplayComponent::textColourId, ink);
    setColour (juce::DirectoryContentsDisplayComponent::highlightedTextColourId, bg);
    setColour (juce::FileBrowserComponent::currentPathBoxBackgroundColourId, bg);
    setColour (juce::FileBrowserComponent::currentPathBoxTextColourId, ink);
    setColour (juce::FileBrowserComponent::currentPathBoxArrowColourId, dim);
    setColour (juce::FileBrowserComponent::filenameBoxBackgroundColourId, bg);
    setColour (juce::FileBrowserComponent::filenameBoxTextColourId, ink);
    setColour (juce::FileChooserDialogBox::titleTextColourId, ink);
}

TorvelLook::~TorvelLook() = default;

void TorvelLook::drawCornerResizer (juce::Graphics& g, int w, int h, bool isMouseOver, bool isMouseDragging)
{
    if (! (isMouseOver || isMouseDragging))
        return;

    // Both flags can be true at once, so dragging is tested first and wins over hovering.
    g.setColour (isMouseDragging ? TorvelColours::accent : TorvelColours::dim);

    // Each pass draws one diagonal from the bottom edge to the right edge, 2 pixels in from both.
    // In a 20 by 20 corner, 0.35 gives (7, 18) to (18, 7) and 0.65 gives the shorter (13, 18) to
    // (18, 13).
    for (const auto from : { 0.35f, 0.65f })
        g.drawLine ((float) w * from, (float) h - 2.0f, (float) w - 2.0f, (float) h * from, 1.5f);
}

void TorvelLook::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                   float position, float startAngle, float endAngle, juce::Slider&)
{
    using namespace TorvelColours;

    // Margins and thicknesses are in pixels, but the pointer's two ends are fractions of the arc
    // radius. A 60 by 60 knob has r = 21, a body of radius 14 and a pointer from about 9.7 to
    // 15.1, so its tip reaches just past the body.
    constexpr float inset = 9.0f;
    constexpr float arcThickness = 3.0f;
    constexpr float bodyInset = 7.0f;
    constexpr float pointerInner = 0.46f;
    constexpr float pointerOuter = 0.72f;
    constexpr float pointerThickness = 2.4f;
    constexpr float quarterTurn = 1.5707964f;

    // Bounds smaller than both insets are held at zero, so the radius can't go negative: a width
    // of 10 would otherwise give -8.
    const auto w = std::max ((float) width - 2.0f * inset, 0.0f);
    const auto h = std::max ((float) height - 2.0f * inset, 0.0f);
    const auto cx = (float) x + inset + w / 2.0f;
    const auto cy = (float) y + inset + h / 2.0f;
    // The shorter side sets the radius, which keeps the knob round in bounds that aren't square.
    const auto r = std::min (w, h) / 2.0f;

    juce::Path track;
    track.addCentredArc (cx, cy, r, r, 0.0f, startAngle, endAngle, true);
    g.setColour (knobTrack);
    g.strokePath (track, juce::PathStrokeType (arcThickness));

    // Position is the proportion of travel, 0 to 1. With angles from 1.2 pi to 2.8 pi, 0.5 gives 2
    // pi, which is straight up.
    const auto angle = startAngle + position * (endAngle - startAngle);

    juce::Path value;
    // Uses the track's centre, radius and thickness, and is drawn after it, so the value covers
    // the track exactly up to the current angle.
    value.addCentredArc (cx, cy, r, r, 0.0f, startAngle, angle, true);
    g.setColour (accent);
    g.strokePath (value, juce::PathStrokeType (arcThickness));

    // A knob too small for its body would get a disc of negative size, which the
    // renderer draws as a positive one.
    if (r > bodyInset)
    {
        // The gradient spans the whole arc's height rather than the smaller body's, so the disc
        // shows only the middle of the blend and neither end colour in full.
        g.setGradientFill (juce::ColourGradient (knobTop, cx, cy - r, knobBottom, cx, cy + r, false));
        g.fillEllipse (cx - r + bodyInset, cy - r + bodyInset, 2.0f * r - 2.0f * bodyInset, 2.0f * r - 2.0f * bodyInset);
    }

    // JUCE measures arc angles clockwise from twelve o'clock, while cos and sin start at three
    // o'clock. Without the quarter turn the pointer would sit 90 degrees ahead of the end of the
    // value arc.
    const auto theta = angle - quarterTurn;
    const auto cosine = std::cos (theta);
    const auto sine = std::sin (theta);
    g.setColour (ink);
    g.drawLine (cx + pointerInner * r * cosine, cy + pointerInner * r * sine,
                cx + pointerOuter * r * cosine, cy + pointerOuter * r * sine,
                pointerThickness);
}

void TorvelLook::drawTextLine (juce::Graphics& g, const juce::String& text, const juce::Font& font, juce::Colour colour,
                               juce::Rectangle<int> area, juce::Justification justification)
{
    g.setColour (colour);
    g.setFont (font);
    // The last argument asks for an ellipsis when the text is too wide. The colour and font set
    // above stay active in the graphics context after the call.
    g.drawText (text, area, justification, true);
}
