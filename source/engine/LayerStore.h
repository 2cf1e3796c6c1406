#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ChunkedChannel.h"
#include "LaneCodes.h"

//==============================================================================
/** What a layer takes back: the change between a lane's state before it and after it. */
enum class LayerKind
{
    none = 0,
    pass = 1,       // an overdub pass
    recording = 2,  // a first pass, or a clone, arriving in an empty lane
    clear = 3
};

/** Values the engine keeps with a clear for its caller and never reads: the lane's knobs,
    which are the processor's parameters, on the side of the clear that is not current.
*/
using LayerSlot = std::array<float, 16>;

/** One change of a lane that can be undone or redone. Each holds one stereo pair of chunk
    tables of the store for as long as it lives, with chunks only where the change touched
    the loop, so that undo and redo exchange those chunks with the lane's instead of copying:
    - a pass: while applied, the audio before it, saved as the overdub's write head passed
      (`saved` positions from `start`; the rest is still what the lane after it holds), in
      the chunks the pass reached; while undone, the lane's chunks it took back, which hold
      the audio after it;
    - a recording or a clear: the loop's chunks on its non-empty side while that side is
      not current; otherwise none.
*/
struct Layer
{
    LayerKind kind = LayerKind::none;
    int buffer = -1;
    std::uint64_t age = 0;

    int start = 0;  // a pass: where its write head began
    int saved = 0;  // a pass: how many positions from there the buffer holds

    // A recording or a clear: the lane on its non-empty side, kept while the lane is empty.
    int length = 0;
    int cloneOf = -1;
    bool playing = false;

    LayerSlot slot {};
};

//==============================================================================
/** The undo history of every lane, and the chunk tables ("buffers") its layers hold.

    Every lane is sure of `guaranteedLayers` layers; beyond them a lane uses what the
    others do not. When the pool is empty, a new layer takes the buffer of the oldest
    layer of a lane that holds more than its guaranteed share (an idle one first), else
    its own lane's oldest if it holds its share (see takeBuffer()). prepare() allocates,
    inside the engine's prepare() on the message side; everything else runs on the audio
    thread and allocates nothing.
*/
class LayerStore
{
public:
    static constexpr int guaranteedLayers = 3;

    /** Makes `buffers` stereo pairs of chunk tables covering `capacity` samples, holding no
        chunk yet, and forgets every layer.
    */
    void prepare (ChunkPool& pool, int capacity, int buffers);

    /** Forgets every lane's layers and gives their chunks back to the pool. Audio thread,
        or while no block runs.
    */
    void reset() noexcept;

    int getNumBuffers() const noexcept { return (int) pool.size(); }
    int undoable (int lane) const noexcept { return histories[(size_t) lane].done; }
    int redoable (int lane) const noexcept
    {
        const auto& h = histories[(size_t) lane];
        return h.count - h.done;
    }

    /** The layer undo would take back, or the one redo would put back; nullptr when none. */
    Layer* lastApplied (int lane) noexcept;
    Layer* nextUndone (int lane) noexcept;

    /** A new layer on top of the lane's applied ones: forgets what the lane could redo,
        then takes a buffer, freeing another layer if it must (never one of a lane below
        its share, nor the newest applied one of a lane marked busy). nullptr when no
        buffer can be had, which only a pool of fewer than `guaranteedLayers` per lane allows.
    */
    Layer* push (int lane, LayerKind kind) noexcept;

    /** Moves the line between applied and undone layers after an undo or a redo. */
    void stepBack (int lane) noexcept { --histories[(size_t) lane].done; }
    void stepForward (int lane) noexcept { ++histories[(size_t) lane].done; }

    /** Forgets every layer of one lane. */
    void forget (int lane) noexcept;

    /** A lane whose newest applied layer is being written or copied: that layer is never freed for another. */
    void setBusy (int lane, bool busy) noexcept { histories[(size_t) lane].busy = busy; }

    /** A buffer's channel, for exchanging chunks with a lane's own. */
    ChunkedChannel& channel (int buffer, int ch) noexcept { return *pool[(size_t) buffer][(size_t) ch]; }
    const ChunkedChannel& channel (int buffer, int ch) const noexcept { return *pool[(size_t) buffer][(size_t) ch]; }

    /** Chunks every layer holds, for tests and measurements. */
    int countHeldChunks() const noexcept;

private:
    using Buffer = std::array<std::unique_ptr<ChunkedChannel>, 2>;

    /** A lane's layers, oldest first, in a ring: the first `done` are applied. */
    struct History
    {
        std::vector<Layer> ring;
        int first = 0;
        int count = 0;
        int done = 0;
        bool busy = false;

        Layer& at (int index) noexcept { return ring[(size_t) ((first + index) % (int) ring.size())]; }
        const Layer& at (int index) const noexcept { return ring[(size_t) ((first + index) % (int) ring.size())]; }
    };

    int takeBuffer (int lane) noexcept;
    int spareLayer (int lane) noexcept;
    void dropNewest (int lane) noexcept;
    void release (int buffer) noexcept;
    void emptyBuffer (int buffer) noexcept;

    std::vector<Buffer> pool;
    std::vector<int> freeBuffers;  // a stack, numFree deep
    int numFree = 0;
    std::array<History, numEngineLanes> histories;
    std::uint64_t nextAge = 0;
};
