#include "EngineFixtures.h"
#include "engine/ChunkedChannel.h"

#include <gtest/gtest.h>

#include "AllocationTrap.h"

namespace
{
    /** One 256-sample block the way the processor runs it: clone copy first, then the
        block's commands, the samples, and the published status.
    */
    template <typename Commands>
    void runBlock (LoopEngine& e, BlockBuffers& buffers, Noise& input, const KnobSet& knobs, Commands&& commands,
                   FillerThread* filler = nullptr)
    {
        e.beginBlock (blockCopy);
        commands();

        for (int i = 0; i < 256; ++i)
        {
            const auto x = input (i);
            buffers.input[0][(size_t) i] = x[0];
            buffers.input[1][(size_t) i] = x[1];
        }

        buffers.render (e, 256, knobs);
        e.publish();

        // The filler's turn, on its own thread, as the timer's is between blocks.
        if (filler != nullptr)
            filler->refill();
    }
}

//==============================================================================
TEST (EngineAllocation, TrapCountsAnAllocationAndARelease)
{
    int allocations = 0, releases = 0;

    {
        const AllocationTrap::Scope trap;
        int* volatile p = new int (7);  // volatile: the pair may not be optimised away
        delete p;
        allocations = trap.allocations();
        releases = trap.frees();
    }

    EXPECT_EQ (allocations, 1);
    EXPECT_EQ (releases, 1);
}

