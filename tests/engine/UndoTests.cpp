// Undo and redo of a lane's overdub passes, first recordings and clears, through the
// engine's own calls, and the overdub's feedback. Loops are compared bit for bit.

#include "EngineFixtures.h"
#include "engine/LaneDsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace
{
    constexpr double rate = 8000.0;
    constexpr int loopLength = 1000;

    KnobSet withFeedback (float feedback)
    {
        auto knobs = defaultKnobs();

        for (auto& k : knobs)
            k.feedback = feedback;

        return knobs;
    }

    /** An overdub of `count` samples of noise on a lane, toggled on and off at once, then
        its punch-out ramp (of silence) to the end.
    */
    void overdub (LoopEngine& e, int lane, int count, std::uint32_t seed, const KnobSet& knobs = defaultKnobs())
    {
        e.execute (lane, LaneOp::toggleOverdub);
        runSamples (e, count, Noise { 0.3f, seed }, knobs);
        e.execute (lane, LaneOp::toggleOverdub);
        runSilence (e, LaneDsp::punchLength (rate), knobs);
    }

    /** Runs block starts with a small copy budget until no undo waits; returns how many. */
    int completeLayers (LoopEngine& e, int budget = 150)
    {
        int blocks = 0;

        for (; blocks < 10000 && [&]
               { for (int l = 0; l < numLanes; ++l) if (e.isLayerPending (l)) return true; return false; }();
             ++blocks)
            e.beginBlock (budget);

        return blocks;
    }

    std::pair<int, int> layerCounts (LoopEngine& e, int lane)
    {
        e.publish();
        return { e.getStatus (lane).undoLayers.load(), e.getStatus (lane).redoLayers.load() };
    }
}

//==============================================================================
TEST (LoopEngineUndo, ThreePassesUndoneAndRedoneGiveEachLoopBitForBit)
{
    // A whole pass, one that stops partway round (its undo copies the rest first), and one
    // that goes round more than twice; at feedbacks of 1, 0.5 and 0.75.
    struct Pass
    {
        int samples;
        float feedback;
        bool partial;
    };
    const Pass passes[] { { loopLength, 1.0f, false }, { 600, 0.5f, true }, { 2500, 0.75f, false } };

    auto engine = preparedEngine (rate, 1.0);
    auto& e = *engine;
    recordLoop (e, 0, loopLength, Sine {});
    runSilence (e, 321);  // the passes start away from the loop's start

    std::vector<std::vector<float>> loops { loopOf (e, 0) };
    std::uint32_t seed = 1;

    for (const auto& p : passes)
    {
        overdub (e, 0, p.samples, seed++, withFeedback (p.feedback));
        loops.push_back (loopOf (e, 0));
        ASSERT_NE (loops.back(), loops[loops.size() - 2]);
    }

    EXPECT_EQ (layerCounts (e, 0), std::make_pair (4, 0));  // the first recording, then three passes

    for (int k = 3; k >= 1; --k)
    {
        SCOPED_TRACE (k);
        const auto change = e.undo (0);
        EXPECT_EQ (change.kind, LayerKind::pass);
        EXPECT_EQ (change.pending, passes[k - 1].partial);

        // A pending undo leaves the loop as it was until its layer is complete.
        if (change.pending)
        {
            EXPECT_EQ (loopOf (e, 0), loops[(size_t) k]);
            EXPECT_GT (completeLayers (e), 1);
        }

        EXPECT_EQ (loopOf (e, 0), loops[(size_t) k - 1]);
        EXPECT_EQ (e.viewLane (0).length(), loopLength);
        EXPECT_EQ (layerCounts (e, 0), std::make_pair (k, 4 - k));
        runSilence (e, 77);  // playing changes nothing
    }

    for (int k = 1; k <= 3; ++k)
    {
        SCOPED_TRACE (k);
        EXPECT_EQ (e.redo (0).kind, LayerKind::pass);
        EXPECT_FALSE (e.isLayerPending (0));
        EXPECT_EQ (loopOf (e, 0), loops[(size_t) k]);
    }

    EXPECT_EQ (e.redo (0).kind, LayerKind::none);
    EXPECT_EQ (e.getNotice(), Notice::nothingToRedo);

    // Redone layers are whole: undoing them again is an exchange.
    EXPECT_FALSE (e.undo (0).pending);
    EXPECT_EQ (loopOf (e, 0), loops[2]);
}

