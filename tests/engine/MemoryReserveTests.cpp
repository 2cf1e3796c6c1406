// The lanes' and layers' memory from the chunk pool: recordings, passes and clones that run on
// past what the reserve held at the start, a reserve that runs out under each of them, and
// undo and redo of passes whose layers hold only the chunks they changed.

#include "EngineFixtures.h"

#include <gtest/gtest.h>

namespace
{
    constexpr int chunk = ChunkedChannel::chunkSize;

    /** Blocks of 256 samples of `signal` from sample `from` on, with the filler after each
        one only when `refill` is set: a stalled message thread leaves the reserve as it is.
    */
    template <typename Signal>
    void runBlocks (LoopEngine& engine, int count, Signal&& signal, bool refill, int from = 0)
    {
        constexpr int blockSize = 256;
        const auto block = std::make_unique<BlockBuffers>();
        const auto knobs = defaultKnobs();

        for (int start = 0; start < count; start += blockSize)
        {
            const auto n = std::min (blockSize, count - start);

            for (int j = 0; j < n; ++j)
            {
                const auto x = signal (from + start + j);
                block->input[0][(size_t) j] = x[0];
                block->input[1][(size_t) j] = x[1];
            }

            engine.beginBlock (blockCopy);
            block->render (engine, n, knobs);

            if (refill)
                engine.refillMemory();
        }
    }

    /** The ramp's samples 0 .. count - 1 on one channel, as a first pass stores them. */
    std::vector<float> rampOf (int count, int channel)
    {
        std::vector<float> samples ((size_t) count);

        for (int i = 0; i < count; ++i)
            samples[(size_t) i] = Ramp { 1.0e-6f }(i)[(size_t) channel];

        return samples;
    }

    int heldChunks (const LoopEngine& e, int lane)
    {
        return e.viewLane (lane).left().chunks() + e.viewLane (lane).right().chunks();
    }

    constexpr Ramp slowRamp { 1.0e-6f };

    /** Takes chunks out of the reserve, as a busy audio thread would, until `left` remain;
        gives them back to the pool when it goes.
    */
    class Drain
    {
    public:
        Drain (LoopEngine& e, int left)
            : pool (e.getPool())
        {
            while (pool.available() > left)
                taken.push_back (pool.take());
        }

        ~Drain()
        {
            for (auto* c : taken)
                pool.give (c);
        }

    private:
        ChunkPool& pool;
        std::vector<float*> taken;
    };
}

//==============================================================================
TEST (MemoryReserve, ARecordingAPassAndACloneRunOnPastTheFirstReserve)
{
    // A whole 30 s lane takes 44 chunks, more than the reserve holds at the start.
    auto engine = preparedEngine (48000.0);
    auto& e = *engine;
    ASSERT_LT (e.getReserveTarget(), 44);
    const auto capacity = e.getCapacity();

    e.setSelected (0);
    e.action (Action::record, false);
    runBlocks (e, capacity + 256, slowRamp, true);

    ASSERT_EQ (e.viewLane (0).length(), capacity);
    EXPECT_EQ (e.getNotice(), Notice::limit);
    EXPECT_EQ (heldChunks (e, 0), 2 * ((capacity + chunk - 1) / chunk));
    EXPECT_EQ (e.viewLane (0).left().copy (capacity), rampOf (capacity, 0));
    EXPECT_EQ (e.viewLane (0).right().copy (capacity), rampOf (capacity, 1));

    // A pass all the way round saves the whole loop into its layer, which then holds as much.
    const auto before = loopOf (e, 0);
    e.execute (0, LaneOp::toggleOverdub);
    runBlocks (e, capacity + 1000, Constant { 0.25f, -0.25f }, true);
    e.execute (0, LaneOp::toggleOverdub);
    runBlocks (e, 4096, Silence {}, true);
    EXPECT_EQ (e.getLayers().countHeldChunks(), heldChunks (e, 0));
    EXPECT_NE (e.getNotice(), Notice::memoryLow);
    const auto after = loopOf (e, 0);

    e.undo (0);
    EXPECT_EQ (loopOf (e, 0), before);
    e.redo (0);
    EXPECT_EQ (loopOf (e, 0), after);

    // The clone copies it all, chunk by chunk, pacing itself to the refills.
    actOn (e, 0, Action::clone);
    ASSERT_EQ (e.getCloneTarget(), 1);
    const auto blocks = completeClone (e);
    EXPECT_EQ (loopOf (e, 1), after);
    EXPECT_EQ (e.getNotice(), Notice::cloneReady);
    EXPECT_GT (blocks, capacity / blockCopy) << "a clone above the reserve's floor waits for refills";
}

