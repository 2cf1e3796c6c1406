#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

//==============================================================================
/** A reserve of fixed-size chunks of floats, filled off the audio thread so that the audio
    thread can take memory for lane audio and undo layers without allocating.

    Two single-producer, single-consumer rings carry the chunks: `reserve` from the filler to
    the audio thread, `returned` back. Each ring has one writer and one reader, so a push and
    a pop are a load, a store and a release: no compare-and-swap, no ABA, wait-free on both
    sides. A shared stack would need both threads to pop it (the filler to free), which is
    where ABA comes in.

    - The audio thread (one thread at a time; the host orders prepare against process)
      calls take() and give(): noexcept, allocation-free, touching no fresh page.
    - The filler side (the processor's timer, and whoever builds lane audio off the audio
      thread) calls refill(), allocateChunk() and reclaim(): they allocate, zero and so
      touch chunks, and recycle or free what came back. They take a lock of their own,
      which the audio thread never touches.
    - Threads that read lane audio the audio thread may give back meanwhile (snapshot())
      hold a ReadScope: a chunk given back is zeroed, reused or freed only once every scope
      open when it was given back has closed.

    Every chunk the reserve hands out holds zeros. The pool never owns more than
    `maxChunks`, so give() never finds its ring full.
*/
class ChunkPool
{
public:
    /** Allocates the rings and the shared silent chunk; no chunk for the reserve yet. */
    ChunkPool (int floatsPerChunk, int maxChunks);

    /** Frees every chunk in the reserve and in the returned ring: the chunks still held by
        tables must have been given back, and no other thread may use the pool.
    */
    ~ChunkPool();

    int getChunkSize() const noexcept { return chunkSize; }
    int getMaxChunks() const noexcept { return maxChunks; }

    //==============================================================================
    /** Audio thread: a zeroed, touched chunk from the reserve, or nullptr when it is empty. */
    float* take() noexcept;

    /** Audio thread: hands a chunk this pool gave back to it, for the filler to reuse. */
    void give (float* chunk) noexcept;

    /** Chunks ready in the reserve; from the audio thread exact, elsewhere a moment's view. */
    int available() const noexcept { return reserve.size(); }

    /** Read-only zeros of a chunk's size: what a table holds where it has no chunk. */
    const float* silence() const noexcept { return silentChunk.get(); }

    //==============================================================================
    /** What one refill() did. */
    struct RefillResult
    {
        int allocated = 0;  // new chunks, touched, into the reserve
        int recycled = 0;   // given-back chunks, zeroed, into the reserve
        int freed = 0;      // given-back chunks beyond the high-water mark
        int held = 0;       // given-back chunks kept for a ReadScope still open
        bool reachedTarget = true;
    };

    /** Filler: takes in what the audio thread gave back, then tops the reserve up to
        `target` chunks. Given-back chunks refill the reserve up to `highWater` (at least
        `target`); beyond it they are freed. Short of the target only when the pool owns
        maxChunks already or the system has no memory left.
    */
    RefillResult refill (int target, int highWater) noexcept;

    /** Filler side: chunks the pool has allocated and not freed (reserve, tables and returns). */
    int ownedChunks() const noexcept;

    /** Filler side: a zeroed, touched chunk for a table the audio thread does not see yet
        (lane audio built on the message side); nullptr at maxChunks or out of memory.
    */
    float* allocateChunk() noexcept;

    /** Filler side: a chunk of a table dropped off the audio thread, back to the pool; it
        waits for the read scopes open now, as a chunk given back does.
    */
    void reclaim (float* chunk) noexcept;

    //==============================================================================
    /** Held by a thread other than the audio thread while it reads chunks out of tables. */
    class ReadScope
    {
    public:
        explicit ReadScope (const ChunkPool& p) noexcept
            : pool (p)
        {
            pool.readers.fetch_add (1, std::memory_order_acq_rel);
        }
        ~ReadScope() noexcept { pool.readers.fetch_sub (1, std::memory_order_acq_rel); }

        ReadScope (const ReadScope&) = delete;
        ReadScope& operator= (const ReadScope&) = delete;

    private:
        const ChunkPool& pool;
    };

    ChunkPool (const ChunkPool&) = delete;
    ChunkPool& operator= (const ChunkPool&) = delete;

private:
    template <int>
    friend class BasicChunkedChannel;

    /** The silent chunk as a table entry: compared, read, never written. */
    float* silentEntry() const noexcept { return silentChunk.get(); }

    /** A fixed ring of chunk pointers with one pushing and one popping thread. */
    class Ring
    {
    public:
        explicit Ring (int capacity);

        bool push (float* chunk) noexcept;
        float* pop() noexcept;
        int size() const noexcept;

    private:
        std::unique_ptr<float*[]> slots;
        std::uint64_t capacity;
        alignas (64) std::atomic<std::uint64_t> head { 0 };  // next to pop
        alignas (64) std::atomic<std::uint64_t> tail { 0 };  // next to push
    };

    float* allocateTouched() noexcept;
    void settleRetired (int highWater, RefillResult& result) noexcept;
    void takeReturns() noexcept;

    const int chunkSize;
    const int maxChunks;
    std::unique_ptr<float[]> silentChunk;
    Ring reserve, returned;
    mutable std::mutex fillerLock;  // the filler side's state below
    std::vector<float*> retired;    // given back, waiting for the readers of their time
    int owned = 0;
    mutable std::atomic<int> readers { 0 };
};
