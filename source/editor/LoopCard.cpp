#include "LoopCard.h"

#include <algorithm>

#include "EditorLayout.h"
#include "Texts.h"
#include "plugin/PluginProcessor.h"

namespace
{
    // A vertical line of thickness 1 is the rectangle around it; filling that avoids
    // building a path for each of the card's 97 lines.
    void drawVerticalLine (juce::Graphics& g, float x, float top, float bottom)
    {
        g.fillRect (juce::Rectangle<float> (x - 0.5f, top, 1.0f, bottom - top));
    }
}

//==============================================================================
LoopCard::LoopCard (TorvelProcessor& p, int laneIndex)
    : processorRef (p), lane (laneIndex)
{
    setTitle (TorvelTexts::cardTitle (lane));
}

void LoopCard::mouseDown (const juce::MouseEvent& e)
{
    if (e.mods.isPopupMenu())
    {
        if (onPopupMenu != nullptr)
            onPopupMenu (lane);

        return;
    }

    processorRef.enqueue (Command::select (lane));
}

//==============================================================================
juce::String LoopCard::statusWord() const
{
    const auto& status = processorRef.getEngine().getStatus (lane);
    const auto state = status.state.load();

    if (status.armed.load() != LaneOp::none)  return TorvelTexts::armed;
    if (state == LaneState::recording)        return TorvelTexts::recording;
    if (state == LaneState::overdubbing)      return TorvelTexts::overdubbing;
    if (state == LaneState::copying)          return TorvelTexts::copying;
    if (status.length.load() <= 0)            return TorvelTexts::empty;
    if (status.playing.load())                return TorvelTexts::playing;

    return TorvelTexts::muted;
}

juce::String LoopCard::sourceLine() const
{
    return TorvelTexts::cardSource (processorRef.getEngine().getStatus (lane).cloneOf.load());
}

juce::String LoopCard::infoLine() const
{
    const auto& engine = processorRef.getEngine();
    const auto& status = engine.getStatus (lane);
    return TorvelTexts::laneInfo (status.length.load(), engine.getPublishedRate(), status.mode.load());
}

//==============================================================================
void LoopCard::paint (juce::Graphics& g)
{
    using namespace TorvelColours;
    namespace Face = EditorLayout::CardFace;

    const auto& status = processorRef.getEngine().getStatus (lane);
    const auto w = getWidth();
    const auto state = status.state.load();
    const auto recording = state == LaneState::recording;
    const auto playing = status.playing.load();
    const auto empty = status.length.load() <= 0;
    const auto selected = processorRef.getSelectedLane() == lane;
    const auto numberColour = recording ? warm : (selected ? accent : dim);
    const auto left = juce::Justification::centredLeft;

    const auto body = getLocalBounds().reduced (1).toFloat();
    g.setColour (selected ? selectedBody : panel);
    g.fillRoundedRectangle (body, EditorLayout::cornerSize);
    g.setColour (selected ? accent : cardOutline);
    g.drawRoundedRectangle (body, EditorLayout::cornerSize, selected ? 1.5f : 1.0f);

    TorvelLook::drawTextLine (g, TorvelTexts::laneNumber (lane), numberFont, numberColour, Face::number(), left);

    g.setColour (recording ? warm : (playing ? rose : dim));
    g.fillEllipse (Face::dot (w));

    TorvelLook::drawTextLine (g, sourceLine(), smallFont, dim, Face::source (w), left);

    const auto waveWidth = Face::waveWidth (w);
    g.setColour (numberColour.withAlpha (empty ? waveAlphaEmpty : waveAlphaFull));

    for (int i = 0; i < LaneStatus::overviewPoints; ++i)
    {
        const auto x = Face::waveLeft + waveWidth * (float) i / (float) LaneStatus::overviewPoints;
        const auto peak = status.overview[(size_t) i].load();
        const auto halfHeight = std::max (std::min (2.0f * peak, 1.0f) * Face::waveHalfHeight, Face::minimumHalfHeight);
        drawVerticalLine (g, x, Face::waveCentre - halfHeight, Face::waveCentre + halfHeight);
    }

    if (! empty)
    {
        g.setColour (ink.withAlpha (playheadAlpha));
        drawVerticalLine (g, Face::waveLeft + status.position.load() * waveWidth, Face::playheadTop, Face::playheadBottom);
    }

    TorvelLook::drawTextLine (g, statusWord(), wordFont, recording ? warm : ink, Face::word (w), left);
    TorvelLook::drawTextLine (g, infoLine(), smallFont, dim, Face::info (w), left);
}
