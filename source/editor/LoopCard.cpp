/*
 * Shows one lane's published status as a card and passes clicks and dropped files on to the
 * processor or to callbacks. refresh() is the only place that takes over new status: it reads a
 * face, a playhead position and the running figures, compares them with the stored ones and
 * repaints the whole card or just some strips. paint() then draws from those stored values in
 * layers: the cached face, the playhead, the figures and, during a file drag, the drop outline. A
 * change to what drawFace() draws must therefore show up in FaceState, or the cached picture stays
 * as it was.
 */
#include "LoopCard.h"

#include <algorithm>

#include "CardClock.h"
#include "EditorLayout.h"
#include "Texts.h"
#include "plugin/PluginProcessor.h"

namespace
{
    // A vertical line of thickness 1 is the rectangle around it; filling that avoids
    // building a path for each of the card's 97 lines.
    juce::Rectangle<float> verticalLine (float x, float top, float bottom)
    {
        // Centred on x, so the line reaches half a pixel to either side.
        return { x - 0.5f, top, 1.0f, bottom - top };
    }

    // Used both for drawing the playhead and for working out its repaint strip, so the two cannot
    // drift apart.
    juce::Rectangle<float> playheadLine (float x)
    {
        namespace Face = EditorLayout::CardFace;
        return verticalLine (x, Face::playheadTop, Face::playheadBottom);
    }
}

//==============================================================================
LoopCard::LoopCard (TorvelProcessor& p, int laneIndex, LayerCanvas& canvas)
    : processorRef (p),
      lane (laneIndex),
      faceCache (canvas)
{
    setOpaque (true);
    setTitle (TorvelTexts::cardTitle (lane));
}

void LoopCard::mouseDown (const juce::MouseEvent& e)
{
    if (e.mods.isPopupMenu())
    {
        if (onPopupMenu != nullptr)
            onPopupMenu (lane);

        // Returning here keeps a popup click from also selecting the lane.
        return;
    }

    // This only queues the request; the card looks selected once a refresh() reads the new
    // selection from the processor.
    processorRef.enqueue (Command::select (lane));

    if (onSelect != nullptr)
        onSelect();
}

//==============================================================================
juce::File LoopCard::firstAudioFile (const juce::StringArray& files)
{
    for (const auto& path : files)
    {
        juce::File file (path);

        // Only the name is tested and nothing is opened, so a file can pass here whatever it
        // contains.
        if (file.hasFileExtension (TorvelTexts::audioExtensions))
            return file;
    }

    return {};
}

bool LoopCard::isInterestedInFileDrag (const juce::StringArray& files)
{
    // A default-constructed File is firstAudioFile()'s answer for "none".
    return firstAudioFile (files) != juce::File();
}

void LoopCard::fileDragEnter (const juce::StringArray&, int, int)
{
    setDropTarget (true);
}

void LoopCard::fileDragExit (const juce::StringArray&)
{
    setDropTarget (false);
}

void LoopCard::filesDropped (const juce::StringArray& files, int, int)
{
    // The drop ends the drag, so the outline goes before the handler runs, and also when no file
    // qualifies.
    setDropTarget (false);

    if (const auto file = firstAudioFile (files); file != juce::File() && onFileDropped != nullptr)
        onFileDropped (lane, file);
}

// Drawn over the face, never into it: the drag changes nothing the face caches.
void LoopCard::setDropTarget (bool isTarget)
{
    if (isTarget == dropTarget)
        return;

    dropTarget = isTarget;
    repaint();
}