TEST (MemoryReserve, AnEmptyReserveStopsARecordingAtAChunkEdgeAndKeepsWhatItHeld)
{
    auto engine = preparedEngine (48000.0);
    auto& e = *engine;

    // The filler stalls: the recording takes what the reserve holds, two chunks at a time.
    const auto reachable = (e.getPool().available() / 2) * chunk;
    e.setSelected (2);
    e.action (Action::record, false);
    runBlocks (e, e.getCapacity(), slowRamp, false);

    const auto t = e.viewLane (2);
    EXPECT_FALSE (t.isRecording());
    EXPECT_EQ (t.length(), reachable);
    EXPECT_EQ (e.getNotice(), Notice::memoryLow);
    EXPECT_EQ (t.left().copy (reachable), rampOf (reachable, 0));
    EXPECT_EQ (t.right().copy (reachable), rampOf (reachable, 1));
    EXPECT_TRUE (t.isPlaying());
    EXPECT_EQ (e.getLayers().undoable (2), 1) << "the recording can be undone like any other";

    // With nothing left, a new recording is refused and the lane stays empty.
    e.setNotice (Notice::ready);
    actOn (e, 3, Action::record);
    EXPECT_FALSE (e.viewLane (3).isRecording());
    EXPECT_EQ (e.getNotice(), Notice::memoryLow);
    EXPECT_EQ (heldChunks (e, 3), 0);

    // Once the filler runs again, recording works as before.
    e.refillMemory();
    actOn (e, 3, Action::record);
    EXPECT_TRUE (e.viewLane (3).isRecording());
}

TEST (MemoryReserve, AnEmptyReserveEndsAPassWithItsTailAndItsUndoGivesTheLoopBeforeIt)
{
    for (const auto latency : { 0, 700 })
    {
        SCOPED_TRACE (latency);
        auto engine = preparedEngine (48000.0);
        auto& e = *engine;
        e.setLatency (latency);
        recordLoop (e, 0, 5 * chunk + 123, Noise {});
        runBlocks (e, 3000, Silence {}, true);
        const auto before = loopOf (e, 0);

        // Leave the reserve a few chunks short of a turn of the loop, then stall the filler.
        const Drain drain { e, 4 };

        e.execute (0, LaneOp::toggleOverdub);
        runBlocks (e, 5 * chunk, Constant { 0.125f, 0.125f }, false);

        EXPECT_FALSE (e.viewLane (0).isOverdubbing());
        EXPECT_FALSE (e.viewLane (0).isWriting()) << "the pass ended, its tail written";
        EXPECT_EQ (e.getNotice(), Notice::memoryLow);
        EXPECT_NE (loopOf (e, 0), before) << "what the pass wrote stays";

        e.undo (0);
        runBlocks (e, 20 * blockCopy, Silence {}, false);
        EXPECT_EQ (loopOf (e, 0), before);
        e.refillMemory();
    }
}

TEST (MemoryReserve, ACloneWaitsForMemoryAndGivesUpAfterTwoSecondsLeavingItsSourceAlone)
{
    for (const auto refilled : { false, true })
    {
        SCOPED_TRACE (refilled);
        auto engine = preparedEngine (48000.0);
        auto& e = *engine;
        recordLoop (e, 0, 12 * chunk, Noise {});
        const auto source = loopOf (e, 0);

        const Drain drain { e, 0 };

        actOn (e, 0, Action::clone);
        ASSERT_EQ (e.getCloneTarget(), 1);
        runBlocks (e, 48000, Silence {}, false);
        EXPECT_EQ (e.getCloneTarget(), 1) << "a second into the wait it still waits";

        runBlocks (e, 48000 + 512, Silence {}, refilled);

        if (refilled)
        {
            completeClone (e);
            EXPECT_EQ (loopOf (e, 1), source);
            EXPECT_EQ (e.getNotice(), Notice::cloneReady);
        }
        else
        {
            EXPECT_EQ (e.getCloneTarget(), -1);
            EXPECT_EQ (e.getNotice(), Notice::memoryLow);
            EXPECT_EQ (e.viewLane (1).length(), 0);
            EXPECT_EQ (heldChunks (e, 1), 0);
        }

        EXPECT_EQ (loopOf (e, 0), source);
    }
}

//==============================================================================
TEST (MemoryReserve, UndoAndRedoOfPartialAndMultiTurnPassesAreExactAndLayersHoldOnlyWhatChanged)
{
    struct Case
    {
        int start;   // where the pass begins, into the loop
        int length;  // how long it writes
        int chunksTouched;
    };

    const int loop = 4 * chunk + 5000;

    // Within one chunk, across an edge, across the seam, once round, two and a half times round.
    const Case cases[] = { { 1000, 3000, 1 },
                           { chunk - 2000, 5000, 2 },
                           { loop - 3000, 9000, 2 },
                           { 2 * chunk + 17, loop, 5 },
                           { 100, 2 * loop + loop / 2, 5 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.start);
        auto engine = preparedEngine (48000.0);
        auto& e = *engine;
        recordLoop (e, 0, loop, Noise {});
        runBlocks (e, c.start, Silence {}, true);
        ASSERT_EQ (e.viewLane (0).writePosition(), c.start);
        const auto before = loopOf (e, 0);

        e.execute (0, LaneOp::toggleOverdub);
        runBlocks (e, c.length, Sine { 0.003, 0.25f }, true);
        e.execute (0, LaneOp::toggleOverdub);
        runBlocks (e, 2048, Silence {}, true);
        const auto after = loopOf (e, 0);
        ASSERT_NE (after, before);

        // Its punch ramps reach a few samples past the ends, never a chunk further.
        EXPECT_EQ (e.getLayers().countHeldChunks(), 2 * c.chunksTouched);

        for (int turn = 0; turn < 2; ++turn)
        {
            e.undo (0);
            runBlocks (e, 20 * blockCopy, Silence {}, true);
            ASSERT_FALSE (e.isLayerPending (0));
            EXPECT_EQ (loopOf (e, 0), before);
            e.redo (0);
            EXPECT_EQ (loopOf (e, 0), after);
        }
    }
}
