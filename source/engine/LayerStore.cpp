#include "LayerStore.h"

#include <limits>

//==============================================================================
void LayerStore::prepare (ChunkPool& chunkPool, int capacity, int buffers)
{
    pool.clear();
    pool.resize ((size_t) buffers);

    for (auto& b : pool)
        for (auto& channel : b)
            channel = std::make_unique<ChunkedChannel> (chunkPool, capacity);

    freeBuffers.assign ((size_t) buffers, -1);

    for (auto& h : histories)
        h.ring.assign ((size_t) std::max (1, buffers), Layer {});

    reset();
}

void LayerStore::reset() noexcept
{
    const auto n = (int) pool.size();

    for (int i = 0; i < n; ++i)
        emptyBuffer (i);

    // Handed out from the front of the pool first.
    for (int i = 0; i < n; ++i)
        freeBuffers[(size_t) i] = n - 1 - i;

    numFree = n;

    for (auto& h : histories)
    {
        h.first = 0;
        h.count = 0;
        h.done = 0;
        h.busy = false;
    }

    nextAge = 0;
}

//==============================================================================
Layer* LayerStore::lastApplied (int lane) noexcept
{
    auto& h = histories[(size_t) lane];
    return h.done > 0 ? &h.at (h.done - 1) : nullptr;
}

Layer* LayerStore::nextUndone (int lane) noexcept
{
    auto& h = histories[(size_t) lane];
    return h.done < h.count ? &h.at (h.done) : nullptr;
}

Layer* LayerStore::push (int lane, LayerKind kind) noexcept
{
    auto& h = histories[(size_t) lane];

    while (h.count > h.done)
        dropNewest (lane);

    const auto buffer = takeBuffer (lane);

    if (buffer < 0)
        return nullptr;

    auto& layer = h.at (h.count);
    layer = Layer {};
    layer.kind = kind;
    layer.buffer = buffer;
    layer.age = nextAge++;
    ++h.count;
    ++h.done;
    return &layer;
}

void LayerStore::forget (int lane) noexcept
{
    while (histories[(size_t) lane].count > 0)
        dropNewest (lane);

    histories[(size_t) lane].first = 0;
}

//==============================================================================
/*  The eviction policy, kept to takeBuffer() and spareLayer() so that it moves with the pool.

    Every lane keeps `guaranteedLayers`: a lane below them never gives one up, and a new
    change on a lane below them always gets one while the pool holds that many per lane.
    Then some lane holds more than its share, and it gives up its oldest layer even while
    busy, for a running pass or an undo's copy depends only on the lane's newest applied
    layer, which spareLayer() never picks. This costs no buffer, where a reserve kept in
    the pool for the busy lanes would hold back one whole-lane buffer per lane from every
    lane's history. Idle lanes give first, oldest first; a busy lane only for the floor.
*/
int LayerStore::takeBuffer (int lane) noexcept
{
    if (numFree > 0)
        return freeBuffers[(size_t) --numFree];

    const auto oldestOf = [this] (auto&& eligible)
    {
        auto victim = -1;
        auto age = std::numeric_limits<std::uint64_t>::max();

        for (int l = 0; l < numEngineLanes; ++l)
        {
            const auto& h = histories[(size_t) l];

            if (h.count > 0 && eligible (l, h) && h.at (0).age < age)
            {
                victim = l;
                age = h.at (0).age;
            }
        }

        return victim;
    };

    auto victim = oldestOf ([] (int, const History& h)
                            { return ! h.busy && h.count > guaranteedLayers; });

    // A lane at its share renews its own oldest; below it, a busy lane above its share
    // gives; else nothing, which only a pool smaller than every lane's share allows.
    if (victim < 0 && histories[(size_t) lane].count >= guaranteedLayers)
        victim = lane;

    if (victim < 0)
        victim = oldestOf ([] (int, const History& h)
                           { return h.count > guaranteedLayers; });

    return victim < 0 ? -1 : spareLayer (victim);
}

/** Frees the lane's oldest layer that nothing running depends on and hands its buffer
    back: its oldest applied one, but never the newest applied of a busy lane, which its
    pass writes or its undo copies into; with none such, the furthest undone one.
*/
int LayerStore::spareLayer (int lane) noexcept
{
    auto& h = histories[(size_t) lane];

    if (h.done <= (h.busy ? 1 : 0))
    {
        dropNewest (lane);
        return freeBuffers[(size_t) --numFree];
    }

    const auto buffer = h.at (0).buffer;
    h.first = (h.first + 1) % (int) h.ring.size();
    --h.count;
    --h.done;
    emptyBuffer (buffer);
    return buffer;
}

void LayerStore::dropNewest (int lane) noexcept
{
    auto& h = histories[(size_t) lane];
    release (h.at (h.count - 1).buffer);
    --h.count;
    h.done = std::min (h.done, h.count);
}

void LayerStore::release (int buffer) noexcept
{
    emptyBuffer (buffer);
    freeBuffers[(size_t) numFree++] = buffer;
}

/** A layer's chunks go back to the pool as the layer goes, so that a new one starts silent. */
void LayerStore::emptyBuffer (int buffer) noexcept
{
    for (auto& channel : pool[(size_t) buffer])
        channel->releaseAll();
}

int LayerStore::countHeldChunks() const noexcept
{
    int held = 0;

    for (const auto& b : pool)
        for (const auto& channel : b)
            held += channel->countHeld();

    return held;
}