TEST (LoopEngineUndo, ANewPassAfterAnUndoForgetsWhatCouldBeRedone)
{
    auto engine = preparedEngine (rate, 1.0);
    auto& e = *engine;
    recordLoop (e, 0, loopLength, Sine {});
    overdub (e, 0, loopLength, 1);
    overdub (e, 0, loopLength, 2);
    e.undo (0);
    EXPECT_EQ (layerCounts (e, 0), std::make_pair (2, 1));

    overdub (e, 0, loopLength, 3);
    const auto after = loopOf (e, 0);
    EXPECT_EQ (layerCounts (e, 0), std::make_pair (3, 0));

    EXPECT_EQ (e.redo (0).kind, LayerKind::none);
    EXPECT_EQ (e.getNotice(), Notice::nothingToRedo);
    EXPECT_EQ (loopOf (e, 0), after);
}

TEST (LoopEngineUndo, AnUndoDuringAnOverdubEndsItAndTakesBackThatPass)
{
    for (const auto samples : { 400, 1700 })
    {
        SCOPED_TRACE (samples);
        auto engine = preparedEngine (rate, 1.0);
        auto& e = *engine;
        recordLoop (e, 0, loopLength, Sine {});
        const auto before = loopOf (e, 0);

        e.execute (0, LaneOp::toggleOverdub);
        runSamples (e, samples, Noise {});
        const auto change = e.undo (0);
        EXPECT_FALSE (e.viewLane (0).isOverdubbing());
        EXPECT_EQ (change.pending, samples < loopLength);

        // The lane plays on while the undo waits, and overdubs no more.
        runSamples (e, 50, Noise {});
        completeLayers (e);
        EXPECT_EQ (loopOf (e, 0), before);
        EXPECT_TRUE (e.viewLane (0).isPlaying());

        // Nothing may start an overdub or a clone of a lane whose undo waits; here none does.
        EXPECT_EQ (e.redo (0).kind, LayerKind::pass);
    }
}

TEST (LoopEngineUndo, WhileAnUndoWaitsTheLaneRefusesWhatWouldChangeIt)
{
    auto engine = preparedEngine (rate, 1.0);
    auto& e = *engine;
    recordLoop (e, 0, loopLength, Sine {});
    overdub (e, 0, 300, 1);
    const auto after = loopOf (e, 0);

    ASSERT_TRUE (e.undo (0).pending);

    const auto refused = [&] (auto&& attempt)
    {
        e.setNotice (Notice::ready);
        attempt();
        return e.getNotice() == Notice::working;
    };

    EXPECT_TRUE (refused ([&]
                          { e.execute (0, LaneOp::toggleOverdub); }));
    EXPECT_TRUE (refused ([&]
                          { e.beginClone (0); }));
    EXPECT_TRUE (refused ([&]
                          { EXPECT_EQ (e.clear (0), nullptr); }));
    EXPECT_TRUE (refused ([&]
                          { e.undo (0); }));
    EXPECT_TRUE (refused ([&]
                          { e.redo (0); }));
    EXPECT_FALSE (e.viewLane (0).isOverdubbing());
    EXPECT_EQ (loopOf (e, 0), after);

    completeLayers (e);
    EXPECT_EQ (layerCounts (e, 0), std::make_pair (1, 1));
}

