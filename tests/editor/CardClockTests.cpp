#include "EditorRig.h"

#include <functional>

using namespace EditorTesting;

//==============================================================================
namespace
{
    namespace Face = EditorLayout::CardFace;

    /** A shown editor whose repaints are recorded, as the window's other repaint tests have it. */
    struct ClockRig : Rig
    {
        ClockRig()
        {
            editor->setVisible (true);
            refresh();
            recorder.take();
        }

        /** Runs blocks, counting them, then refreshes and returns what that refresh repainted. */
        juce::RectangleList<int> step (int blocks)
        {
            run (blocks);
            elapsed += blocks;
            refresh();
            return recorder.take();
        }

        /** Presses a pedal on the selected lane in the next block, which is counted. */
        void press (Action action, int blocks = 1)
        {
            post (Command::pedal (action), blocks);
            elapsed += blocks;
        }

        /** Records a first loop of `blocks` into the selected lane; the sync period starts with its close. */
        void recordFirstLoop (int blocks)
        {
            recordLoop (blocks);
            elapsed = 1;
        }

        /** With sync on, records a loop into `lane` from one boundary and closes it after
            `periods` periods of the first loop: both ends wait for their boundaries.
        */
        void recordSynced (int lane, int periods, int periodBlocks)
        {
            post (Command::select (lane));
            press (Action::record);
            ASSERT_EQ (processor.getEngine().getStatus (lane).armed.load(), LaneOp::startRecord);

            for (int i = 0; i < 2 * periodBlocks && ! recording (lane); ++i)
                step (1);

            ASSERT_TRUE (recording (lane));
            step ((periods - 1) * periodBlocks + periodBlocks / 2);
            press (Action::record);
            ASSERT_EQ (processor.getEngine().getStatus (lane).armed.load(), LaneOp::closePhrase);

            for (int i = 0; i < 2 * periodBlocks && recording (lane); ++i)
                step (1);

            ASSERT_FALSE (recording (lane));
        }

        bool recording (int lane) const
        {
            return processor.getEngine().getStatus (lane).state.load() == LaneActivity::recording;
        }

        /** The window as it is now, painted whole. */
        juce::Image picture()
        {
            return editor->createComponentSnapshot (editor->getLocalBounds(), true);
        }

        RepaintRecorder& recorder { RepaintRecorder::attach (*editor) };
        int elapsed = 0;  // blocks since the sync period started
    };

    juce::Rectangle<int> inWindow (int lane, juce::Rectangle<int> area)
    {
        return area + EditorLayout::card (lane).getPosition();
    }

    int cardWidth (int lane)
    {
        return EditorLayout::card (lane).getWidth();
    }

    /** Pixels of the text colour in a strip of a card: is something written there? */
    int inkIn (const juce::Image& image, int lane, juce::Rectangle<int> area, juce::Colour colour = colours::ink)
    {
        return countNear (image, inWindow (lane, area), colour, 40);
    }

    /** The part of a card a moving figure may repaint: its playhead rows and the strips of the figures. */
    bool onlyMovingParts (const juce::RectangleList<int>& dirty, int lane)
    {
        const auto w = cardWidth (lane);
        const juce::Rectangle<int> playhead { 0, (int) Face::playheadTop, w, (int) Face::playheadBottom + 1 - (int) Face::playheadTop };
        juce::RectangleList<int> allowed;

        for (const auto area : { playhead, Face::clock (w), Face::countdown (w), Face::countdownBar (w) })
            allowed.add (inWindow (lane, area));

        juce::RectangleList<int> outside (dirty);
        outside.subtract (allowed);
        return outside.isEmpty();
    }
}

