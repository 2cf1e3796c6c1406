#pragma once

#include "ChunkPool.h"
#include "SampleAccess.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <memory>
#include <utility>

//==============================================================================
/** One channel of a lane's audio (or of an undo layer) as a fixed table of chunks from a
    ChunkPool, 2^chunkShift floats each, covering `capacity` samples. Where the table holds
    no chunk it points at the pool's silence, so every read is a plain load and a position
    never written reads 0.

    The audio thread owns the table: it reads, writes (taking a chunk from the pool the
    first time a chunk is written), releases and exchanges. Other threads read only with
    load() inside a ChunkPool::ReadScope. The guarantees that snapshot() needs:
    - sample stores are relaxed atomics and load() reads them so, as SampleAccess.h does;
    - a chunk enters a table with a release store, and load() reads entries with an
      acquire, so a reader sees the chunk's zeros or what was written into it since;
    - an exchange swaps whole entries, so a reader sees each chunk before or after it.
    The table is allocated by the constructor (off the audio thread); nothing else allocates.
    Tables are made and dropped off the audio thread: the destructor hands every chunk back
    through the pool's filler side, so the pool must outlive its tables.
*/
template <int chunkShift>
class BasicChunkedChannel
{
public:
    static constexpr int chunkSize = 1 << chunkShift;
    static constexpr int chunkMask = chunkSize - 1;

    /** Off the audio thread: a table of silent chunks covering `capacity` samples. */
    BasicChunkedChannel (ChunkPool& chunkPool, int capacity)
        : pool (chunkPool),
          numChunks ((capacity + chunkMask) >> chunkShift),
          table (std::make_unique<std::atomic<float*>[]> ((size_t) numChunks))
    {
        assert (pool.getChunkSize() == chunkSize);

        for (int c = 0; c < numChunks; ++c)
            table[(size_t) c].store (pool.silentEntry(), std::memory_order_relaxed);
    }

    ~BasicChunkedChannel()
    {
        for (int c = 0; c < numChunks; ++c)
            pool.reclaim (entry (c));
    }

    int getNumChunks() const noexcept { return numChunks; }
    static constexpr int chunkOf (int index) noexcept { return index >> chunkShift; }

    //==============================================================================
    /** Audio thread: the sample at `index`. */
    float read (int index) const noexcept
    {
        return entry (index >> chunkShift)[index & chunkMask];
    }

    /** Audio thread: the samples at `index` and after it, where the one after the last of a
        loop of `length` is its first (the interpolating read's pair, across a chunk edge
        or the seam).
    */
    std::pair<float, float> readPair (int index, int length) const noexcept
    {
        const auto* const chunk = entry (index >> chunkShift);
        const auto offset = index & chunkMask;
        const auto next = index + 1 == length ? 0 : index + 1;

        if (offset != chunkMask && next != 0)
            return { chunk[offset], chunk[offset + 1] };

        return { chunk[offset], read (next) };
    }

    /** Audio thread: the samples at `i0` and `i1`, the interpolating read's neighbours; one
        table lookup when `i1` follows `i0` in the same chunk, as nearly always.
    */
    std::pair<float, float> readNeighbours (int i0, int i1) const noexcept
    {
        const auto* const chunk = entry (i0 >> chunkShift);
        const auto offset = i0 & chunkMask;

        if (i1 == i0 + 1 && offset != chunkMask)
            return { chunk[offset], chunk[offset + 1] };

        return { chunk[offset], read (i1) };
    }

    /** The run of samples from `index` to the end of its chunk (or of `limit`), as a plain
        pointer for the unit-step fast path and copies.
    */
    struct Span
    {
        const float* data;
        int length;
    };

    Span span (int index, int limit) const noexcept
    {
        const auto offset = index & chunkMask;
        return { entry (index >> chunkShift) + offset, std::min (chunkSize - offset, limit - index) };
    }

    //==============================================================================
    /** Audio thread: makes sure the chunk holding `index` is this table's own, taking it
        from the pool if not; false when the pool's reserve is empty.
    */
    bool prepareWrite (int index) noexcept
    {
        const auto c = index >> chunkShift;

        if (entry (c) != pool.silentEntry())
            return true;

        auto* const chunk = pool.take();

        if (chunk == nullptr)
            return false;

        table[(size_t) c].store (chunk, std::memory_order_release);
        return true;
    }