//==============================================================================
TEST (LoopEngineUndo, AClearComesBackWithItsLengthPlayStateCloneOfAndSlot)
{
    auto engine = preparedEngine (rate, 1.0);
    auto& e = *engine;
    recordLoop (e, 0, loopLength, Sine {});
    actOn (e, 0, Action::clone);
    completeClone (e);
    overdub (e, 1, 700, 5);
    e.execute (1, LaneOp::playMute);  // muted
    const auto clone = loopOf (e, 1);

    auto* const slot = e.clear (1);
    ASSERT_NE (slot, nullptr);
    (*slot)[0] = 0.25f;
    (*slot)[15] = -3.0f;
    EXPECT_EQ (e.viewLane (1).length(), 0);
    EXPECT_EQ (layerCounts (e, 1), std::make_pair (3, 0));  // the clone's arrival, the pass, the clear

    const auto undone = e.undo (1);
    EXPECT_EQ (undone.kind, LayerKind::clear);
    ASSERT_EQ (undone.slot, slot);
    EXPECT_EQ ((*undone.slot)[0], 0.25f);
    EXPECT_EQ ((*undone.slot)[15], -3.0f);

    const auto t = e.viewLane (1);
    EXPECT_EQ (t.length(), loopLength);
    EXPECT_FALSE (t.isPlaying());
    EXPECT_EQ (t.cloneOf(), 0);
    EXPECT_EQ (loopOf (e, 1), clone);

    EXPECT_EQ (e.redo (1).slot, slot);
    EXPECT_EQ (e.viewLane (1).length(), 0);
    EXPECT_EQ (e.viewLane (1).cloneOf(), -1);

    // The same chain further back: the pass, then the clone's arrival.
    e.undo (1);
    e.undo (1);
    completeLayers (e);
    EXPECT_EQ (loopOf (e, 1), loopOf (e, 0));
    EXPECT_EQ (e.undo (1).kind, LayerKind::recording);
    EXPECT_EQ (e.viewLane (1).length(), 0);
}

TEST (LoopEngineUndo, AClearOfTheOnlyLoopTakesTheSyncPeriodAndItsUndoBringsItBack)
{
    auto engine = preparedEngine (rate, 1.0);
    auto& e = *engine;
    recordLoop (e, 0, loopLength, Ramp {});
    const auto loop = loopOf (e, 0);

    e.clear (0);
    EXPECT_EQ (e.getSyncLength(), 0);

    // A new phrase recorded in the cleared lane, then taken back: the clear's loop is still there.
    recordLoop (e, 0, 600, Noise {});
    EXPECT_EQ (e.getSyncLength(), 600);
    EXPECT_EQ (e.undo (0).kind, LayerKind::recording);
    EXPECT_EQ (e.getSyncLength(), 0);

    EXPECT_EQ (e.undo (0).kind, LayerKind::clear);
    EXPECT_EQ (loopOf (e, 0), loop);
    EXPECT_TRUE (e.viewLane (0).isPlaying());
    EXPECT_EQ (e.getSyncLength(), loopLength);
}

TEST (LoopEngineUndo, AFirstRecordingUndoneEmptiesTheLaneAndRedoneComesBack)
{
    auto engine = preparedEngine (rate, 1.0);
    auto& e = *engine;
    recordLoop (e, 2, loopLength, Noise {});
    const auto loop = loopOf (e, 2);

    EXPECT_EQ (e.undo (2).kind, LayerKind::recording);
    EXPECT_EQ (e.viewLane (2).length(), 0);
    EXPECT_FALSE (e.viewLane (2).isPlaying());
    EXPECT_EQ (layerCounts (e, 2), std::make_pair (0, 1));

    EXPECT_EQ (e.undo (2).kind, LayerKind::none);
    EXPECT_EQ (e.getNotice(), Notice::nothingToUndo);

    EXPECT_EQ (e.redo (2).kind, LayerKind::recording);
    EXPECT_EQ (loopOf (e, 2), loop);
    EXPECT_TRUE (e.viewLane (2).isPlaying());
    EXPECT_EQ (e.getSyncLength(), loopLength);

    // An undo while a first pass records takes it back at once.
    e.execute (3, LaneOp::startRecord);
    runSamples (e, 500, Noise {});
    EXPECT_EQ (e.undo (3).kind, LayerKind::recording);
    EXPECT_FALSE (e.viewLane (3).isRecording());
    EXPECT_EQ (e.viewLane (3).length(), 0);
}

