/*
 * Checks how a pool of fixed-size float chunks and the sparse channels built on it pass chunks
 * around. A refill puts chunks in the reserve, take() or a channel's write moves them out, and
 * give() or a channel's release hands them back for a later refill to zero, hold or free. The
 * tests therefore stock the pool first, act on it, and compare its counts with the chunks that
 * should be outstanding. Most use 16-float chunks, so the expected numbers can be worked out by
 * hand.
 */
#include "engine/ChunkedChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace
{
    // Small chunks, so that edges are a few samples apart: 16 floats.
    using SmallChannel = BasicChunkedChannel<4>;
    constexpr int small = SmallChannel::chunkSize;

    // True for a size of 0 as well, and for -0.0f, which compares equal to 0.0f.
    bool allZero (const float* chunk, int size)
    {
        return std::all_of (chunk, chunk + size, [] (float x)
                            { return x == 0.0f; });
    }
}

//==============================================================================
TEST (ChunkPool, RefillsToItsTargetAndHandsOutZeroedChunksUntilEmpty)
{
    // The 8 is a limit, not a starting stock: take() gives null until the first refill.
    ChunkPool pool (small, 8);
    EXPECT_EQ (pool.available(), 0);
    EXPECT_EQ (pool.take(), nullptr);

    const auto first = pool.refill (3, 3);
    EXPECT_EQ (first.allocated, 3);
    EXPECT_TRUE (first.reachedTarget);
    EXPECT_EQ (pool.available(), 3);

    std::vector<float*> taken;

    while (auto* chunk = pool.take())
    {
        EXPECT_TRUE (allZero (chunk, small));
        taken.push_back (chunk);
    }

    EXPECT_EQ (taken.size(), 3u);
    EXPECT_EQ (pool.take(), nullptr);

    // Dirty chunks come back zeroed; those beyond the high-water mark are freed.
    for (auto* chunk : taken)
    {
        std::fill_n (chunk, small, 1.0f);
        pool.give (chunk);
    }

    // Three chunks are waiting and the mark is 2, so two are zeroed and kept and 3 - 2 = 1 is
    // freed. Two already exceed the target of 1, so nothing is allocated.
    const auto second = pool.refill (1, 2);
    EXPECT_EQ (second.allocated, 0);
    EXPECT_EQ (second.recycled, 2);
    EXPECT_EQ (second.freed, 1);
    EXPECT_EQ (pool.ownedChunks(), 2);

    // The old pointers must go: one of these chunks has just been freed and the others belong to
    // the pool again.
    taken.clear();

    while (auto* chunk = pool.take())
    {
        EXPECT_TRUE (allZero (chunk, small));
        taken.push_back (chunk);
    }

    for (auto* chunk : taken)
        pool.give (chunk);  // a taken chunk is the taker's until given back
}

TEST (ChunkPool, ReserveChunksAreResidentBeforeTheAudioThreadWrites)
{
    // Lane-sized chunks come from fresh mappings: every page must already be in memory.
    ChunkPool pool (ChunkedChannel::chunkSize, 2);
    // The test never writes to these chunks, because a first write would itself bring a page into
    // memory and hide one that refill had left out.
    pool.refill (2, 2);
    const auto page = (size_t) sysconf (_SC_PAGESIZE);

    for (int n = 0; n < 2; ++n)
    {
        auto* const chunk = pool.take();
        ASSERT_NE (chunk, nullptr);
        // mincore needs a page-aligned start, so the start is rounded up and the end down, leaving
        // only pages wholly inside the chunk. With 4096-byte pages, a chunk at address 4112 is
        // checked from 8192 on, which covers 63 pages of its 262144 bytes.
        const auto first = ((std::uintptr_t) chunk + page - 1) / page * page;
        const auto last = ((std::uintptr_t) (chunk + ChunkedChannel::chunkSize)) / page * page;
        std::vector<unsigned char> resident ((last - first) / page);
        ASSERT_EQ (mincore (reinterpret_cast<void*> (first), last - first, resident.data()), 0);
        // Only the lowest bit of each page's byte tells whether it is resident; the others are
        // masked off because their meaning is not defined.
        EXPECT_TRUE (std::all_of (resident.begin(), resident.end(), [] (unsigned char r)
                                  { return (r & 1) != 0; }));
        pool.give (chunk);
    }
}

TEST (ChunkPool, StopsShortOfTheTargetAtItsLimit)
{
    ChunkPool pool (small, 4);
    // Asking for 10 under a limit of 4 is not an error: the refill allocates the 4 it may and
    // reports the shortfall through reachedTarget.
    const auto result = pool.refill (10, 10);
    EXPECT_EQ (result.allocated, 4);
    EXPECT_FALSE (result.reachedTarget);
    EXPECT_EQ (pool.ownedChunks(), 4);

    // Every chunk given back fits the returned ring, and comes back.
    std::vector<float*> taken;

    while (auto* chunk = pool.take())
        taken.push_back (chunk);

    for (auto* chunk : taken)
        pool.give (chunk);

    EXPECT_EQ (pool.refill (4, 4).recycled, 4);
}