//==============================================================================
juce::String LoopCard::statusWord() const
{
    const auto& status = processorRef.getEngine().getStatus (lane);
    const auto state = status.state.load();

    // The order of these tests decides the word. An armed operation hides whatever the lane is
    // doing meanwhile, and the activities come before the length test, so a lane that is recording
    // with a length of 0 reads as recording and not as empty. What remains at the end is an idle
    // lane that holds a loop but is not playing.
    if (status.armed.load() != LaneOp::none)
        return TorvelTexts::armed;
    if (state == LaneActivity::recording)
        return TorvelTexts::recording;
    if (state == LaneActivity::overdubbing)
        return TorvelTexts::overdubbing;
    if (state == LaneActivity::copying)
        return TorvelTexts::copying;
    if (status.length.load() <= 0)
        return TorvelTexts::empty;
    if (status.playing.load())
        return TorvelTexts::playing;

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

juce::String LoopCard::multipleText() const
{
    const auto& status = processorRef.getEngine().getStatus (lane);
    const auto period = processorRef.getEngine().getPublishedSyncLength();
    const auto syncOn = processorRef.getNamedParameters().values.sync->load() > 0.5f;

    // A loop still being recorded has no final length to compare with the period.
    if (! syncOn || status.state.load() == LaneActivity::recording)
        return {};

    // While the host's tempo is followed, the length is given in bars and the sync period is not
    // used.
    if (processorRef.getHostDisplay().following.load (std::memory_order_acquire))
        return TorvelTexts::loopBars (status.bars.load());

    return TorvelTexts::loopMultiple (CardClock::multiple (status.length.load(), period, status.mode.load()));
}

//==============================================================================
LoopCard::FaceState LoopCard::readFace() const
{
    // Each value is loaded on its own, and statusWord() loads the state again, so one face can mix
    // two moments of the engine. The next refresh() compares afresh and corrects it.
    const auto& status = processorRef.getEngine().getStatus (lane);
    const auto state = status.state.load();

    FaceState f;
    f.word = statusWord();
    f.source = sourceLine();
    f.info = infoLine();
    f.multiple = multipleText();
    f.selected = processorRef.getSelectedLane() == lane;
    f.recording = state == LaneActivity::recording;
    f.playing = status.playing.load();
    f.empty = status.length.load() <= 0;
    f.busy = status.armed.load() != LaneOp::none || state != LaneActivity::idle;
    // Acquire keeps the reads of the overview points in refresh() from being moved ahead of this
    // one.
    f.overviewVersion = status.overviewVersion.load (std::memory_order_acquire);
    return f;
}

LoopCard::ClockState LoopCard::readClock (float position) const
{
    namespace Face = EditorLayout::CardFace;
    const auto& engine = processorRef.getEngine();
    const auto& status = engine.getStatus (lane);
    const auto length = status.length.load();
    // At least 1, so that a rate of 0 cannot cause a division by zero below.
    const auto rate = std::max (engine.getPublishedRate(), 1.0);

    ClockState c;

    if (length >= 1 && status.state.load() != LaneActivity::recording)
        c.clock = TorvelTexts::cardClock (CardClock::elapsedSeconds (position, length, rate, status.mode.load()));

    const auto period = engine.getPublishedSyncLength();

    // Without a period an armed lane waits for nothing it can count down to.
    if (status.armed.load() != LaneOp::none && period >= 1)
    {
        // Clamped so that the countdown is never negative and the bar stays within its width. With
        // a period of 96000 samples, a rate of 48000 and 24000 samples left, the countdown is 0.5
        // s and the bar is filled to 72000/96000, three quarters.
        const auto wait = std::clamp (engine.getPublishedSamplesToBoundary(), 0, period);
        c.countdown = TorvelTexts::countdown ((double) wait / rate);
        // The bar fills as the wait shrinks. A length of 0 is a bar that has just begun, unlike
        // the default -1, which draws no bar at all.
        c.bar = juce::roundToInt ((double) (period - wait) / (double) period * (double) Face::countdownBar (getWidth()).getWidth());
    }

    return c;
}

void LoopCard::refresh()
{
    const auto& status = processorRef.getEngine().getStatus (lane);
    const auto next = readFace();
    // Read once and used for both the clock and the playhead, so the two agree within a refresh.
    const auto position = status.position.load();
    const auto nextClock = readClock (position);

    // Has to run before `shown` is replaced below, since the old version number is what tells
    // whether the points are stale. A new version also makes the faces differ, so the copied
    // points are drawn straight away.
    if (! hasShown || next.overviewVersion != shown.overviewVersion)
    {
        // The version was read first, so points newer than it only make the next refresh
        // copy them again.
        for (size_t i = 0; i < shownOverview.size(); ++i)
            shownOverview[i] = status.overview[i].load();
    }

    if (! hasShown || next != shown)
    {
        shown = next;
        shownPosition = position;
        shownClock = nextClock;
        hasShown = true;
        // Without this the repaint would show the old cached picture again.
        faceCache.invalidate();
        repaint();
        // The whole card is already due for repainting, so the strips below would add nothing.
        return;
    }

    if (position != shownPosition)
    {
        // An empty lane draws no playhead, so its position is just remembered.
        if (! shown.empty)
        {
            // The old strip wipes the line by restoring the face under it; the new strip draws it
            // at its new place.
            repaint (playheadStrip (shownPosition));
            repaint (playheadStrip (position));
        }

        shownPosition = position;
    }

    repaintClock (nextClock);
}

void LoopCard::repaintClock (const ClockState& next)
{
    namespace Face = EditorLayout::CardFace;
    const auto w = getWidth();

    if (next.clock != shownClock.clock)
        repaint (Face::clock (w));

    if (next.countdown != shownClock.countdown)
        repaint (Face::countdown (w));

    if (next.bar != shownClock.bar)
        repaint (Face::countdownBar (w));

    // Assigned last, because the three tests above compare with the old figures.
    shownClock = next;
}

bool LoopCard::isMoving() const noexcept
{
    // Answers from the last refresh(), not from the live status. A lane with a loop counts as
    // moving even when muted.
    return ! shown.empty || shown.busy;
}

juce::Rectangle<int> LoopCard::playheadStrip (float position) const
{
    namespace Face = EditorLayout::CardFace;
    const auto x = Face::waveLeft + position * Face::waveWidth (getWidth());
    // Rounded outwards so that partly covered pixels are included: a line at x = 20.3 spans 19.8
    // to 20.8, so the strip covers pixels 19 and 20. A narrower strip would leave traces of the
    // old line.
    return playheadLine (x).getSmallestIntegerContainer();
}

//==============================================================================
void LoopCard::paint (juce::Graphics& g)
{
    namespace Face = EditorLayout::CardFace;

    faceCache.paint (g, getBounds(), [this] (juce::Graphics& layer)
                     { drawFace (layer); });

    if (! shown.empty)
    {
        g.setColour (TorvelColours::ink.withAlpha (TorvelColours::playheadAlpha));
        // Uses the stored position, the same one refresh() repaints around, so the line is wiped
        // where it was drawn.
        g.fillRect (playheadLine (Face::waveLeft + shownPosition * Face::waveWidth (getWidth())));
    }

    drawClock (g);

    // Last, so that the wash and caption lie over the playhead and the figures too.
    if (dropTarget)
        drawDropTarget (g);
}

void LoopCard::drawDropTarget (juce::Graphics& g) const
{
    using namespace TorvelColours;
    namespace Face = EditorLayout::CardFace;

    const auto w = getWidth();
    const auto body = getLocalBounds().reduced (4).toFloat();
    g.setColour (accent.withAlpha (dropWashAlpha));
    g.fillRoundedRectangle (body, EditorLayout::cornerSize);

    // Dashed, so that it is not taken for the selected card's outline.
    juce::Path outline, dashes;
    outline.addRoundedRectangle (body, EditorLayout::cornerSize);
    const float pattern[] { 6.0f, 4.0f };
    juce::PathStrokeType (1.5f).createDashedStroke (dashes, outline, pattern, 2);
    g.setColour (ink);
    g.fillPath (dashes);

    const auto caption = Face::dropCaption (w);
    g.setColour (panel);
    g.fillRoundedRectangle (caption.toFloat(), EditorLayout::cornerSize);
    TorvelLook::drawTextLine (g, TorvelTexts::dropToLoad, wordFont, ink, caption, juce::Justification::centred);
}

// Over the cached face, each figure inside its own strip; a repaint of one strip skips the others.
void LoopCard::drawClock (juce::Graphics& g) const
{
    using namespace TorvelColours;
    namespace Face = EditorLayout::CardFace;

    const auto w = getWidth();
    const auto right = juce::Justification::centredRight;

    if (shownClock.clock.isNotEmpty() && g.clipRegionIntersects (Face::clock (w)))
        TorvelLook::drawTextLine (g, shownClock.clock, clockFont, ink, Face::clock (w), right);

    if (shownClock.countdown.isNotEmpty() && g.clipRegionIntersects (Face::countdown (w)))
        TorvelLook::drawTextLine (g, shownClock.countdown, smallFont, warm, Face::countdown (w), right);

    const auto bar = Face::countdownBar (w);

    if (shownClock.bar >= 0 && g.clipRegionIntersects (bar))
    {
        g.setColour (cardOutline);
        g.fillRect (bar);
        g.setColour (warm);
        // The length was worked out for the card's width at the last refresh(), so after the card
        // shrinks it could exceed the bar until the next one.
        g.fillRect (bar.withWidth (std::min (shownClock.bar, bar.getWidth())));
    }
}

// Everything but the playhead and the running figures, which are drawn over it.
void LoopCard::drawFace (juce::Graphics& g) const
{
    using namespace TorvelColours;
    namespace Face = EditorLayout::CardFace;

    const auto w = getWidth();
    // Recording takes precedence over selection; the waveform below uses this colour as well.
    const auto numberColour = shown.recording ? warm : (shown.selected ? accent : dim);
    const auto left = juce::Justification::centredLeft;

    // The corners outside the rounded body show the window's plain background.
    g.fillAll (bg);

    const auto body = getLocalBounds().reduced (1).toFloat();
    g.setColour (shown.selected ? selectedBody : panel);
    g.fillRoundedRectangle (body, EditorLayout::cornerSize);
    g.setColour (shown.selected ? accent : cardOutline);
    g.drawRoundedRectangle (body, EditorLayout::cornerSize, shown.selected ? 1.5f : 1.0f);

    TorvelLook::drawTextLine (g, TorvelTexts::laneNumber (lane), numberFont, numberColour, Face::number(), left);

    g.setColour (shown.recording ? warm : (shown.playing ? rose : dim));
    g.fillEllipse (Face::dot (w));

    TorvelLook::drawTextLine (g, shown.source, smallFont, dim, Face::source (w), left);
    // Shares the source line's row, aligned to its other end.
    TorvelLook::drawTextLine (g, shown.multiple, smallFont, ink, Face::source (w), juce::Justification::centredRight);

    const auto waveWidth = Face::waveWidth (w);
    g.setColour (numberColour.withAlpha (shown.empty ? waveAlphaEmpty : waveAlphaFull));

    for (int i = 0; i < LaneStatus::overviewPoints; ++i)
    {
        // Dividing by the number of points places the first line at the left edge and the last one
        // a step short of the right edge.
        const auto x = Face::waveLeft + waveWidth * (float) i / (float) LaneStatus::overviewPoints;
        const auto peak = shownOverview[(size_t) i];
        // Peaks are doubled so that quiet loops stay readable: 0.25 reaches half the height, and
        // 0.5 or more reaches all of it. The minimum keeps a silent point visible as a short line.
        const auto halfHeight = std::max (std::min (2.0f * peak, 1.0f) * Face::waveHalfHeight, Face::minimumHalfHeight);
        g.fillRect (verticalLine (x, Face::waveCentre - halfHeight, Face::waveCentre + halfHeight));
    }

    TorvelLook::drawTextLine (g, shown.word, wordFont, shown.recording ? warm : ink, Face::word (w), left);
    TorvelLook::drawTextLine (g, shown.info, smallFont, dim, Face::info (w), left);
}
