/*
 * Turns pairs of channel peaks into two bar lengths and two clip lights, and repaints just the
 * areas that differ. show() sends the peaks through follow(), which keeps each channel's level in
 * decibels and the times of the last call and last clip, and returns a result in whole pixels.
 * repaintChanges() compares that with the stored face, which show() then replaces. paint() reads
 * only the stored face, so repainting never moves the levels. The bars fall by elapsed time, so
 * show() has to keep being called, with silent peaks too, for them to go down.
 */
#include "LevelMeter.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

#include "EditorLayout.h"
#include "Texts.h"

//==============================================================================
LevelMeter::LevelMeter (juce::String captionToShow, int captionPixels, Clock clockToUse)
    : caption (std::move (captionToShow)),
      captionWidth (captionPixels),
      clock (std::move (clockToUse))
{
    setOpaque (true);
    setInterceptsMouseClicks (false, false);
}

// Decibels map linearly onto the bar: -60 gives 0, -30 gives half the width and 0 gives all of it;
// levels outside that range are clamped.
int LevelMeter::barPixels (float levelDb) const noexcept
{
    const auto fraction = juce::jlimit (0.0f, 1.0f, (levelDb - floorDb) / -floorDb);
    return juce::roundToInt (fraction * (float) EditorLayout::MeterFace::barWidth (captionWidth, getWidth()));
}

void LevelMeter::show (std::array<float, 2> peaks, bool muted)
{
    const auto next = follow (peaks, muted);

    if (next == shown)
        return;

    // Must come before the assignment, because it compares `next` with the old `shown`.
    repaintChanges (next);
    shown = next;
}

LevelMeter::Face LevelMeter::follow (std::array<float, 2> peaks, bool muted)
{
    const auto now = clock();
    // The first call has no earlier time to measure from, and a clock that steps back counts as no
    // time, so a level never rises through a negative fall.
    const auto elapsedMs = hasShown ? std::max (0.0, now - lastShowMs) : 0.0;
    const auto fall = (float) (elapsedMs * 0.001 * (double) fallDbPerSecond);
    lastShowMs = now;
    hasShown = true;

    Face next;
    next.muted = muted;

    for (size_t ch = 0; ch < 2; ++ch)
    {
        const auto peak = std::isnan (peaks[ch]) ? 0.0f : peaks[ch];

        if (peak >= clipLevel)
        {
            lastClipMs[ch] = now;
            hasClipped[ch] = true;
        }

        // Full scale is the top: a louder peak must not hold the bar up for longer.
        const auto peakDb = std::min (0.0f, juce::Decibels::gainToDecibels (peak, floorDb));
        // A bar at 0 dB followed by 500 ms of silence falls 10 dB, to -10, which draws 50/60 of
        // the width.
        levelsDb[ch] = std::max (levelsDb[ch] - fall, peakDb);

        next.bars[ch] = muted ? 0 : barPixels (levelsDb[ch]);
        // hasClipped is needed because lastClipMs starts at 0: a clock still below 2000 would
        // otherwise light both lights at the start.
        next.clips[ch] = hasClipped[ch] && now - lastClipMs[ch] < clipHoldMs;
    }

    return next;
}

void LevelMeter::repaintChanges (const Face& next)
{
    namespace Layout = EditorLayout::MeterFace;
    const auto w = getWidth();

    if (next.muted != shown.muted)
    {
        repaint (Layout::mutedText (captionWidth, w));
    }
    else
    {
        for (size_t ch = 0; ch < 2; ++ch)
        {
            const auto [from, to] = std::minmax (shown.bars[ch], next.bars[ch]);

            if (from != to)
            {
                const auto bar = Layout::bar ((int) ch, captionWidth, w);
                // A pixel either side: at a zoom that is not whole, the span's edges fall
                // inside screen pixels that the changed bar shares with its neighbours.
                repaint (bar.withX (bar.getX() + from).withWidth (to - from).expanded (1, 1));
            }
        }
    }

    // Outside the branch above, since the lights are drawn whether or not the input is muted.
    for (size_t ch = 0; ch < 2; ++ch)
        if (next.clips[ch] != shown.clips[ch])
            repaint (Layout::clipLight ((int) ch, w));
}

bool LevelMeter::isActive() const noexcept
{
    return std::any_of (shown.bars.begin(), shown.bars.end(), [] (int length)
                        { return length > 0; }) ||
           std::any_of (shown.clips.begin(), shown.clips.end(), [] (bool lit)
                        { return lit; });
}

//==============================================================================
void LevelMeter::paint (juce::Graphics& g)
{
    using namespace TorvelColours;
    namespace Face = EditorLayout::MeterFace;

    const auto w = getWidth();
    const auto left = juce::Justification::centredLeft;

    g.fillAll (bg);

    if (g.clipRegionIntersects (Face::caption (captionWidth)))
        TorvelLook::drawTextLine (g, caption, captionFont, dim, Face::caption (captionWidth), left);

    if (shown.muted)
    {
        TorvelLook::drawTextLine (g, TorvelTexts::inputMuted, mutedFont, warm, Face::mutedText (captionWidth, w), left);
    }
    else
    {
        for (size_t ch = 0; ch < 2; ++ch)
        {
            const auto bar = Face::bar ((int) ch, captionWidth, w);
            g.setColour (knobTrack);
            g.fillRect (bar);
            g.setColour (rose);
            g.fillRect (bar.withWidth (shown.bars[ch]));
        }
    }

    for (size_t ch = 0; ch < 2; ++ch)
    {
        g.setColour (shown.clips[ch] ? warm : knobTrack);
        g.fillRect (Face::clipLight ((int) ch, w));
    }
}