TEST (ChunkPool, KeepsGivenBackChunksWhileAReaderMaySeeThem)
{
    ChunkPool pool (small, 4);
    pool.refill (1, 1);
    SmallChannel channel (pool, small);
    ASSERT_TRUE (channel.write (3, 0.5f));

    {
        // The scope opens before the release, so the reader could still be looking at the chunk
        // when the channel lets go of it.
        const ChunkPool::ReadScope reading (pool);
        EXPECT_EQ (channel.load (3), 0.5f);
        channel.release (0);

        // A target and mark of 0 would free any returned chunk; the open scope alone keeps this
        // one, which still counts as owned.
        const auto held = pool.refill (0, 0);
        EXPECT_EQ (held.held, 1);
        EXPECT_EQ (held.freed, 0);
        EXPECT_EQ (pool.ownedChunks(), 1);
    }

    // The same call as inside the scope now frees the chunk, so a held chunk waits for a later
    // refill and is not lost.
    EXPECT_EQ (pool.refill (0, 0).freed, 1);
    EXPECT_EQ (pool.ownedChunks(), 0);
}

//==============================================================================
TEST (ChunkedChannel, ReadsSilenceUntilWrittenAndTakesAChunkPerChunkWritten)
{
    ChunkPool pool (small, 8);
    pool.refill (8, 8);
    // 3 * 16 + 5 = 53 samples need four chunks, the last with 5 samples in use.
    SmallChannel channel (pool, 3 * small + 5);  // a last chunk partly used
    ASSERT_EQ (channel.getNumChunks(), 4);

    for (int i = 0; i < 3 * small + 5; ++i)
        EXPECT_EQ (channel.read (i), 0.0f);

    // Reading unwritten samples has taken nothing from the reserve.
    EXPECT_EQ (pool.available(), 8);
    // Indices 15, 16 and 52 fall in chunks 0, 1 and 3, so three writes take three chunks and 8 - 3
    // = 5 remain.
    EXPECT_TRUE (channel.write (small - 1, 1.0f));
    EXPECT_TRUE (channel.write (small, 2.0f));
    EXPECT_TRUE (channel.write (3 * small + 4, 3.0f));
    EXPECT_EQ (pool.available(), 5);
    EXPECT_TRUE (channel.holds (0) && channel.holds (1) && channel.holds (3));
    EXPECT_FALSE (channel.holds (2));

    EXPECT_EQ (channel.read (small - 1), 1.0f);
    EXPECT_EQ (channel.read (small), 2.0f);
    EXPECT_EQ (channel.load (3 * small + 4), 3.0f);
    EXPECT_EQ (channel.read (2 * small + 3), 0.0f);

    channel.releaseAll();
    EXPECT_EQ (channel.read (small), 0.0f);
    EXPECT_EQ (pool.refill (8, 8).recycled, 3);
}

TEST (ChunkedChannel, ReadsPairsAcrossChunkEdgesAndTheSeam)
{
    ChunkPool pool (small, 8);
    pool.refill (8, 8);
    // 39 samples in a channel of 64. The pair at index 38 must wrap to sample 0, which holds 1;
    // going on to index 39 would read an unwritten 0 instead.
    constexpr int length = 2 * small + 7;
    SmallChannel channel (pool, 4 * small);  // the loop shorter than the capacity

    for (int i = 0; i < length; ++i)
        ASSERT_TRUE (channel.write (i, (float) (i + 1)));

    struct Case
    {
        int index;
        float first, second;
    };

    // Inside a chunk, across each edge, and the seam's wrap to the start.
    for (const auto& c : { Case { 3, 4.0f, 5.0f }, Case { small - 1, 16.0f, 17.0f }, Case { 2 * small - 1, 32.0f, 33.0f },
                           Case { length - 2, (float) (length - 1), (float) length }, Case { length - 1, (float) length, 1.0f } })
    {
        const auto [a, b] = channel.readPair (c.index, length);
        EXPECT_EQ (a, c.first) << c.index;
        EXPECT_EQ (b, c.second) << c.index;
    }
}