TEST (EngineAllocation, AudioThreadCallsNeitherAllocateNorFreeThroughAWholeSession)
{
    // 8 kHz keeps the 30-second first pass that fills its lane short to run.
    auto engine = preparedEngine (8000.0);
    auto& e = *engine;

    // Made on the message side before the trap: a bank to restore at the end.
    auto donor = preparedEngine (8000.0);
    recordLoop (*donor, 0, 3000, Noise {});
    recordLoop (*donor, 2, 5000, Sine {});
    const auto bank = donor->snapshot();

    auto knobs = busyKnobs();
    knobs[0].feedback = 0.5f;
    Noise input;
    int allocations = 0, releases = 0, finishedBlocks = 0;
    bool restored = false, undoWaited = false;
    int fullPoolLayers = 0, fullLaneChunks = 0;

    const auto buffers = std::make_unique<BlockBuffers>();
    FillerThread filler { e };

    const auto block = [&] (auto&& commands)
    {
        runBlock (e, *buffers, input, knobs, commands, &filler);
        ++finishedBlocks;
    };

    const auto blocks = [&] (int count)
    { for (int i = 0; i < count; ++i) block ([] {}); };

    {
        const AllocationTrap::Scope trap;

        block ([&]
               { actOn (e, 0, Action::record, true); });  // first phrase, at once
        blocks (8);
        block ([&]
               { actOn (e, 0, Action::record, true); });  // closes: the sync period
        block ([&]
               { actOn (e, 1, Action::record, true); });  // armed start
        blocks (12);
        block ([&]
               { actOn (e, 1, Action::record, true); });  // armed close
        blocks (12);
        block ([&]
               { actOn (e, 0, Action::record, false); });  // overdub
        blocks (4);
        block ([&]
               { actOn (e, 0, Action::record, false); e.action (Action::next, false); });
        block ([&]
               { actOn (e, 1, Action::play, true); actOn (e, 1, Action::play, true); });  // arm, cancel
        block ([&]
               { actOn (e, 1, Action::clone, false); });  // clone lane 1 into lane 2
        block ([&]
               { e.clear (1); actOn (e, 2, Action::record); });  // both refused
        blocks (6);
        block ([&]
               { e.beginClone (0); });  // into lane 3
        blocks (6);
        block ([&]
               { e.setScene (true); actOn (e, 2, Action::play, false); });  // take
        blocks (4);
        block ([&]
               { e.execute (0, LaneOp::playMute); e.execute (3, LaneOp::take); });
        block ([&]
               { e.setScene (false); e.muteAll(); });
        block ([&]
               { actOn (e, 4, Action::record, false); });  // a first pass that fills its lane
        blocks (e.getCapacity() / 256 + 2);
        fullLaneChunks = e.viewLane (4).left().chunks();  // across chunk edges, with refills between
        block ([&]
               { actOn (e, 5, Action::record, false); });
        blocks (1);
        block ([&]
               { e.muteAll(); e.clear (4); e.clear (9); e.clear (-1); });

        // Undo and redo: a pass ended by its undo and completed over blocks, clears and
        // first recordings taken back and put back, and more passes than the pool holds.
        block ([&]
               { e.execute (0, LaneOp::toggleOverdub); });
        blocks (2);
        block ([&]
               { undoWaited = e.undo (0).pending; });
        blocks (e.getCapacity() / blockCopy + 2);
        block ([&]
               { e.redo (0); e.undo (0); e.redo (0); e.redo (0); });
        block ([&]
               { e.clear (1); e.undo (1); e.redo (1); e.undo (1); });
        block ([&]
               { e.undo (5); e.redo (5); e.undo (4); e.undo (4); e.redo (9); e.undo (-1); });

        for (int pass = 0; pass < LoopEngine::defaultLayerBuffers + 3; ++pass)
        {
            block ([&]
                   { e.execute (1, LaneOp::toggleOverdub); });
            block ([&]
                   { e.execute (1, LaneOp::toggleOverdub); });
        }

        fullPoolLayers = e.getStatus (1).undoLayers.load();
        block ([&]
               { e.undo (1); e.undo (1); });
        blocks (2);

        // A restore as the processor runs it: reset, then one chunk per block.
        e.reset();

        int lane = 0, position = 0;

        for (int i = 0; i < 10 && ! restored; ++i)
            block ([&]
                   { restored = e.importChunk (bank, lane, position, blockCopy); });

        blocks (4);

        allocations = trap.allocations();
        releases = trap.frees();
    }

    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (releases, 0);

    // The session went where it was meant to.
    EXPECT_TRUE (restored);
    EXPECT_GT (finishedBlocks, e.getCapacity() / 256);
    EXPECT_EQ (e.viewLane (0).length(), 3000);
    EXPECT_EQ (e.viewLane (2).length(), 5000);
    EXPECT_EQ (e.viewLane (4).length(), 0);
    EXPECT_EQ (fullLaneChunks, (e.getCapacity() + ChunkedChannel::chunkSize - 1) / ChunkedChannel::chunkSize);
    EXPECT_GT (fullLaneChunks, 2);
    EXPECT_TRUE (undoWaited);
    EXPECT_GE (fullPoolLayers, LayerStore::guaranteedLayers);
}

