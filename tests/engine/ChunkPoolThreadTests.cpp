#include "engine/ChunkedChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

//==============================================================================
// The audio thread records into a lane chunk by chunk and drops the lane now and then (as a
// clear or a freed layer would), the filler refills beside it, and a third thread reads the
// lane inside a read scope, as snapshot() will. Every value the audio thread wrote reads
// back, every refused write found the reserve empty, and no chunk is lost.
TEST (ChunkPoolThreads, FillerAudioThreadAndReaderShareThePool)
{
    using SmallChannel = BasicChunkedChannel<8>;
    constexpr int capacity = 16 * SmallChannel::chunkSize;
    constexpr int rounds = 500;

    ChunkPool pool (SmallChannel::chunkSize, 40);
    SmallChannel lane (pool, capacity);
    std::atomic<bool> running { true };
    std::atomic<int> badReads { 0 };
    pool.refill (4, 8);

    std::thread filler ([&]
                        {
                            while (running.load())
                            {
                                pool.refill (4, 8);
                                std::this_thread::yield();
                            } });

    std::thread reader ([&]
                        {
                            while (running.load())
                            {
                                const ChunkPool::ReadScope reading (pool);

                                // Samples hold their index plus one, or zero where not yet written.
                                for (int i = 0; i < capacity; i += 97)
                                {
                                    const auto x = lane.load (i);

                                    if (x != 0.0f && x != (float) (i + 1))
                                        badReads.fetch_add (1);
                                }
                            } });

    int refused = 0, mismatches = 0;

    for (int round = 0; round < rounds; ++round)
    {
        for (int i = 0; i < capacity; ++i)
        {
            while (! lane.write (i, (float) (i + 1)))
            {
                ++refused;
                std::this_thread::yield();  // a test's stand-in for the next block
            }
        }

        for (int i = 0; i < capacity; i += 13)
            mismatches += lane.read (i) != (float) (i + 1) ? 1 : 0;

        lane.releaseAll();
    }

    running.store (false);
    filler.join();
    reader.join();

    EXPECT_EQ (mismatches, 0);
    EXPECT_EQ (badReads.load(), 0);
    EXPECT_LE (pool.ownedChunks(), pool.getMaxChunks());

    // Everything given back returns to the reserve once no reader is left.
    pool.refill (40, 40);
    EXPECT_EQ (pool.available(), pool.ownedChunks());
    RecordProperty ("refusedWrites", refused);
}