//==============================================================================
TEST (LoopEngineUndo, AFullPoolDropsTheOldestLayersAndEachLaneKeepsThree)
{
    const auto pool = LoopEngine::defaultLayerBuffers;
    auto engine = preparedEngine (rate, 1.0);
    auto& e = *engine;
    recordLoop (e, 0, loopLength, Sine {});

    // One lane alone may use the whole pool; beyond it, its oldest layers go.
    std::vector<std::vector<float>> loops { loopOf (e, 0) };

    for (int pass = 0; pass < pool + 2; ++pass)
    {
        overdub (e, 0, loopLength, (std::uint32_t) pass + 10);
        loops.push_back (loopOf (e, 0));
    }

    EXPECT_EQ (layerCounts (e, 0), std::make_pair (pool, 0));

    for (int k = 0; k < pool; ++k)
        e.undo (0);

    EXPECT_EQ (loopOf (e, 0), loops[loops.size() - 1 - (size_t) pool]);
    EXPECT_EQ (e.undo (0).kind, LayerKind::none);
    EXPECT_EQ (e.getNotice(), Notice::nothingToUndo);

    // Every other lane takes its three from lane 1's surplus; after that a lane at its
    // three loses its own oldest.
    for (int k = 0; k < pool; ++k)
        e.redo (0);

    for (int lane = 1; lane < numLanes; ++lane)
    {
        recordLoop (e, lane, loopLength, Noise { 0.2f, (std::uint32_t) lane });
        overdub (e, lane, loopLength, 100u + (std::uint32_t) lane);
        overdub (e, lane, loopLength, 200u + (std::uint32_t) lane);
    }

    for (int lane = 0; lane < numLanes; ++lane)
        EXPECT_EQ (layerCounts (e, lane).first, 3) << lane;

    const auto before = loopOf (e, 4);
    overdub (e, 4, loopLength, 300);
    EXPECT_EQ (layerCounts (e, 4).first, 3);
    EXPECT_EQ (layerCounts (e, 3).first, 3);

    e.undo (4);
    EXPECT_EQ (loopOf (e, 4), before);
}

TEST (LoopEngineUndo, UndoAndRedoLeaveTheOtherLanesPlayingExactlyAsBefore)
{
    // Two engines run the same session; one of them undoes and redoes on lane 0 meanwhile.
    std::array<std::unique_ptr<LoopEngine>, 2> engines { preparedEngine (rate, 1.0), preparedEngine (rate, 1.0) };
    auto knobs = busyKnobs();
    knobs[0].feedback = 0.6f;

    for (auto& engine : engines)
    {
        fillAllLanes (*engine, loopLength, Noise { 0.3f });
        overdub (*engine, 0, 700, 9, knobs);
    }

    std::array<std::unique_ptr<BlockBuffers>, 2> blocks { std::make_unique<BlockBuffers>(), std::make_unique<BlockBuffers>() };
    Noise input { 0.2f, 4242u };
    int pendingBlocks = 0;

    for (int b = 0; b < 400; ++b)
    {
        for (int j = 0; j < 64; ++j)
        {
            const auto x = input (j);

            for (auto& block : blocks)
            {
                block->input[0][(size_t) j] = x[0];
                block->input[1][(size_t) j] = x[1];
            }
        }

        for (size_t which = 0; which < 2; ++which)
        {
            auto& e = *engines[which];
            e.beginBlock (100);

            if (which == 0 && b % 50 == 10)
                (b / 50) % 2 == 0 ? e.undo (0) : e.redo (0);

            pendingBlocks += e.isLayerPending (0) ? 1 : 0;
            blocks[which]->render (e, 64, knobs);
            e.publish();
        }

        for (size_t lane = 1; lane < (size_t) numLanes; ++lane)
            for (size_t ch = 0; ch < 2; ++ch)
                for (size_t j = 0; j < 64; ++j)
                    ASSERT_EQ (blocks[0]->lanes[lane][ch][j], blocks[1]->lanes[lane][ch][j]) << "block " << b << ", lane " << lane;
    }

    EXPECT_GT (pendingBlocks, 0);
    EXPECT_EQ (engines[0]->getStatus (0).redoLayers.load(), 0);
}

