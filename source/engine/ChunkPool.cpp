#include "ChunkPool.h"

#include <algorithm>
#include <cassert>
#include <new>

//==============================================================================
ChunkPool::Ring::Ring (int size)
    : slots (std::make_unique<float*[]> ((size_t) std::max (1, size))),
      capacity ((std::uint64_t) std::max (1, size))
{
}

bool ChunkPool::Ring::push (float* chunk) noexcept
{
    const auto t = tail.load (std::memory_order_relaxed);

    if (t - head.load (std::memory_order_acquire) == capacity)
        return false;

    slots[t % capacity] = chunk;
    tail.store (t + 1, std::memory_order_release);
    return true;
}

float* ChunkPool::Ring::pop() noexcept
{
    const auto h = head.load (std::memory_order_relaxed);

    if (h == tail.load (std::memory_order_acquire))
        return nullptr;

    auto* const chunk = slots[h % capacity];
    head.store (h + 1, std::memory_order_release);
    return chunk;
}

int ChunkPool::Ring::size() const noexcept
{
    // The head first: read after it, the tail is never behind it.
    const auto h = head.load (std::memory_order_acquire);
    return (int) (tail.load (std::memory_order_acquire) - h);
}

//==============================================================================
namespace
{
    // Chunks start on a cache line, as vector loads and the block path's stretches like.
    constexpr std::align_val_t chunkAlignment { 64 };

    void freeChunk (float* chunk) noexcept
    {
        ::operator delete (chunk, chunkAlignment);
    }
}

//==============================================================================
ChunkPool::ChunkPool (int floatsPerChunk, int chunks)
    : chunkSize (floatsPerChunk),
      maxChunks (chunks),
      silentChunk (std::make_unique<float[]> ((size_t) floatsPerChunk)),
      reserve (chunks),
      returned (chunks)
{
    retired.reserve ((size_t) chunks);
}

ChunkPool::~ChunkPool()
{
    for (auto* chunk : retired)
        freeChunk (chunk);

    while (auto* chunk = reserve.pop())
        freeChunk (chunk);

    while (auto* chunk = returned.pop())
        freeChunk (chunk);
}

float* ChunkPool::take() noexcept
{
    return reserve.pop();
}

void ChunkPool::give (float* chunk) noexcept
{
    // The pool owns at most maxChunks, the ring's size, so this always has room.
    [[maybe_unused]] const auto pushed = returned.push (chunk);
    assert (pushed);
}

//==============================================================================
float* ChunkPool::allocateTouched() noexcept
{
    auto* const chunk = static_cast<float*> (::operator new ((size_t) chunkSize * sizeof (float), chunkAlignment, std::nothrow));

    if (chunk == nullptr)
        return nullptr;

    // Written here, so that the audio thread's first write finds the pages resident. A
    // volatile store per page as well: the zeroing alone might be folded into a calloc,
    // which leaves fresh pages untouched.
    std::fill_n (chunk, chunkSize, 0.0f);
    constexpr int floatsPerPage = 4096 / (int) sizeof (float);

    for (int i = 0; i < chunkSize; i += floatsPerPage)
        static_cast<volatile float*> (chunk)[i] = 0.0f;

    return chunk;
}

void ChunkPool::settleRetired (int highWater, RefillResult& result) noexcept
{
    // An RMW, so that a scope opened after it sees every table change made before the
    // chunks were given back, and one closed before it has finished its reads.
    if (readers.fetch_add (0, std::memory_order_acq_rel) != 0)
    {
        result.held = (int) retired.size();
        return;
    }

    for (auto* chunk : retired)
    {
        if (reserve.size() < highWater)
        {
            std::fill_n (chunk, chunkSize, 0.0f);
            reserve.push (chunk);
            ++result.recycled;
        }
        else
        {
            freeChunk (chunk);
            --owned;
            ++result.freed;
        }
    }

    retired.clear();
}

void ChunkPool::takeReturns() noexcept
{
    while (auto* chunk = returned.pop())
        retired.push_back (chunk);  // never beyond maxChunks, its reserved size
}

int ChunkPool::ownedChunks() const noexcept
{
    const std::scoped_lock guard (fillerLock);
    return owned;
}

float* ChunkPool::allocateChunk() noexcept
{
    const std::scoped_lock guard (fillerLock);

    if (owned >= maxChunks)
        return nullptr;

    auto* const chunk = allocateTouched();

    if (chunk != nullptr)
        ++owned;

    return chunk;
}

void ChunkPool::reclaim (float* chunk) noexcept
{
    if (chunk == nullptr || chunk == silentChunk.get())
        return;

    const std::scoped_lock guard (fillerLock);
    retired.push_back (chunk);
}

ChunkPool::RefillResult ChunkPool::refill (int target, int highWater) noexcept
{
    const std::scoped_lock guard (fillerLock);
    RefillResult result;
    highWater = std::clamp (highWater, std::max (0, target), maxChunks);
    takeReturns();
    settleRetired (highWater, result);

    while (reserve.size() < target && owned < maxChunks)
    {
        auto* const chunk = allocateTouched();

        if (chunk == nullptr)
            break;

        reserve.push (chunk);
        ++owned;
        ++result.allocated;
    }

    result.reachedTarget = reserve.size() >= target;
    return result;
}