TEST (EngineAllocation, WriteHeadsTrailingByALatencyOffsetNeitherAllocateNorFree)
{
    // An offset longer than the shortest loop, passes started and undone in tails.
    auto engine = preparedEngine (8000.0);
    auto& e = *engine;
    const auto knobs = busyKnobs();
    Noise input;
    const auto buffers = std::make_unique<BlockBuffers>();
    int tails = 0;

    const auto block = [&] (auto&& commands)
    {
        runBlock (e, *buffers, input, knobs, commands);

        for (int lane = 0; lane < numLanes; ++lane)
            tails += e.viewLane (lane).isClosing() ? 1 : 0;
    };

    const auto blocks = [&] (int count)
    { for (int i = 0; i < count; ++i) block ([] {}); };

    {
        const AllocationTrap::Scope trap;

        block ([&]
               { e.setLatency (300); actOn (e, 0, Action::record, false); });
        blocks (8);
        block ([&]
               { actOn (e, 0, Action::record, false); });  // closed: its tail runs
        block ([&]
               { actOn (e, 0, Action::record, false); });  // an overdub takes the tail over
        blocks (3);
        block ([&]
               { actOn (e, 0, Action::record, false); });  // off: the overdub's tail
        block ([&]
               { actOn (e, 0, Action::clone, false); e.undo (0); });  // refused, then undone in the tail
        blocks (4);
        block ([&]
               { e.redo (0); actOn (e, 0, Action::record, false); });
        block ([&]
               { actOn (e, 0, Action::play, false); });  // muted: the tail goes on
        blocks (2);
        block ([&]
               { e.setLatency (900); e.action (Action::next, false); actOn (e, 1, Action::record, false); });
        block ([&]
               { actOn (e, 1, Action::record, false); });  // shorter than the offset
        blocks (6);
        block ([&]
               { actOn (e, 2, Action::record, false); });  // a first pass that fills its lane
        blocks (e.getCapacity() / 256 + 2);
        block ([&]
               { e.muteAll(); e.clear (1); e.undo (1); });

        EXPECT_EQ (trap.allocations(), 0);
        EXPECT_EQ (trap.frees(), 0);
    }

    EXPECT_GT (tails, 5);
    EXPECT_EQ (e.viewLane (2).length(), e.getCapacity());
}

TEST (EngineAllocation, PublishingEveryKindOfEventNeitherAllocatesNorFrees)
{
    auto engine = preparedEngine (8000.0);
    auto& e = *engine;
    std::array<bool, 16> seen {};
    int allocations = 0, releases = 0;

    // Made before the trap: silence, rendered in blocks of 100.
    const auto buffers = std::make_unique<BlockBuffers>();
    const auto knobs = defaultKnobs();
    const auto silence = [&] (LoopEngine& engine, int count)
    {
        for (; count > 0; count -= 100)
            buffers->render (engine, std::min (count, 100), knobs);
    };

    {
        const AllocationTrap::Scope trap;

        const auto note = [&]
        { seen[(size_t) e.getLatestEvent().event] = true; };
        const auto act = [&] (int lane, Action a, bool quantise = false)
        { actOn (e, lane, a, quantise); note(); };

        act (0, Action::play);  // a notice
        act (0, Action::record);
        silence (e, 1000);
        act (0, Action::record);  // closed
        act (0, Action::record);
        act (0, Action::record);  // overdub on and off
        act (0, Action::play);
        act (0, Action::play);  // muted, unmuted
        silence (e, 50);        // past the punch-out ramp, which a clone waits for
        act (1, Action::record, true);
        act (1, Action::record, true);  // armed, cancelled
        act (0, Action::clone);
        completeClone (e, blockCopy, false);
        note();  // the clone finished
        e.setScene (true);
        act (0, Action::play);  // taken
        e.setScene (false);
        e.report (EngineEvent::morphed, 0, 1);
        note();
        e.muteAll();
        note();
        e.undo (0);
        e.beginBlock (e.getCapacity());  // the pass that never went round
        note();                          // the overdub undone
        e.redo (0);
        note();  // and redone

        allocations = trap.allocations();
        releases = trap.frees();
    }

    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (releases, 0);

    for (size_t kind = 1; kind < seen.size(); ++kind)
        EXPECT_TRUE (seen[kind]) << "event " << kind;
}

