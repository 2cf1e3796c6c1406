// Undo and redo: each change a lane can take back is a layer of the LayerStore, holding
// chunk tables, and undo and redo exchange chunks with the lane's own, so that neither
// copies a loop. An overdub pass saves what it overwrites as its write head passes, into
// chunks its layer takes as it reaches them; undo and redo exchange just those chunks.
// Only an undo of a pass that did not go all the way round copies, in budgets per block,
// the rest of those chunks into its layer before the exchange.

#include "LoopEngine.h"

#include "LaneDsp.h"
#include "SampleAccess.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

//==============================================================================
LoopEngine::LayerChange LoopEngine::undo (int lane) noexcept
{
    if (lane < 0 || lane >= numLanes || refusesLayerChange (lane))
        return {};

    // A first pass in progress closes, then is taken back; one too short to keep is gone already.
    if (lanes[(size_t) lane].state.recording)
    {
        closeFirstPass (lane);

        if (lanes[(size_t) lane].state.length == 0)
        {
            publish();
            return {};
        }
    }

    // A pass's tail still to write is given up: the pass is what it wrote so far, which
    // a redo brings back.
    fadeCut (lane);
    stopWriting (lane);
    auto* const layer = layers.lastApplied (lane);

    if (layer == nullptr)
    {
        postNotice (Notice::nothingToUndo, lane);
        publish();
        return {};
    }

    notice.store (Notice::ready);
    const auto change = takeBack (lane, *layer);
    publish();
    return change;
}

/** A lane that a clone or a pending undo is copying takes no undo or redo: the notice says so. */
bool LoopEngine::refusesLayerChange (int lane) noexcept
{
    if (lane != cloneSource && lane != cloneTarget && ! isLayerPending (lane))
        return false;

    postNotice (Notice::working, lane);
    return true;
}

/** Takes back the lane's last applied layer, or for a pass that did not go all the way
    round starts completing its layer (see runLayerJobs()).
*/
LoopEngine::LayerChange LoopEngine::takeBack (int lane, Layer& layer) noexcept
{
    LayerChange change { layer.kind };

    switch (layer.kind)
    {
        case LayerKind::pass:
            change.pending = beginUndoPass (lane, layer);
            break;

        case LayerKind::recording:
            keepLoop (lane, layer);
            layers.stepBack (lane);
            events.post (EngineEvent::undone, lane, (int) LayerKind::recording);
            break;

        case LayerKind::clear:
            restoreLoop (lane, layer);
            layers.stepBack (lane);
            change.slot = &layer.slot;
            events.post (EngineEvent::undone, lane, (int) LayerKind::clear);
            break;

        case LayerKind::none:
        default:
            break;
    }

    return change;
}

/** Takes back a pass whose layer holds the whole loop at once; otherwise queues the rest
    of the loop to be copied into the layer first and returns true.
*/
bool LoopEngine::beginUndoPass (int lane, const Layer& layer) noexcept
{
    const auto length = lanes[(size_t) lane].state.length;

    if (layer.saved >= length)
    {
        finishUndoPass (lane);
        return false;
    }

    // The positions the pass never reached hold the same audio before it and after it:
    // only those in the chunks the layer holds need copying.
    layerJobs[(size_t) lane] = { (layer.start + layer.saved) % length, length - layer.saved };
    layers.setBusy (lane, true);
    return true;
}

LoopEngine::LayerChange LoopEngine::redo (int lane) noexcept
{
    if (lane < 0 || lane >= numLanes || refusesLayerChange (lane))
        return {};

    const auto& t = lanes[(size_t) lane];

    // A pass or a first pass in progress is a new change: it leaves nothing to redo.
    auto* const layer = t.state.recording || t.state.overdubbing || t.state.head.isActive() ? nullptr : layers.nextUndone (lane);

    if (layer == nullptr)
    {
        postNotice (Notice::nothingToRedo, lane);
        publish();
        return {};
    }

    notice.store (Notice::ready);
    const auto change = putBack (lane, *layer);
    publish();
    return change;
}

/** Puts back the lane's first undone layer. */
LoopEngine::LayerChange LoopEngine::putBack (int lane, Layer& layer) noexcept
{
    LayerChange change { layer.kind };

    switch (layer.kind)
    {
        case LayerKind::pass:
            exchangeHeld (lane, layer.buffer);
            layer.saved = lanes[(size_t) lane].state.length;
            break;

        case LayerKind::recording:
            restoreLoop (lane, layer);
            break;

        case LayerKind::clear:
            keepLoop (lane, layer);
            change.slot = &layer.slot;
            break;

        case LayerKind::none:
        default:
            break;
    }

    layers.stepForward (lane);
    events.post (EngineEvent::redone, lane, (int) layer.kind);
    return change;
}