    /** Audio thread: stores a sample in a chunk prepareWrite() made this table's own. */
    void store (int index, float value) noexcept
    {
        auto* const chunk = entry (index >> chunkShift);
        assert (chunk != pool.silentEntry());
        std::atomic_ref<float> (chunk[index & chunkMask]).store (value, std::memory_order_relaxed);
    }

    /** Audio thread: the run from `index` to the end of its chunk (or of `limit`) of a
        chunk prepareWrite() made this table's own, for copies. Stores through it go
        through SampleAccess::store, for the readers on other threads.
    */
    struct WritableSpan
    {
        float* data;
        int length;
    };

    WritableSpan writableSpan (int index, int limit) noexcept
    {
        auto* const chunk = entry (index >> chunkShift);
        assert (chunk != pool.silentEntry());
        const auto offset = index & chunkMask;
        return { chunk + offset, std::min (chunkSize - offset, limit - index) };
    }

    /** Audio thread: prepareWrite() and store(); false, and nothing written, when the
        reserve is empty.
    */
    bool write (int index, float value) noexcept
    {
        if (! prepareWrite (index))
            return false;

        store (index, value);
        return true;
    }

    //==============================================================================
    /** Audio thread: whether chunk `c` is this table's own rather than silence. */
    bool holds (int c) const noexcept { return entry (c) != pool.silentEntry(); }

    /** Audio thread: exchanges chunk `c` with the same chunk of `other` (of the same pool):
        what undo and redo do, one pointer per changed chunk.
    */
    void exchange (int c, BasicChunkedChannel& other) noexcept
    {
        assert (&other.pool == &pool);
        auto* const mine = entry (c);
        table[(size_t) c].store (other.entry (c), std::memory_order_release);
        other.table[(size_t) c].store (mine, std::memory_order_release);
    }

    /** Audio thread: gives chunk `c` back to the pool; it reads as silence from now on. */
    void release (int c) noexcept
    {
        auto* const chunk = entry (c);

        if (chunk == pool.silentEntry())
            return;

        table[(size_t) c].store (pool.silentEntry(), std::memory_order_release);
        pool.give (chunk);
    }

    void releaseAll() noexcept
    {
        for (int c = 0; c < numChunks; ++c)
            release (c);
    }

    /** Off the audio thread, on a table it does not see yet: gives chunk `c` a chunk of its
        own from the pool's filler side, for lane audio built on the message side. False
        when the pool has none to give.
    */
    bool adopt (int c) noexcept
    {
        if (holds (c))
            return true;

        auto* const chunk = pool.allocateChunk();

        if (chunk == nullptr)
            return false;

        table[(size_t) c].store (chunk, std::memory_order_release);
        return true;
    }

    /** Chunks this table holds, rather than silence. */
    int countHeld() const noexcept
    {
        int held = 0;

        for (int c = 0; c < numChunks; ++c)
            held += holds (c) ? 1 : 0;

        return held;
    }

    //==============================================================================
    /** Any thread, inside a ChunkPool::ReadScope: the sample at `index`. */
    float load (int index) const noexcept
    {
        const auto* const chunk = table[(size_t) (index >> chunkShift)].load (std::memory_order_acquire);
        return std::atomic_ref<const float> (chunk[index & chunkMask]).load (std::memory_order_relaxed);
    }

    BasicChunkedChannel (const BasicChunkedChannel&) = delete;
    BasicChunkedChannel& operator= (const BasicChunkedChannel&) = delete;

private:
    // The audio thread is the only writer of its entries, so its own loads are relaxed.
    float* entry (int c) const noexcept { return table[(size_t) c].load (std::memory_order_relaxed); }

    ChunkPool& pool;
    const int numChunks;
    std::unique_ptr<std::atomic<float*>[]> table;
};

/** The chunk size lanes and layers use: 65536 floats, 256 KB (see docs/ARCHITECTURE.md). */
using ChunkedChannel = BasicChunkedChannel<16>;