TEST (ChunkedChannel, SpansEndAtChunkEdgesAndAtTheLimit)
{
    ChunkPool pool (small, 8);
    pool.refill (8, 8);
    SmallChannel channel (pool, 4 * small);

    for (int i = 0; i < 4 * small; ++i)
        ASSERT_TRUE (channel.write (i, (float) i));

    struct Case
    {
        int index, limit, length;
    };

    // A span stops at the nearer of the chunk's end and the limit. From 18 with a limit of 25 that
    // is 7 samples, although the chunk runs on to 32; from 15 it is 1, although the limit is 64.
    for (const auto& c : { Case { 0, 4 * small, small }, Case { 5, 4 * small, small - 5 }, Case { small - 1, 4 * small, 1 },
                           Case { small, 4 * small, small }, Case { small + 2, small + 9, 7 }, Case { 3 * small + 1, 3 * small + 2, 1 } })
    {
        const auto span = channel.span (c.index, c.limit);
        EXPECT_EQ (span.length, c.length) << c.index;
        EXPECT_EQ (span.data[0], (float) c.index);
        EXPECT_EQ (span.data[span.length - 1], (float) (c.index + span.length - 1));
    }

    // An unwritten chunk's span is silence, as long as a written one's.
    SmallChannel empty (pool, 2 * small);
    // Index 19 lies in chunk 1, which ends at 32, so 13 zeros can be read although the channel has
    // taken no chunk.
    const auto silent = empty.span (small + 3, 2 * small);
    EXPECT_EQ (silent.length, small - 3);
    EXPECT_TRUE (allZero (silent.data, silent.length));
}

TEST (ChunkedChannel, ExchangesSingleChunksWithAnotherTable)
{
    ChunkPool pool (small, 8);
    pool.refill (8, 8);
    SmallChannel lane (pool, 3 * small), layer (pool, 3 * small);

    for (int i = 0; i < 3 * small; ++i)
        ASSERT_TRUE (lane.write (i, 1.0f));

    // One sample is enough to take the whole chunk; its other 15 stay zero, which is how the reads
    // below tell the two tables' chunks apart.
    ASSERT_TRUE (layer.write (small + 2, 9.0f));
    const auto before = pool.available();

    // The lane takes the layer's chunk 1; the layer gets the lane's and keeps silence elsewhere.
    lane.exchange (1, layer);
    EXPECT_EQ (lane.read (small + 2), 9.0f);
    EXPECT_EQ (lane.read (small + 3), 0.0f);
    EXPECT_EQ (lane.read (small - 1), 1.0f);
    EXPECT_EQ (layer.read (small + 3), 1.0f);
    EXPECT_FALSE (layer.holds (0));

    lane.exchange (0, layer);  // a held chunk for silence: the lane now reads zeros there
    EXPECT_FALSE (lane.holds (0));
    EXPECT_EQ (layer.read (0), 1.0f);
    EXPECT_EQ (pool.available(), before);  // no chunk taken or given
}

TEST (ChunkedChannel, FailsAWriteCleanlyWhenTheReserveIsEmpty)
{
    ChunkPool pool (small, 2);
    pool.refill (1, 1);
    SmallChannel channel (pool, 2 * small);

    EXPECT_TRUE (channel.write (0, 1.0f));
    EXPECT_TRUE (channel.write (small - 1, 2.0f));  // the same chunk: takes nothing
    EXPECT_FALSE (channel.write (small, 3.0f));
    EXPECT_FALSE (channel.holds (1));
    EXPECT_EQ (channel.read (small), 0.0f);
    EXPECT_EQ (channel.read (small - 1), 2.0f);  // what was written stays

    // The target counts chunks in reserve, not chunks owned: the first is still in the channel, so
    // this allocates a second, up to the limit of 2.
    pool.refill (1, 1);
    EXPECT_TRUE (channel.write (small, 3.0f));
    EXPECT_EQ (channel.read (small), 3.0f);
}

TEST (ChunkedChannel, LaneSizedTableAtTheChosenChunkSize)
{
    // 30 s at 192 kHz: 88 chunks of 65536.
    ChunkPool pool (ChunkedChannel::chunkSize, 4);
    // Two chunks are enough for a table of 88, since the writes below touch only chunks 0 and 87.
    pool.refill (2, 2);
    ChunkedChannel channel (pool, 30 * 192000);
    EXPECT_EQ (channel.getNumChunks(), 88);

    const auto last = 30 * 192000 - 1;
    ASSERT_TRUE (channel.write (ChunkedChannel::chunkSize - 1, 0.25f));
    ASSERT_TRUE (channel.write (last, 0.5f));
    EXPECT_EQ (channel.readPair (ChunkedChannel::chunkSize - 1, last + 1).first, 0.25f);
    // Chunk 0 is held by now, because its last sample was written, so this zero comes from the
    // chunk having been zeroed.
    EXPECT_EQ (channel.readPair (last, last + 1).second, 0.0f);  // the seam: sample 0, never written
    EXPECT_EQ (channel.span (last, last + 1).length, 1);
}