TEST (EngineAllocation, AFullPoolTakingFromABusyLaneOrTellingOfAFullHistoryNeitherAllocatesNorFrees)
{
    // The default pool, which lane 1 fills, and a pool of two buffers, below one lane's three.
    const std::array<std::unique_ptr<LoopEngine>, 2> engines { preparedEngine (8000.0, 1.0), std::make_unique<LoopEngine>() };
    engines[1]->prepare (8000.0, 1.0, 2);
    const auto knobs = busyKnobs();
    Noise input;
    const auto buffers = std::make_unique<BlockBuffers>();
    std::array<int, 2> given {};
    const std::array<std::unique_ptr<FillerThread>, 2> fillers { std::make_unique<FillerThread> (*engines[0]),
                                                                 std::make_unique<FillerThread> (*engines[1]) };

    {
        const AllocationTrap::Scope trap;

        for (size_t k = 0; k < engines.size(); ++k)
        {
            auto& e = *engines[k];
            const auto block = [&] (auto&& commands)
            { runBlock (e, *buffers, input, knobs, commands, fillers[k].get()); };
            const auto press = [&] (int lane)
            { block ([&]
                     { actOn (e, lane, Action::record, false); }); };

            press (0);
            press (0);
            press (0);  // a loop of two blocks

            for (int pass = 0; pass < LoopEngine::defaultLayerBuffers + 1; ++pass)
            {
                press (0);
                press (0);
            }

            // Lane 2's first recording and its first pass arrive while lane 1 overdubs,
            // lane 3's while lane 1's partial pass is being undone.
            block ([&]
                   { actOn (e, 0, Action::record, false); actOn (e, 1, Action::record, false); });
            press (1);
            press (1);
            block ([&]
                   { actOn (e, 1, Action::record, false); actOn (e, 0, Action::record, false); });
            block ([&]
                   { actOn (e, 0, Action::record, false); actOn (e, 2, Action::record, false); });
            block ([&]
                   { e.undo (0); actOn (e, 2, Action::record, false); });
            given[k] = e.getLayers().undoable (1) + e.getLayers().undoable (2);

            for (int i = 0; i < 4; ++i)
                block ([] {});
        }

        EXPECT_EQ (trap.allocations(), 0);
        EXPECT_EQ (trap.frees(), 0);
    }

    EXPECT_EQ (given, (std::array<int, 2> { 3, 0 }));
    EXPECT_EQ (engines[1]->getNotice(), Notice::historyFull);
}

//==============================================================================
namespace
{
    using SmallChannel = BasicChunkedChannel<4>;
    constexpr int small = SmallChannel::chunkSize;
}

//==============================================================================
// Every call the audio thread makes, under the trap: writes that take chunks across edges,
// the last chunk of the reserve, a write refused on an empty reserve, reads, spans,
// exchanges and chunks given back. The filler's refill runs outside it, between them.
TEST (ChunkAllocation, AudioThreadCallsNeverAllocateOrFree)
{
    ChunkPool pool (small, 8);
    SmallChannel lane (pool, 4 * small), layer (pool, 4 * small);
    pool.refill (3, 3);
    auto sum = 0.0f;

    {
        const AllocationTrap::Scope trap;

        for (int i = 0; i < 2 * small + 1; ++i)  // three chunks: the reserve's last one too
            EXPECT_TRUE (lane.write (i, (float) i));

        EXPECT_EQ (pool.available(), 0);
        EXPECT_EQ (pool.take(), nullptr);
        EXPECT_FALSE (layer.write (0, 1.0f));  // refused: the reserve is empty

        sum += lane.read (small) + lane.readPair (small - 1, 2 * small + 1).second + lane.readPair (2 * small, 2 * small + 1).second;
        sum += lane.span (small + 1, 4 * small).data[0] + lane.load (3);
        lane.exchange (1, layer);
        lane.exchange (1, layer);
        lane.release (2);

        EXPECT_EQ (trap.allocations(), 0);
        EXPECT_EQ (trap.frees(), 0);
    }

    pool.refill (2, 2);  // takes back lane's chunk 2, tops up

    {
        const AllocationTrap::Scope trap;
        EXPECT_TRUE (layer.write (small + 3, 1.0f));
        EXPECT_TRUE (lane.write (3 * small, 2.0f));
        layer.releaseAll();
        lane.releaseAll();
        EXPECT_EQ (trap.allocations(), 0);
        EXPECT_EQ (trap.frees(), 0);
    }

    EXPECT_EQ (sum, (float) small + (float) small + 0.0f + (float) (small + 1) + 3.0f);
}
