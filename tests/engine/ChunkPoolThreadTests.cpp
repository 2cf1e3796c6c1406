#include "engine/ChunkedChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
    using SmallChannel = BasicChunkedChannel<8>;
    constexpr int capacity = 16 * SmallChannel::chunkSize;

    /** The pool's filler, refilling in a loop, and a reader of the lane inside a read scope,
        as snapshot() will be, on threads of their own until stopped.
    */
    class PoolNeighbours
    {
    public:
        PoolNeighbours (ChunkPool& chunkPool, const SmallChannel& laneToRead)
            : pool (chunkPool),
              lane (laneToRead),
              filler ([this]
                      { fill(); }),
              reader ([this]
                      { read(); })
        {
        }

        ~PoolNeighbours() { stop(); }

        void stop()
        {
            running.store (false);

            if (filler.joinable())
                filler.join();

            if (reader.joinable())
                reader.join();
        }

        int badReads() const noexcept { return wrong.load(); }

    private:
        void fill()
        {
            while (running.load())
            {
                pool.refill (4, 8);
                std::this_thread::yield();
            }
        }

        // Samples hold their index plus one, or zero where not written yet.
        void read()
        {
            while (running.load())
            {
                const ChunkPool::ReadScope reading (pool);

                for (int i = 0; i < capacity; i += 97)
                {
                    const auto x = lane.load (i);

                    if (x != 0.0f && x != (float) (i + 1))
                        wrong.fetch_add (1);
                }
            }
        }

        ChunkPool& pool;
        const SmallChannel& lane;
        std::atomic<bool> running { true };
        std::atomic<int> wrong { 0 };
        std::thread filler, reader;
    };
}

//==============================================================================
// The audio thread records into a lane chunk by chunk, waiting out an empty reserve as the
// engine will refuse and retry, and drops the lane after each round (as a clear or a freed
// layer would) while the filler and a reader run beside it. Every value written reads
// back, the reader never sees a chunk reused under it, and no chunk is lost.
TEST (ChunkPoolThreads, FillerAudioThreadAndReaderShareThePool)
{
    ChunkPool pool (SmallChannel::chunkSize, 40);
    SmallChannel lane (pool, capacity);
    pool.refill (4, 8);
    PoolNeighbours neighbours (pool, lane);
    int refused = 0, mismatches = 0;

    for (int round = 0; round < 500; ++round)
    {
        for (int i = 0; i < capacity; ++i)
        {
            for (; ! lane.write (i, (float) (i + 1)); ++refused)
                std::this_thread::yield();
        }

        for (int i = 0; i < capacity; i += 13)
            mismatches += lane.read (i) != (float) (i + 1) ? 1 : 0;

        lane.releaseAll();
    }

    neighbours.stop();
    EXPECT_EQ (mismatches, 0);
    EXPECT_EQ (neighbours.badReads(), 0);
    EXPECT_LE (pool.ownedChunks(), pool.getMaxChunks());

    // Everything given back returns to the reserve once no reader is left.
    pool.refill (pool.ownedChunks(), pool.getMaxChunks());
    EXPECT_EQ (pool.available(), pool.ownedChunks());
    RecordProperty ("refusedWrites", refused);
}