//==============================================================================
/** Empties a lane whose loop a layer keeps: the layer's buffer and the lane's exchange. */
void LoopEngine::keepLoop (int lane, Layer& layer) noexcept
{
    const auto& t = lanes[(size_t) lane];
    layer.length = t.state.length;
    layer.playing = t.state.playing;
    layer.cloneOf = t.state.cloneOf;
    exchangeAudio (lane, layer.buffer);
    resetLane (lane);
    forgetSyncIfSilent();
}

/** Brings back the loop a layer kept for an empty lane, its heads at the start. */
void LoopEngine::restoreLoop (int lane, const Layer& layer) noexcept
{
    resetLane (lane);
    exchangeAudio (lane, layer.buffer);

    auto& t = lanes[(size_t) lane];
    t.state.length = layer.length;
    t.state.playing = layer.playing && ! scene;
    t.state.cloneOf = layer.cloneOf;
    t.state.overviewStale = true;
    sync.adoptLoop (t.state.length);
}

void LoopEngine::finishUndoPass (int lane) noexcept
{
    exchangeHeld (lane, layers.lastApplied (lane)->buffer);
    layers.lastApplied (lane)->saved = lanes[(size_t) lane].state.length;
    layers.stepBack (lane);

    // Reported once the lane plays what it had, which for a partial pass is a few blocks on.
    events.post (EngineEvent::undone, lane, (int) LayerKind::pass);
}

/** The whole loop changes hands: every chunk of the lane and the layer. */
void LoopEngine::exchangeAudio (int lane, int buffer) noexcept
{
    auto& t = lanes[(size_t) lane];

    for (int ch = 0; ch < 2; ++ch)
        for (int c = 0; c < t.memory.audio[(size_t) ch]->getNumChunks(); ++c)
            t.memory.audio[(size_t) ch]->exchange (c, layers.channel (buffer, ch));

    t.state.overviewStale = true;
}

/** A pass changes hands: the chunks its layer holds, which are all it changed. */
void LoopEngine::exchangeHeld (int lane, int buffer) noexcept
{
    auto& t = lanes[(size_t) lane];

    for (int ch = 0; ch < 2; ++ch)
    {
        auto& layer = layers.channel (buffer, ch);

        for (int c = 0; c < layer.getNumChunks(); ++c)
            if (layer.holds (c))
                t.memory.audio[(size_t) ch]->exchange (c, layer);
    }

    t.state.overviewStale = true;
}

void LoopEngine::publishAudio (int lane) noexcept
{
    const auto& t = lanes[(size_t) lane];
    liveAudio[(size_t) lane][0].store (t.memory.audio[0].get(), std::memory_order_release);
    liveAudio[(size_t) lane][1].store (t.memory.audio[1].get(), std::memory_order_release);
}

//==============================================================================
/** An overdub starts a pass layer, which forgets what the lane could redo. Its head
    trails the loop's write position by the latency offset; during the tail of the lane's
    last pass it takes over that head where it is, which the same offset puts there, and
    its punch ramp where it stands (a first pass's tail writes at full), so that the loop
    has no step where one pass hands over to the next.
*/
bool LoopEngine::beginPass (int lane) noexcept
{
    auto& t = lanes[(size_t) lane];
    auto& head = t.state.head;
    const auto fade = LaneDsp::punchLength (sampleRate);

    if (head.isActive())
    {
        // The last pass's layer ends where its tail is.
        const auto kept = head;

        if (head.mode == WriteHead::Mode::overdub)
            stopWriting (lane);

        head = { WriteHead::Mode::overdub, kept.latency, WriteHead::behind (kept.position, kept.wait, t.state.length), 0, WriteHead::open,
                 fade, kept.mode == WriteHead::Mode::overdub ? std::min (kept.ramp, fade + 1) : fade + 1 };
    }
    else
    {
        head = { WriteHead::Mode::overdub, latency, WriteHead::behind (t.state.writePos, latency, t.state.length), 0, WriteHead::open, fade, 0 };
    }

    auto* const layer = layers.push (lane, LayerKind::pass);

    if (layer == nullptr)
    {
        t.state.pass = {};
        t.state.passSaved = std::numeric_limits<int>::max();  // nothing to save into
        return false;
    }

    layer->start = head.position;
    t.state.pass = { &layers.channel (layer->buffer, 0), &layers.channel (layer->buffer, 1) };
    t.state.passSaved = 0;
    layers.setBusy (lane, true);
    return true;
}

