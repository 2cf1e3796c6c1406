// The engine's block path against its sample-by-sample reference, through the engine's
// own calls: two engines take the same seeded random operations between blocks of random
// sizes up to the longest run, and every lane, the mix and the heads and clock
// must match bit for bit. Small lanes make first passes reach their limit often. The
// sessions with layers also undo and redo, with their copies spanning blocks, and overdub
// at feedbacks below 1. The sessions with a latency offset write through heads that trail
// the loop, their tails running after the passes end, the offset changing between passes.

#include "EngineFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace
{
    // Lanes of 1200 samples at 8000, 6615 at 44100 and 14400 at 96000.
    constexpr double shortLaneSeconds = 0.15;

    /** What a random session does beyond its operations. */
    struct Session
    {
        // Lets the undo and redo steps act and the feedback vary. When off, those steps pass
        // without an operation.
        bool layers = false;
        bool latency = false;

        // Long lanes, with several blocks between operations, so that loops span chunks of
        // the pool and passes cross their edges; and a filler that stalls now and then, so
        // that the reserve runs out under recordings, passes and copies.
        bool longLanes = false;
    };

    // Both engines are prepared with the same rate and lane length and take the same calls, so a
    // difference between them comes from how they render.
    struct Pairing
    {
        Pairing (double rate, double laneSeconds)
            : blocks (preparedEngine (rate, laneSeconds)),
              reference (preparedEngine (rate, laneSeconds)),
              buffers (std::make_unique<BlockBuffers>())
        {
        }

        // The function runs twice, once for each engine. A random number must be drawn before the
        // call and captured: drawn inside, it would differ between the two and set them apart.
        template <typename Function>
        void both (Function&& f)
        {
            f (*blocks);
            f (*reference);
        }

        std::unique_ptr<LoopEngine> blocks, reference;
        std::unique_ptr<BlockBuffers> buffers;
    };

    // Compares the bytes, as == would take 0 and -0 for equal and a NaN for different from itself.
    bool sameBits (float a, float b)
    {
        return std::memcmp (&a, &b, sizeof (float)) == 0;
    }

    // Draws each lane's knobs anew: the rate from 0.25 to 2, the level up to 1.5, the pan from -1
    // to 1.
    KnobSet randomKnobs (std::mt19937& random, bool layers)
    {
        std::uniform_real_distribution<float> unit (0.0f, 1.0f);
        KnobSet knobs;

        for (auto& k : knobs)
        {
            k.rate = 0.25f + 1.75f * unit (random);
            k.motion = unit (random);
            k.dirt = unit (random);
            k.echo = 0.85f * unit (random);
            k.tone = unit (random);
            k.level = 1.5f * unit (random);
            k.pan = 2.0f * unit (random) - 1.0f;
            k.mode = toMorphMode ((int) (random() % (unsigned) numMorphModes));

            // A plain draw would hardly ever give exactly 1, so one lane in three gets it
            // outright. Without layers the feedback stays as KnobSet sets it and no number is
            // drawn.
            if (layers)
                k.feedback = random() % 3 == 0 ? 1.0f : unit (random);
        }

        return knobs;
    }

    /** Seeded random operations on two engines, the block path against the reference. */
    void matchTheReference (const Session& session)
    {
        const auto layers = session.layers;
        const auto latency = session.latency;
        // Long lanes hold 30 x 8000 = 240000 samples, against 1200 for a short lane at the same
        // rate.
        const auto laneSeconds = session.longLanes ? 30.0 : shortLaneSeconds;
        const auto rates = session.longLanes ? std::vector<double> { 8000.0 } : std::vector<double> { 8000.0, 44100.0, 96000.0 };
        const auto steps = session.longLanes ? 1500 : 3000;

        for (const auto rate : rates)
        {
            SCOPED_TRACE (rate);
            Pairing pair (rate, laneSeconds);
            int memoryLows = 0, stalledSteps = 0, longest = 0;
            // The seed is the rate, so a failing run comes back with the same operations, block
            // sizes and noise.
            std::mt19937 random ((unsigned) rate);
            auto knobs = randomKnobs (random, layers);
            std::uniform_real_distribution<float> noise (-0.9f, 0.9f);
            std::int64_t compared = 0;
            // Apart from armed, these and the counters above are taken once a step or block for as
            // long as a state lasts, so they tell whether it was reached, not how many times it
            // began.
            int limits = 0, armed = 0, cloning = 0, overdubs = 0, undone = 0, pending = 0, tails = 0;

            // Up to a third of a lane: loops shorter than the offset come too.
            const auto newLatency = [&]
            { return (int) (random() % (unsigned) (rate * laneSeconds / 3.0)); };

            if (latency)
            {
                // For short lanes at 8000 the offset stays below 1200 / 3 = 400 samples.
                const auto samples = newLatency();
                pair.both ([&] (LoopEngine& e)
                           { e.setLatency (samples); });
            }

            // Ends the run at the first failure. The engines carry their state along, so after one
            // mismatch the steps that follow would mostly repeat it.
            for (int step = 0; step < steps && ! ::testing::Test::HasFailure(); ++step)
            {
                const auto lane = (int) (random() % (unsigned) numLanes);

                // Of the twelve draws, 11 does nothing, which leaves passes and copies time to run
                // on.
                switch (random() % 12)
                {
                    case 0:
                        pair.both ([&] (LoopEngine& e)
                                   { actOn (e, lane, Action::record, true); });
                        break;
                    case 1:
                        pair.both ([&] (LoopEngine& e)
                                   { actOn (e, lane, Action::record, false); });
                        break;
                    case 2:
                        pair.both ([&] (LoopEngine& e)
                                   { actOn (e, lane, Action::play, true); });
                        break;
                    case 3:
                        pair.both ([&] (LoopEngine& e)
                                   { actOn (e, lane, Action::clone, false); });
                        break;
                    case 4:
                        pair.both ([&] (LoopEngine& e)
                                   { e.clear (lane); });
                        break;
                    case 5:
                        // With one draw in twelve before it, this comes about once in 96 steps, so
                        // the lanes are not muted for much of the run.
                        if (random() % 8 == 0)
                            pair.both ([] (LoopEngine& e)
                                       { e.muteAll(); });
                        break;
                    case 6:
                    {
                        const auto on = random() % 2 == 0;
                        pair.both ([&] (LoopEngine& e)
                                   { e.setScene (on); });
                    }
                    break;
                    // Both paths get this same set for whole blocks, so a change of knobs falls on
                    // a block's edge.
                    case 7: knobs = randomKnobs (random, layers); break;
                    case 8:
                        if (layers)
                            pair.both ([&] (LoopEngine& e)
                                       { e.undo (lane); });
                        break;
                    case 9:
                        if (layers)
                            pair.both ([&] (LoopEngine& e)
                                       { e.redo (lane); });
                        break;
                    case 10:
                        if (latency)
                        {
                            const auto samples = newLatency();
                            pair.both ([&] (LoopEngine& e)
                                       { e.setLatency (samples); });
                        }
                        break;
                    default: break;
                }

                // A stall lasts 1 to 60 steps, and a new one is drawn only when the last has run
                // out.
                if (session.longLanes && stalledSteps == 0 && random() % 16 == 0)
                    stalledSteps = 1 + (int) (random() % 60);

                // Up to 40 blocks between operations let a recording grow over several chunks
                // before something stops it.
                const auto blocksThisStep = session.longLanes ? 1 + (int) (random() % 40) : 1;

                for (int blockIndex = 0; blockIndex < blocksThisStep && ! ::testing::Test::HasFailure(); ++blockIndex)
                {
                    // The clone copy runs at block starts with a small budget, so copies span blocks.
                    const auto copy = 1 + (int) (random() % 3000);
                    // During a stall neither engine is refilled, so both draw on what they had in
                    // reserve and must run short at the same sample.
                    const auto refill = stalledSteps == 0;
                    pair.both ([&] (LoopEngine& e)
                               {
                               // The copy's budget and the refill come before the block is
                               // rendered, and in the same order for both engines.
                               e.beginBlock (copy);

                               if (refill)
                                   e.refillMemory(); });

                    auto& b = *pair.buffers;
                    // Runs from one sample up to the longest the engine takes, so events fall at
                    // the start, the middle and the end of a run.
                    const auto n = 1 + (int) (random() % (unsigned) LoopEngine::maxRun);

                    for (int j = 0; j < n; ++j)
                    {
                        b.input[0][(size_t) j] = noise (random);
                        b.input[1][(size_t) j] = noise (random);
                    }

                    // The block path renders the whole run first. The reference then takes the
                    // same input and knobs sample by sample, so both have moved on by n when the
                    // loop ends.
                    b.render (*pair.blocks, n, knobs);

                    for (int j = 0; j < n; ++j)
                    {
                        const auto expected = pair.reference->processReferenceSample ({ b.input[0][(size_t) j], b.input[1][(size_t) j] }, knobs);
                        const auto got = b.frame (j);

                        for (size_t l = 0; l < (size_t) numLanes; ++l)
                            for (size_t ch = 0; ch < 2; ++ch)
                                ASSERT_TRUE (sameBits (got.lanes[l][ch], expected.lanes[l][ch]))
                                    << "step " << step << ", sample " << j << ", lane " << l << ": " << got.lanes[l][ch]
                                    << " against " << expected.lanes[l][ch];

                        for (size_t ch = 0; ch < 2; ++ch)
                            ASSERT_TRUE (sameBits (got.mix[ch], expected.mix[ch])) << "step " << step << ", sample " << j << ", mix";

                        ++compared;
                    }

                    // Read after each block, as a shortage may come and go within a step of many
                    // blocks.
                    memoryLows += pair.reference->getNotice() == Notice::memoryLow ? 1 : 0;
                }

                // The stall is counted in steps, not blocks, and stops at 0.
                stalledSteps = std::max (0, stalledSteps - 1);
                // The layer counts below are read from the published status, so both engines
                // publish before they are compared.
                pair.both ([] (LoopEngine& e)
                           { e.publish(); });

                for (int l = 0; l < numLanes; ++l)
                {
                    // Lengths, heads and layers are compared as well as sound, since a silent lane
                    // could be in the wrong place and still match.
                    ASSERT_EQ (pair.blocks->viewLane (l).length(), pair.reference->viewLane (l).length());
                    ASSERT_EQ (pair.blocks->viewLane (l).readPosition(), pair.reference->viewLane (l).readPosition());
                    ASSERT_EQ (pair.blocks->getStatus (l).undoLayers.load(), pair.reference->getStatus (l).undoLayers.load());
                    ASSERT_EQ (pair.blocks->getStatus (l).redoLayers.load(), pair.reference->getStatus (l).redoLayers.load());
                }

                ASSERT_EQ (pair.blocks->getClock(), pair.reference->getClock());
                ASSERT_EQ (pair.blocks->getNotice(), pair.reference->getNotice());

                // The reference alone is enough for the tallies, which only ask whether the
                // session got there.
                const auto& e = *pair.reference;
                limits += e.getNotice() == Notice::limit ? 1 : 0;
                cloning += e.getCloneTarget() >= 0 ? 1 : 0;

                for (int l = 0; l < numLanes; ++l)
                {
                    armed += e.viewLane (l).armed() != LaneOp::none ? 1 : 0;
                    overdubs += e.viewLane (l).isOverdubbing() ? 1 : 0;
                    undone += e.getStatus (l).redoLayers.load() > 0 ? 1 : 0;
                    pending += e.isLayerPending (l) ? 1 : 0;
                    tails += e.viewLane (l).isClosing() ? 1 : 0;
                    longest = std::max (longest, e.viewLane (l).length());
                    ASSERT_EQ (pair.blocks->viewLane (l).headPosition(), e.viewLane (l).headPosition());
                }
            }

            // What the operations are meant to reach; a change that stopped them would test less.
            EXPECT_GT (compared, 100000);
            // A session that never reached a limit, an armed lane, a copy or an overdub would
            // match without having tested them.
            EXPECT_GT (limits, 0);
            EXPECT_GT (armed, 0);
            EXPECT_GT (cloning, 0);
            EXPECT_GT (overdubs, 0);

            if (layers)
            {
                EXPECT_GT (undone, 0);
                EXPECT_GT (pending, 0);
            }

            if (latency)
                EXPECT_GT (tails, 0);

            if (session.longLanes)
            {
                EXPECT_GT (memoryLows, 0);
                // A loop longer than two chunks takes up at least three, so it has a chunk with an
                // edge on either side.
                EXPECT_GT (longest, 2 * ChunkedChannel::chunkSize);
            }
        }
    }
}

TEST (LoopEngineBlockPath, RandomOperationsMatchTheReferenceBitForBit)
{
    // Short lanes at three rates, with no undo, redo or offset.
    matchTheReference ({});
}

TEST (LoopEngineBlockPath, RandomOperationsWithUndoRedoAndFeedbackMatchTheReferenceBitForBit)
{
    matchTheReference ({ .layers = true });
}

TEST (LoopEngineBlockPath, RandomOperationsWithALatencyOffsetMatchTheReferenceBitForBit)
{
    // Layers stay on, so undo and redo also meet passes whose tails are still being written.
    matchTheReference ({ .layers = true, .latency = true });
}

TEST (LoopEngineBlockPath, LongLoopsAcrossChunksWithAStallingFillerMatchTheReferenceBitForBit)
{
    // Everything at once, at 8000 only, where the refills stall. Designated initialisers must
    // follow the order in which Session declares its fields.
    matchTheReference ({ .layers = true, .latency = true, .longLanes = true });
}