//==============================================================================
TEST (LoopEngineUndo, FeedbackScalesTheOldLoopUnderEachPass)
{
    struct Case
    {
        float knob;
        float used;
    };
    const Case cases[] { { 0.5f, 0.5f }, { 0.0f, 0.0f }, { -1.0f, 0.0f }, { 2.0f, 1.0f }, { std::numeric_limits<float>::quiet_NaN(), 1.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.knob);
        auto engine = preparedEngine (rate, 1.0);
        auto& e = *engine;
        recordLoop (e, 0, loopLength, Ramp { 1.0e-3f });
        auto expected = loopOf (e, 0);

        // Two passes, each once round the loop from its start, of a constant input.
        const float inputs[] { 0.125f, -0.375f };

        for (const auto in : inputs)
        {
            ASSERT_EQ (e.viewLane (0).writePosition(), 0);
            e.execute (0, LaneOp::toggleOverdub);
            runSamples (e, loopLength, Constant { in, in }, withFeedback (c.knob));
            e.execute (0, LaneOp::toggleOverdub);

            for (auto& x : expected)
                x = std::clamp (x * c.used + in, -4.0f, 4.0f);
        }

        // The second pass took over the first's head at full, so only the first pass's
        // punch-in ramp, in each channel, is not a whole feedback step.
        const auto punch = LaneDsp::punchLength (rate);
        auto loop = loopOf (e, 0);

        for (const auto channel : { 0, loopLength })
            std::copy_n (expected.begin() + channel, punch, loop.begin() + channel);

        EXPECT_EQ (loop, expected);
    }
}

TEST (LoopEngineUndo, APrepareAtANewRateOrARestoreForgetsTheHistory)
{
    auto engine = preparedEngine (rate, 1.0);
    auto& e = *engine;
    recordLoop (e, 0, loopLength, Sine {});
    overdub (e, 0, loopLength, 1);
    const auto bank = e.snapshot();

    e.reset();
    int lane = 0, position = 0;

    while (! e.importChunk (bank, lane, position, blockCopy))
    {}

    EXPECT_EQ (layerCounts (e, 0), std::make_pair (0, 0));
    EXPECT_EQ (e.undo (0).kind, LayerKind::none);
    EXPECT_EQ (e.getNotice(), Notice::nothingToUndo);

    overdub (e, 0, loopLength, 2);
    EXPECT_EQ (layerCounts (e, 0).first, 1);
    e.prepare (2 * rate, 1.0);
    EXPECT_EQ (layerCounts (e, 0), std::make_pair (0, 0));
}

//==============================================================================
namespace
{
    /** How the lane holding the pool's surplus is busy when another lane needs a layer. */
    enum class Busy
    {
        overdubbing,
        latencyTail,
        undoCopy
    };

    /** Who needs the layer: lane 2, below its three, starting a pass; or lane 4 closing its
        first recording while lanes 2 and 3 hold one layer each, or while no other lane holds any.
    */
    enum class Asker
    {
        belowFloor,
        otherIdleBelowFloor,
        noIdleLane
    };

    struct FloorCase
    {
        Asker asker;
        Busy busy;
    };

    constexpr int tailLatency = 2000;

    /** Lane 1 fills the pool; lanes 2 and 3 hold a first recording unless no lane idles.
        The last pass of lane 1 stops partway round when its undo is what keeps it busy.
        Returns lane 1's loop before the pass that is running or being taken back.
    */
    std::vector<float> fillThePool (LoopEngine& e, const FloorCase& c)
    {
        if (c.asker != Asker::noIdleLane)
            for (int lane = 1; lane <= 2; ++lane)
                recordLoop (e, lane, loopLength, Noise { 0.2f, (std::uint32_t) lane });

        recordLoop (e, 0, loopLength, Sine {});

        for (std::uint32_t pass = 0; pass < (std::uint32_t) LoopEngine::defaultLayerBuffers; ++pass)
            overdub (e, 0, loopLength, 10 + pass);

        if (c.asker != Asker::belowFloor)
        {
            e.execute (3, LaneOp::startRecord);
            runSamples (e, 300, Noise { 0.3f, 3 });
        }

        auto before = loopOf (e, 0);

        if (c.busy == Busy::undoCopy)
            overdub (e, 0, 600, 99);

        return before;
    }

