// An overdub's punch-in and punch-out: the loop has no step where a pass starts or ends,
// however it ends, and undo and redo still give each loop back bit for bit.

#include "EngineFixtures.h"
#include "engine/LaneDsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
    constexpr double rate = 48000.0;
    constexpr int loopLength = 4800;

    // 44 whole cycles in the loop, so that its seam is no step of its own.
    constexpr double cycles = 44.0 / loopLength;
    constexpr float amplitude = 0.5f;

    /** The loop's sine, or, a third of a cycle on, the one played over it: at feedback 0,
        0.5 and 1 a pass over the loop once is never louder than either sine, so every step
        above a sine's own is a punch's (over and over, only feedback 0 stays as quiet).
    */
    StereoSample sineAt (double sample, double turn = 0.0)
    {
        const auto phase = 6.283185307179586 * (cycles * sample + turn);
        return { amplitude * (float) std::sin (phase), amplitude * (float) std::cos (phase) };
    }

    /** The player's sine, its phase a third of a cycle on from the loop's where the head
        writes it, the head at `position` for its first sample.
    */
    auto inputFrom (int position)
    {
        return [position] (int i)
        { return sineAt (position + i, 1.0 / 3.0); };
    }

    /** The largest step between neighbouring samples of a lane's loop, its seam included. */
    float largestStep (const LoopEngine& e, int lane)
    {
        const auto t = e.viewLane (lane);
        float largest = 0.0f;

        for (const auto& audio : { t.left(), t.right() })
            for (int i = 0; i < t.length(); ++i)
                largest = std::max (largest, std::abs (audio[i] - audio[i == 0 ? t.length() - 1 : i - 1]));

        return largest;
    }

    KnobSet withFeedback (float feedback)
    {
        auto knobs = defaultKnobs();
        knobs[0].feedback = feedback;
        return knobs;
    }

    /** A lane 1 holding the sine, and the sine's own largest step. */
    std::pair<std::unique_ptr<LoopEngine>, float> sineLoop()
    {
        auto engine = preparedEngine (rate, 1.0);
        recordLoop (*engine, 0, loopLength, [] (int i)
                    { return sineAt (i); });
        const auto own = largestStep (*engine, 0);
        return { std::move (engine), own };
    }

    /** Undoes the lane's last pass, completing its layer if it must. */
    void undoPass (LoopEngine& e)
    {
        ASSERT_EQ (e.undo (0).kind, LayerKind::pass);

        for (int blocks = 0; e.isLayerPending (0) && blocks < 1000; ++blocks)
            e.beginBlock (512);

        ASSERT_FALSE (e.isLayerPending (0));
    }
}

//==============================================================================
TEST (LoopEnginePunch, APassLeavesNoStepWhereItStartsOrEndsAndUndoesBitForBit)
{
    enum class Ending
    {
        press,
        mute
    };

    struct Case
    {
        const char* what;
        int before;   // samples the loop plays before the punch-in
        int samples;  // from the punch-in to the punch-out
        float feedback;
        int latency;
        Ending ending;
    };

    const Case cases[] {
        { "mid-loop, feedback 0", 1000, 1500, 0.0f, 0, Ending::press },
        { "feedback 0.5 behind a latency offset", 1000, 1500, 0.5f, 480, Ending::press },
        { "feedback 1", 1000, 1500, 1.0f, 0, Ending::press },
        { "across the loop's end", 4000, 1700, 0.0f, 0, Ending::press },
        { "shorter than a ramp", 2000, 100, 0.0f, 0, Ending::press },
        { "once round: out where it came in", 700, loopLength, 0.5f, 0, Ending::press },
        { "two and a half times round", 700, 12000, 0.0f, 0, Ending::press },
        { "ended by a mute", 1000, 1500, 0.0f, 0, Ending::mute },
        { "ended by a mute behind a latency offset", 1000, 1500, 0.0f, 480, Ending::mute },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto [engine, own] = sineLoop();
        auto& e = *engine;
        const auto knobs = withFeedback (c.feedback);
        runSilence (e, c.before, knobs);
        e.setLatency (c.latency);
        const auto before = loopOf (e, 0);

        const auto head = c.before - c.latency;
        e.execute (0, LaneOp::toggleOverdub);
        runSamples (e, c.samples, inputFrom (head), knobs);
        e.execute (0, c.ending == Ending::press ? LaneOp::toggleOverdub : LaneOp::playMute);

        // The head writes on for the offset and the ramp, then stops.
        runSamples (e, c.latency + LaneDsp::punchLength (rate), inputFrom (head + c.samples), knobs);
        EXPECT_FALSE (e.viewLane (0).isWriting());
        const auto after = loopOf (e, 0);

        ASSERT_NE (after, before);
        EXPECT_LE (largestStep (e, 0), 1.5f * own);

        undoPass (e);
        EXPECT_EQ (loopOf (e, 0), before);
        EXPECT_EQ (e.redo (0).kind, LayerKind::pass);
        EXPECT_EQ (loopOf (e, 0), after);
    }
}

