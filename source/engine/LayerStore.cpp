#include "LayerStore.h"

#include <limits>

//==============================================================================
void LayerStore::prepare (int capacity, int buffers)
{
    // Freed first, so that the old pool and the new one are never held at once.
    pool.clear();
    pool.shrink_to_fit();
    pool.resize ((size_t) buffers);

    // Zeroed, so that every page is in memory before the audio thread first writes it.
    for (auto& b : pool)
    {
        b.left = std::make_unique<float[]> ((size_t) capacity);
        b.right = std::make_unique<float[]> ((size_t) capacity);
    }

    freeBuffers.assign ((size_t) buffers, -1);

    for (auto& h : histories)
        h.ring.assign ((size_t) std::max (1, buffers), Layer {});

    reset();
}

void LayerStore::reset() noexcept
{
    const auto n = (int) pool.size();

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
int LayerStore::takeBuffer (int lane) noexcept
{
    if (numFree > 0)
        return freeBuffers[(size_t) --numFree];

    // The oldest layer of a lane beyond its guaranteed share; else this lane's own oldest;
    // else, with a pool smaller than every lane's share, the oldest of any lane.
    const auto oldestOf = [this] (auto&& eligible)
    {
        auto victim = -1;
        auto age = std::numeric_limits<std::uint64_t>::max();

        for (int l = 0; l < numEngineLanes; ++l)
        {
            auto& h = histories[(size_t) l];

            if (! h.busy && h.count > 0 && eligible (l, h) && h.at (0).age < age)
            {
                victim = l;
                age = h.at (0).age;
            }
        }

        return victim;
    };

    auto victim = oldestOf ([] (int, const History& h)
                            { return h.count > guaranteedLayers; });

    if (victim < 0)
        victim = oldestOf ([lane] (int l, const History&)
                           { return l == lane; });

    if (victim < 0)
        victim = oldestOf ([] (int, const History&)
                           { return true; });

    return victim < 0 ? -1 : dropOldest (victim);
}

/** Frees a lane's oldest applied layer and hands its buffer back; a lane with only
    undone layers loses the furthest of them instead, which the others do not need.
*/
int LayerStore::dropOldest (int lane) noexcept
{
    auto& h = histories[(size_t) lane];

    if (h.done == 0)
    {
        dropNewest (lane);
        return freeBuffers[(size_t) --numFree];
    }

    const auto buffer = h.at (0).buffer;
    h.first = (h.first + 1) % (int) h.ring.size();
    --h.count;
    --h.done;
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
    freeBuffers[(size_t) numFree++] = buffer;
}