    /** Makes lane 1 busy the way the case says, with its pass writing for a while. */
    void makeBusy (LoopEngine& e, Busy busy)
    {
        if (busy == Busy::undoCopy)
        {
            ASSERT_TRUE (e.undo (0).pending);
            return;
        }

        if (busy == Busy::latencyTail)
            e.setLatency (tailLatency);

        e.execute (0, LaneOp::toggleOverdub);
        runSamples (e, 200, Noise { 0.3f, 7 });

        if (busy == Busy::latencyTail)
        {
            e.execute (0, LaneOp::toggleOverdub);
            ASSERT_TRUE (e.viewLane (0).isClosing());
        }
    }

    std::array<int, numLanes> undoableLayers (LoopEngine& e)
    {
        std::array<int, numLanes> counts {};

        for (int lane = 0; lane < numLanes; ++lane)
            counts[(size_t) lane] = layerCounts (e, lane).first;

        return counts;
    }
}

TEST (LoopEngineUndo, WithThePoolFullAndOnlyABusyLaneAboveItsThreeEveryLaneKeepsItsFloor)
{
    const FloorCase cases[] {
        { Asker::belowFloor, Busy::overdubbing },
        { Asker::belowFloor, Busy::latencyTail },
        { Asker::belowFloor, Busy::undoCopy },
        { Asker::otherIdleBelowFloor, Busy::overdubbing },
        { Asker::otherIdleBelowFloor, Busy::latencyTail },
        { Asker::otherIdleBelowFloor, Busy::undoCopy },
        { Asker::noIdleLane, Busy::overdubbing },
        { Asker::noIdleLane, Busy::latencyTail },
        { Asker::noIdleLane, Busy::undoCopy },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((int) c.asker * 10 + (int) c.busy);
        auto engine = preparedEngine (rate, 1.0);
        auto& e = *engine;
        const auto busyBefore = fillThePool (e, c);
        const auto idleBefore = loopOf (e, 1);
        makeBusy (e, c.busy);
        ASSERT_FALSE (::testing::Test::HasFatalFailure());

        // The pool is full and lane 1, the only lane above three, is busy.
        const auto counts = undoableLayers (e);
        ASSERT_EQ (counts[0] + counts[1] + counts[2], LoopEngine::defaultLayerBuffers);

        const auto asker = c.asker == Asker::belowFloor ? 1 : 3;

        if (c.asker == Asker::belowFloor)
        {
            e.execute (1, LaneOp::toggleOverdub);
            runSamples (e, 100, Noise { 0.3f, 5 });
            e.execute (1, LaneOp::toggleOverdub);
        }
        else
        {
            e.execute (3, LaneOp::closePhrase);
        }

        const auto after = undoableLayers (e);
        EXPECT_NE (e.getNotice(), Notice::historyFull);
        EXPECT_EQ (after[(size_t) asker], counts[(size_t) asker] + 1);
        EXPECT_EQ (after[0], counts[0] - 1);

        for (int lane = 1; lane < numLanes; ++lane)
            if (lane != asker)
                EXPECT_EQ (after[(size_t) lane], counts[(size_t) lane]) << lane;

        // Every tail ends; lane 1's pass, untouched, goes on to its end, and its undo gives
        // the loop before it.
        if (c.busy == Busy::overdubbing)
            e.execute (0, LaneOp::toggleOverdub);

        runSilence (e, tailLatency + 2 * LaneDsp::punchLength (rate));

        if (c.busy != Busy::undoCopy)
            e.undo (0);

        completeLayers (e);
        EXPECT_EQ (loopOf (e, 0), busyBefore);

        // The asker's change, then its first recording, are taken back bit for bit.
        const auto askerLoop = loopOf (e, asker);

        if (c.asker == Asker::belowFloor)
        {
            EXPECT_EQ (e.undo (1).kind, LayerKind::pass);
            completeLayers (e);
            EXPECT_EQ (loopOf (e, 1), idleBefore);
        }

        EXPECT_EQ (e.undo (asker).kind, LayerKind::recording);
        EXPECT_EQ (e.viewLane (asker).length(), 0);
        EXPECT_EQ (e.redo (asker).kind, LayerKind::recording);
        EXPECT_EQ (loopOf (e, asker), c.asker == Asker::belowFloor ? idleBefore : askerLoop);

        // The other idle lanes kept their first recordings.
        if (c.asker == Asker::otherIdleBelowFloor)
            for (int lane = 1; lane <= 2; ++lane)
            {
                EXPECT_EQ (e.undo (lane).kind, LayerKind::recording) << lane;
                EXPECT_EQ (e.viewLane (lane).length(), 0) << lane;
            }
    }
}