//==============================================================================
TEST (CardClock, FollowsThePlayheadInTheTimeAsPlayed)
{
    SKIP_WITHOUT_SCREEN();

    // The clock counts the time since the loop started, cut to tenths and starting again
    // after the loop's length as played. Each time is in the middle of a tenth, clear of the
    // few milliseconds the head's glide to a new speed costs.
    struct Case
    {
        const char* what;
        int mode;          // the lane's morph mode, set before the phrase is recorded
        int loopBlocks;    // 100 blocks to a second
        int blocksPlayed;  // since the close, its own block included
        const char* clock;
        const char* info;
    };

    const Case cases[] {
        { "original, first pass", 0, 200, 45, "0.4 s", "ORIGINAL / 2.0 s" },
        { "original, second pass", 0, 200, 265, "0.6 s", "ORIGINAL / 2.0 s" },
        { "original, long loop", 0, 900, 815, "8.1 s", "ORIGINAL / 9.0 s" },
        { "reverse counts up", 1, 200, 75, "0.7 s", "REVERSE / 2.0 s" },
        { "half speed, 4 s played", 2, 200, 315, "3.1 s", "HALF-SPEED / 4.0 s" },
        { "half speed, past 4 s", 2, 200, 435, "0.3 s", "HALF-SPEED / 4.0 s" },
        { "double speed, 1.5 s", 3, 300, 235, "0.8 s", "DOUBLE-SPEED / 1.5 s" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ClockRig rig;
        rig.processor.setParameterValue ("l1_mode", (float) c.mode);
        rig.post (Command::pedal (Action::record), c.loopBlocks);

        // No clock while the first pass records.
        rig.refresh();
        EXPECT_TRUE (rig.card (0).clockText().isEmpty());
        EXPECT_EQ (inkIn (rig.picture(), 0, Face::clock (cardWidth (0))), 0);

        rig.post (Command::pedal (Action::record));
        rig.run (c.blocksPlayed - 1);
        rig.refresh();

        EXPECT_EQ (rig.card (0).clockText(), juce::String (c.clock));
        EXPECT_EQ (rig.card (0).infoLine(), juce::String (c.info));

        // Drawn in its strip on the word line; an empty lane's strip stays blank.
        const auto picture = rig.picture();
        EXPECT_GT (inkIn (picture, 0, Face::clock (cardWidth (0))), 10);
        EXPECT_EQ (inkIn (picture, 1, Face::clock (cardWidth (1))), 0);
        EXPECT_TRUE (rig.card (1).clockText().isEmpty());
    }
}

TEST (CardClock, RunsOnWhileMutedAndRepaintsOnlyItsStripWhenItsTenthChanges)
{
    SKIP_WITHOUT_SCREEN();
    ClockRig rig;
    rig.recordFirstLoop (150);
    rig.press (Action::play);
    rig.refresh();
    rig.recorder.take();
    ASSERT_EQ (rig.card (0).statusWord(), "MUTED");

    juce::Image before = rig.picture();
    int changes = 0;

    for (int i = 0; i < 60; ++i)
    {
        SCOPED_TRACE (i);
        const auto shown = rig.card (0).clockText();
        const auto dirty = rig.step (2);
        const auto changed = rig.card (0).clockText() != shown;
        const auto strip = inWindow (0, Face::clock (cardWidth (0)));

        EXPECT_TRUE (onlyMovingParts (dirty, 0));
        EXPECT_EQ (dirty.intersects (strip), changed);

        // What the strip shows changes with its text, and only then.
        const auto after = rig.picture();
        int differing = 0;
        for (int y = strip.getY(); y < strip.getBottom(); ++y)
            for (int x = strip.getX(); x < strip.getRight(); ++x)
                differing += before.getPixelAt (x, y) != after.getPixelAt (x, y) ? 1 : 0;
        EXPECT_EQ (differing > 0, changed);

        before = after;
        changes += changed ? 1 : 0;
    }

    // 1.2 s went by: a new tenth about every fifth refresh, and one wrap of the 1.5 s loop.
    EXPECT_GE (changes, 10);
    EXPECT_LE (changes, 13);
}

//==============================================================================
TEST (CardClock, ShowsEachLoopAsAMultipleOfTheFirstWhileSyncIsOn)
{
    SKIP_WITHOUT_SCREEN();
    constexpr int period = 100;
    ClockRig rig;
    rig.recordFirstLoop (period);
    rig.processor.setParameterValue ("sync", 1.0f);

    rig.recordSynced (1, 2, period);
    rig.recordSynced (2, 4, period);

    // A loop recorded with sync off is no whole multiple: it shows the nearest tenth.
    rig.processor.setParameterValue ("sync", 0.0f);
    rig.post (Command::select (3));
    rig.recordLoop (150);
    rig.processor.setParameterValue ("sync", 1.0f);
    rig.refresh();

    const std::array<const char*, 6> multiples { "×1", "×2", "×4", "×1.5", "", "" };

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        SCOPED_TRACE (lane);
        EXPECT_EQ (rig.card (lane).multipleText(), juce::String (juce::CharPointer_UTF8 (multiples[(size_t) lane])));
    }

    ASSERT_EQ (rig.processor.getEngine().getStatus (2).length.load(), 4 * period * blockSize);

    // Drawn at the right of the source line, clear of the source's own words.
    const auto w = cardWidth (0);
    const auto right = Face::source (w).withTrimmedLeft (Face::source (w).getWidth() - 30);
    auto picture = rig.picture();

    for (int lane = 0; lane < 4; ++lane)
        EXPECT_GT (inkIn (picture, lane, right), 5) << lane;

    EXPECT_EQ (inkIn (picture, 4, right), 0);

    // The morph mode's speed counts, as in the info line: lane 2 at half speed plays ×8, at double speed ×2.
    rig.processor.setParameterValue ("l3_mode", 2.0f);
    rig.run();
    rig.refresh();
    EXPECT_EQ (rig.card (2).multipleText(), juce::String (juce::CharPointer_UTF8 ("×8")));
    rig.processor.setParameterValue ("l3_mode", 3.0f);
    rig.run();
    rig.refresh();
    EXPECT_EQ (rig.card (2).multipleText(), juce::String (juce::CharPointer_UTF8 ("×2")));

    // Sync off: no multiples anywhere.
    rig.processor.setParameterValue ("sync", 0.0f);
    rig.run();
    rig.refresh();
    picture = rig.picture();

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        SCOPED_TRACE (lane);
        EXPECT_TRUE (rig.card (lane).multipleText().isEmpty());
        EXPECT_EQ (inkIn (picture, lane, right), 0);
    }
}