TEST (LoopEnginePunch, APassStartedDuringTheLastOnesRampTakesItOverWhereItStands)
{
    // The second press comes a third of the way down the first pass's punch-out ramp: the
    // head ramps back up from there, so the hand-over is no step either.
    auto [engine, own] = sineLoop();
    auto& e = *engine;
    const auto knobs = withFeedback (0.0f);
    const auto ramp = LaneDsp::punchLength (rate);
    const auto original = loopOf (e, 0);

    e.execute (0, LaneOp::toggleOverdub);
    runSamples (e, 1500, inputFrom (0), knobs);
    e.execute (0, LaneOp::toggleOverdub);
    runSamples (e, ramp / 3, inputFrom (1500), knobs);
    const auto betweenPasses = loopOf (e, 0);

    e.execute (0, LaneOp::toggleOverdub);
    runSamples (e, 1000, inputFrom (1500 + ramp / 3), knobs);
    e.execute (0, LaneOp::toggleOverdub);
    runSamples (e, ramp, inputFrom (2500 + ramp / 3), knobs);
    const auto final = loopOf (e, 0);

    EXPECT_LE (largestStep (e, 0), 1.5f * own);

    undoPass (e);
    EXPECT_EQ (loopOf (e, 0), betweenPasses);
    undoPass (e);
    EXPECT_EQ (loopOf (e, 0), original);
    e.redo (0);
    e.redo (0);
    EXPECT_EQ (loopOf (e, 0), final);
}

TEST (LoopEnginePunch, TheRampTakesTheSameTimeAtEveryRate)
{
    struct Case
    {
        double rate;
        int samples;
    };

    for (const auto c : { Case { 44100.0, 221 }, Case { 48000.0, 240 }, Case { 96000.0, 480 }, Case { 8000.0, 40 } })
    {
        SCOPED_TRACE (c.rate);
        EXPECT_EQ (LaneDsp::punchLength (c.rate), c.samples);

        // Overdubbed onto silence, a constant input reaches its whole level just after the ramp.
        auto engine = preparedEngine (c.rate, 1.0);
        auto& e = *engine;
        recordLoop (e, 0, 8 * c.samples, Silence {});
        e.execute (0, LaneOp::toggleOverdub);
        runSamples (e, 2 * c.samples, Constant { 0.5f, 0.5f });

        const auto audio = e.viewLane (0).left();
        EXPECT_GT (audio[0], 0.0f);
        EXPECT_LT (audio[c.samples - 1], 0.5f);
        EXPECT_EQ (audio[c.samples], 0.5f);
    }
}

TEST (LoopEnginePunch, APassCutShortByAClearOrAnUndoFadesOutWhereItStopped)
{
    enum class Cut
    {
        clear,
        undo
    };

    // Mid-pass, and a third of the way down a punch-out ramp, behind a latency offset.
    struct Case
    {
        const char* what;
        Cut cut;
        int samples;
        int intoRamp;
        int latency;
    };
    const Case cases[] { { "a clear mid-pass", Cut::clear, 1500, -1, 0 },
                         { "an undo mid-pass", Cut::undo, 1500, -1, 0 },
                         { "a clear on the punch-out ramp", Cut::clear, 1500, 80, 0 },
                         { "an undo behind a latency offset", Cut::undo, 1500, -1, 480 },
                         { "an undo of a pass shorter than a ramp", Cut::undo, 60, -1, 0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto [engine, own] = sineLoop();
        auto& e = *engine;
        const auto knobs = withFeedback (0.0f);
        runSilence (e, 1000, knobs);
        e.setLatency (c.latency);
        const auto before = loopOf (e, 0);
        const auto head = 1000 - c.latency;

        e.execute (0, LaneOp::toggleOverdub);
        runSamples (e, c.samples, inputFrom (head), knobs);

        if (c.intoRamp >= 0)
        {
            e.execute (0, LaneOp::toggleOverdub);
            runSamples (e, c.intoRamp, inputFrom (head + c.samples), knobs);
        }

        if (c.cut == Cut::clear)
        {
            e.clear (0);
            ASSERT_EQ (e.undo (0).kind, LayerKind::clear);
        }
        else
        {
            undoPass (e);
            EXPECT_EQ (loopOf (e, 0), before);
            ASSERT_EQ (e.redo (0).kind, LayerKind::pass);
        }

        // What comes back ends in a ramp, and is still exactly the pass over the loop it found.
        EXPECT_LE (largestStep (e, 0), 1.5f * own);
        const auto cutPass = loopOf (e, 0);
        undoPass (e);
        EXPECT_EQ (loopOf (e, 0), before);
        e.redo (0);
        EXPECT_EQ (loopOf (e, 0), cutPass);
    }
}