TEST (LoopEngineUndo, AChangeThatCanGetNoLayerTellsThePlayerAndTakesNoneFromALaneBelowItsThree)
{
    // A pool of two buffers: fewer than one lane's three.
    auto engine = std::make_unique<LoopEngine>();
    auto& e = *engine;
    e.prepare (rate, 1.0, 2);
    recordLoop (e, 0, loopLength, Sine {});
    overdub (e, 0, loopLength, 1);
    ASSERT_EQ (layerCounts (e, 0).first, 2);

    recordLoop (e, 1, loopLength, Noise { 0.2f, 2 });
    EXPECT_EQ (e.getNotice(), Notice::historyFull);
    EXPECT_EQ (e.getLatestEvent().event, EngineEvent::notice);
    EXPECT_EQ (e.getLatestEvent().lane, 1);
    EXPECT_EQ (layerCounts (e, 0).first, 2);
    EXPECT_EQ (layerCounts (e, 1).first, 0);

    // An overdub and a clear without a layer say so too; the clear still empties the lane.
    overdub (e, 1, loopLength, 3);
    EXPECT_EQ (layerCounts (e, 1).first, 0);
    e.execute (1, LaneOp::toggleOverdub);
    EXPECT_EQ (e.getNotice(), Notice::historyFull);
    e.execute (1, LaneOp::toggleOverdub);
    e.clear (1);
    EXPECT_EQ (e.getNotice(), Notice::historyFull);
    EXPECT_EQ (e.viewLane (1).length(), 0);
    EXPECT_EQ (layerCounts (e, 0).first, 2);
}

TEST (LoopEngineUndo, ABusyLaneWithOnlyThePassItIsUndoingAppliedGivesItsFurthestRedo)
{
    // Lane 1's pool of passes that each stop partway round: its first recording and first
    // pass go, and undoing all but the oldest kept leaves that one pass applied.
    const auto pool = LoopEngine::defaultLayerBuffers;
    auto engine = preparedEngine (rate, 1.0);
    auto& e = *engine;
    recordLoop (e, 0, loopLength, Sine {});
    std::vector<std::vector<float>> loops { loopOf (e, 0) };

    for (int pass = 0; pass <= pool; ++pass)
    {
        overdub (e, 0, 600, (std::uint32_t) pass + 10);
        loops.push_back (loopOf (e, 0));
    }

    for (int k = 0; k < pool - 1; ++k)
    {
        e.undo (0);
        completeLayers (e);
    }

    ASSERT_EQ (loopOf (e, 0), loops[2]);
    ASSERT_TRUE (e.undo (0).pending);

    // Lane 2's first recording takes the buffer of lane 1's last pass, not of the one it copies.
    recordLoop (e, 1, loopLength, Noise { 0.2f, 1 });
    EXPECT_EQ (layerCounts (e, 1), std::make_pair (1, 0));
    EXPECT_EQ (layerCounts (e, 0), std::make_pair (1, pool - 2));

    completeLayers (e);
    EXPECT_EQ (loopOf (e, 0), loops[1]);

    // Every pass but the newest comes back.
    for (int k = 1; k < pool; ++k)
        EXPECT_EQ (e.redo (0).kind, LayerKind::pass);

    EXPECT_EQ (loopOf (e, 0), loops[(size_t) pool]);
    EXPECT_EQ (e.redo (0).kind, LayerKind::none);
    EXPECT_EQ (e.undo (1).kind, LayerKind::recording);
    EXPECT_EQ (e.viewLane (1).length(), 0);
}