TEST (CardClock, MultipleNamesWholeMultiplesWholePartsAndElseTheNearestTenth)
{
    struct Case
    {
        double ratio;
        const char* text;
    };
    const Case cases[] {
        { 1.0, "×1" },
        { 4.0, "×4" },
        { 2.98, "×3" },
        { 2.5, "×2.5" },
        { 1.04, "×1" },
        { 0.5, "×1/2" },
        { 0.3333, "×1/3" },
        { 0.26, "×1/4" },
        { 0.7, "×0.7" },
        { 0.01, "×1/100" },
        { 0.004, "×1/250" },
        { 0.0, "" },
        { -1.0, "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (TorvelTexts::loopMultiple (c.ratio), juce::String (juce::CharPointer_UTF8 (c.text))) << c.ratio;
}

//==============================================================================
TEST (CardClock, CountsDownAnArmedOperationToItsBoundaryAndGoesWhenItHappens)
{
    SKIP_WITHOUT_SCREEN();
    constexpr int period = 200;  // a 2 s first loop
    ClockRig rig;
    rig.recordFirstLoop (period);
    rig.processor.setParameterValue ("sync", 1.0f);
    rig.step (30);
    EXPECT_TRUE (rig.card (0).countdownText().isEmpty());
    EXPECT_EQ (rig.card (0).countdownBarPixels(), -1);

    rig.press (Action::play);
    rig.refresh();
    rig.recorder.take();
    ASSERT_EQ (rig.card (0).statusWord(), "ARMED / WAIT");

    const auto w = cardWidth (0);
    const auto barWidth = Face::countdownBar (w).getWidth();
    const auto bar = inWindow (0, Face::countdownBar (w));
    auto lastBar = -1;

    // The wait shrinks towards the boundary, the bar fills; each repaints only its own strip.
    while (rig.elapsed < period - 10)
    {
        SCOPED_TRACE (rig.elapsed);
        const auto shownText = rig.card (0).countdownText();
        const auto shownBar = rig.card (0).countdownBarPixels();
        const auto dirty = rig.step (7);

        const auto left = (double) (period - rig.elapsed) / 100.0;
        EXPECT_EQ (rig.card (0).countdownText(), "IN " + juce::String (std::ceil (left * 10.0 - 1.0e-9) / 10.0, 1) + " s");
        EXPECT_EQ (rig.card (0).countdownBarPixels(), juce::roundToInt ((double) rig.elapsed / period * barWidth));
        EXPECT_GT (rig.card (0).countdownBarPixels(), lastBar);
        lastBar = rig.card (0).countdownBarPixels();

        EXPECT_TRUE (onlyMovingParts (dirty, 0));
        EXPECT_EQ (dirty.intersects (inWindow (0, Face::countdown (w))), rig.card (0).countdownText() != shownText);
        EXPECT_EQ (dirty.intersects (bar), rig.card (0).countdownBarPixels() != shownBar);

        // The bar in the picture: the warm part is as long as the filled pixels, on both rows.
        const auto picture = rig.picture();
        EXPECT_EQ (countNear (picture, bar, colours::warm, 8), 2 * lastBar);
        EXPECT_GT (inkIn (picture, 0, Face::countdown (w), colours::warm), 10);
    }

    // On the last block before the boundary the wait is all but gone; then the lane mutes.
    rig.step (period - rig.elapsed - 1);
    EXPECT_EQ (rig.card (0).countdownText(), "IN 0.1 s");
    rig.step (1);
    EXPECT_EQ (rig.card (0).countdownBarPixels(), barWidth);
    rig.step (1);
    EXPECT_EQ (rig.card (0).statusWord(), "MUTED");
    EXPECT_TRUE (rig.card (0).countdownText().isEmpty());
    EXPECT_EQ (rig.card (0).countdownBarPixels(), -1);

    const auto picture = rig.picture();
    EXPECT_EQ (countNear (picture, bar, colours::warm, 8), 0);
    EXPECT_EQ (inkIn (picture, 0, Face::countdown (w), colours::warm), 0);
    EXPECT_FALSE (rig.card (0).clockText().isEmpty());

    // An operation cancelled by a second tap takes its countdown with it.
    rig.step (20);
    rig.press (Action::play);
    rig.refresh();
    EXPECT_FALSE (rig.card (0).countdownText().isEmpty());
    rig.press (Action::play);
    rig.refresh();
    EXPECT_TRUE (rig.card (0).countdownText().isEmpty());
    EXPECT_EQ (rig.card (0).statusWord(), "MUTED");
}
