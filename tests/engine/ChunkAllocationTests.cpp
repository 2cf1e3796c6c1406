#include "engine/ChunkedChannel.h"

#include <gtest/gtest.h>

#include "AllocationTrap.h"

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