/** Ends a lane's overdub. Its head writes the latency offset's worth of input more, which
    the player played before the end, then its punch-out ramp; then its pass layer ends
    (settleHead). A first pass's tail goes on.
*/
void LoopEngine::endPass (int lane) noexcept
{
    auto& t = lanes[(size_t) lane];
    t.state.overdubbing = false;
    auto& head = t.state.head;

    if (head.mode != WriteHead::Mode::overdub || head.isClosing())
        return;

    if (head.latency + head.fade > 0)
        head.left = head.latency + head.fade;
    else
        stopWriting (lane);
}

/** Stops the lane's head at once, a tail and all, and ends its pass layer: what it saved
    is its extent.
*/
void LoopEngine::stopWriting (int lane) noexcept
{
    auto& t = lanes[(size_t) lane];
    t.state.overdubbing = false;
    t.state.head = {};

    if (t.state.pass[0] == nullptr)
        return;

    layers.lastApplied (lane)->saved = std::min (t.state.passSaved, t.state.length);
    t.state.pass = {};
    t.state.passSaved = 0;
    layers.setBusy (lane, false);
}

/** A pass that a clear or an undo stops where its head is gets its punch-out ramp after
    all: its last positions crossfade back to what it found there, which its layer saved,
    so that the loop a redo or the clear's undo brings back has no step at the cut. Only a
    pass that has not been round: behind its head it wrote each position once, ahead of it
    the loop is what it found. A ramp in progress goes on down from where it stands.
*/
void LoopEngine::fadeCut (int lane) noexcept
{
    auto& t = lanes[(size_t) lane];
    const auto& head = t.state.head;

    if (head.mode != WriteHead::Mode::overdub || head.wait > 0 || t.state.pass[0] == nullptr || t.state.passSaved >= t.state.length)
        return;

    const auto count = std::min (head.fade, t.state.passSaved);

    for (int j = 0; j < count; ++j)
    {
        const auto p = WriteHead::behind (head.position, j + 1, t.state.length);
        const auto gain = LaneDsp::punchGain (j + 1, head.fade + 1);

        for (size_t ch = 0; ch < 2; ++ch)
        {
            auto& audio = *t.memory.audio[ch];
            const auto before = t.state.pass[ch]->read (p);
            audio.store (p, before + gain * (audio.read (p) - before));
        }
    }

    t.state.overviewStale = true;
}

/** After a lane's samples: a pass whose tail has been written ends its layer. */
void LoopEngine::settleHead (int lane) noexcept
{
    const auto& t = lanes[(size_t) lane];

    if (! t.state.head.isActive() && t.state.pass[0] != nullptr)
        stopWriting (lane);
}

/** A loop arrived in an empty lane (a first pass closed, a clone finished): a layer that
    holds a spare buffer while the loop plays, and the loop once it is undone.
*/
bool LoopEngine::layerArrived (int lane) noexcept
{
    return layers.push (lane, LayerKind::recording) != nullptr;
}

/** A change that got no layer cannot be undone: the player is told, after the change's own event. */
void LoopEngine::tellIfUnrecorded (bool recorded, int lane) noexcept
{
    if (! recorded)
        postNotice (Notice::historyFull, lane);
}

//==============================================================================
/** Copies the next positions of every pending undo into its layer, `budget` samples per
    channel in all; exchanges each layer that is complete. Returns what is left of the budget.
*/
int LoopEngine::runLayerJobs (int budget) noexcept
{
    for (int lane = 0; lane < numLanes && budget > 0; ++lane)
    {
        auto& job = layerJobs[(size_t) lane];

        if (job.left <= 0)
            continue;

        const auto& t = lanes[(size_t) lane];
        const auto buffer = layers.lastApplied (lane)->buffer;

        // Chunks the layer does not hold are not exchanged: their positions cost nothing.
        while (job.left > 0 && budget > 0)
        {
            const auto count = std::min ({ job.left, t.state.length - job.from, chunkRoom (job.from) });

            if (layers.channel (buffer, 0).holds (ChunkedChannel::chunkOf (job.from)))
            {
                const auto copied = std::min (count, budget);

                for (int ch = 0; ch < 2; ++ch)
                {
                    const auto from = t.memory.audio[(size_t) ch]->span (job.from, job.from + copied);
                    const auto to = layers.channel (buffer, ch).writableSpan (job.from, job.from + copied);
                    std::memcpy (to.data, from.data, (size_t) copied * sizeof (float));
                }

                job.from = job.from + copied == t.state.length ? 0 : job.from + copied;
                job.left -= copied;
                budget -= copied;
            }
            else
            {
                job.from = job.from + count == t.state.length ? 0 : job.from + count;
                job.left -= count;
            }
        }

        if (job.left == 0)
        {
            layers.setBusy (lane, false);
            finishUndoPass (lane);
            publish();
        }
    }

    return budget;
}
