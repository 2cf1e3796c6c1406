#include "LoopEngine.h"

#include "LaneDsp.h"
#include "SampleAccess.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
    /** Samples `from` .. `to` of a clip's channel of `n` samples at the engine's own rate
        into a lane, as the general conversion in importSamples() gives them. Up to the
        clip's last sample the neighbour is the next one; from there on both are the last.
        In pieces, so that the conversion runs as plain vector code ahead of the stores.
    */
    void copyAtSameRate (const std::vector<float>& samples, int n, ChunkedChannel& lane, int from, int to) noexcept
    {
        constexpr int piece = 256;
        std::array<float, piece> converted;
        const auto* const source = samples.data();

        for (int start = from; start < to; start += piece)
        {
            const auto count = std::min (piece, to - start);

            for (int k = 0; k < count; ++k)
            {
                const auto j = start + k;
                const auto i0 = std::min (n - 1, j);
                const auto i1 = std::min (i0 + 1, n - 1);
                const auto v = source[i0] + source[i1] * 0.0f;
                const auto finite = std::abs (v) <= std::numeric_limits<float>::max();
                converted[(size_t) k] = finite ? std::min (std::max (v, -LaneDsp::sampleLimit), LaneDsp::sampleLimit) : 0.0f;
            }

            for (int k = 0; k < count; ++k)
                lane.store (start + k, converted[(size_t) k]);
        }
    }
}

//==============================================================================
LoopEngine::LoopEngine()
    : pool (std::make_unique<ChunkPool> (ChunkedChannel::chunkSize, maxPoolChunks))
{
}

LoopEngine::~LoopEngine() = default;

void LoopEngine::prepare (double rate, double seconds, int layerBuffers)
{
    if (rate == sampleRate && capacity > 0)
        return;

    sampleRate = rate;
    publishedRate.store (rate);
    capacity = std::max (128, (int) std::ceil (seconds * rate));

    fastCoeff = (float) (1.0 - std::exp (-1.0 / (rate * 0.008)));
    slowCoeff = (float) (1.0 - std::exp (-1.0 / (rate * 0.08)));

    const auto echoSize = (size_t) std::ceil (rate * 0.8) + 2;

    for (auto& lane : lanes)
    {
        for (auto& channel : lane.memory.audio)
        {
            // Dropped first, so that its chunks can serve the new table.
            channel.reset();
            channel = std::make_unique<ChunkedChannel> (*pool, capacity);
        }

        lane.memory.echoL.assign (echoSize, 0.0f);
        lane.memory.echoR.assign (echoSize, 0.0f);
    }

    layers.prepare (*pool, capacity, std::max (0, layerBuffers));

    // Every lane may record or overdub at once, both channels, each crossing a chunk's
    // edge as often as the gap between refills allows; two recordings or passes may start
    // in that gap, each taking a pair for its first positions or its look-ahead. Copies (a
    // clone, an import) take only what lies above that floor: two pairs per refill.
    const auto crossingsPerGap = (int) std::ceil (fillerGapSeconds * rate / ChunkedChannel::chunkSize);
    constexpr int startsPerGap = 2;
    reserveFloor = numLanes * 2 * crossingsPerGap + startsPerGap * 2;
    reserveTarget.store (reserveFloor + 4, std::memory_order_relaxed);

    for (int lane = 0; lane < numLanes; ++lane)
        publishAudio (lane);

    reset();
    refillMemory();
}

ChunkPool::RefillResult LoopEngine::refillMemory() noexcept
{
    const auto target = reserveTarget.load (std::memory_order_relaxed);
    return pool->refill (target, target);
}

void LoopEngine::reset() noexcept
{
    for (int lane = 0; lane < numLanes; ++lane)
        resetLane (lane);

    // A new rate or a restored bank: what the layers hold no longer belongs to the lanes.
    layers.reset();
    layerJobs = {};

    sync.reset();
    cloneSource = -1;
    cloneTarget = -1;
    clonePos = 0;
    selected.store (0);
    notice.store (Notice::ready);

    publish();
}

void LoopEngine::resetLane (int lane) noexcept
{
    // The loop's chunks go back to the pool; the echo lines stay as they are, their taps
    // silent until the next loop has filled a delay's worth of the line.
    releaseAudio (lanes[(size_t) lane]);
    lanes[(size_t) lane].state = {};
    status[(size_t) lane].clearOverview();
}

void LoopEngine::releaseAudio (Lane& lane) noexcept
{
    for (auto& channel : lane.memory.audio)
        if (channel != nullptr)
            channel->releaseAll();
}

//==============================================================================
void LoopEngine::beginBlock (int maxCopy) noexcept
{
    const auto copied = copyClone (maxCopy);
    runLayerJobs (maxCopy - copied);
}

/** Returns how many samples per channel it copied. */
int LoopEngine::copyClone (int maxCopy) noexcept
{
    if (cloneTarget < 0)
        return 0;

    auto& source = lanes[(size_t) cloneSource];
    auto& target = lanes[(size_t) cloneTarget];
    const auto wanted = std::min (source.state.length, clonePos + maxCopy);
    const auto end = takeCopyChunks (target, clonePos, wanted);

    if (end < wanted && end == clonePos)
    {
        if (! waitForMemory())
            return 0;
    }
    else
    {
        cloneStalled = false;
    }

    // A plain copy, chunk by chunk: nothing else reads the target while it is copied,
    // since a snapshot takes a copying lane's audio from its source.
    for (size_t ch = 0; ch < 2; ++ch)
    {
        for (int i = clonePos; i < end;)
        {
            const auto from = source.memory.audio[ch]->span (i, end);
            const auto to = target.memory.audio[ch]->writableSpan (i, end);
            std::memcpy (to.data, from.data, (size_t) from.length * sizeof (float));
            i += from.length;
        }
    }

    const auto copied = std::max (0, end - clonePos);
    clonePos = end;

    if (end < source.state.length)
        return copied;

    finishClone();
    return copied;
}

/** Takes the chunks a copy into `lane` needs for `from` .. `to`, while the reserve holds
    more than what recordings and passes may need before the next refill; returns how far
    the lane then has room.
*/
int LoopEngine::takeCopyChunks (Lane& lane, int from, int to) noexcept
{
    const std::array<ChunkedChannel*, 2> channels { lane.memory.audio[0].get(), lane.memory.audio[1].get() };

    for (int p = from; p < to; p += chunkRoom (p))
    {
        const auto c = ChunkedChannel::chunkOf (p);

        if (channels[0]->holds (c) && channels[1]->holds (c))
            continue;

        if (pool->available() < reserveFloor + 2 || ! takePair (channels, p))
            return p;
    }

    return to;
}

/** A clone that finds no memory waits for the next refill; one that has waited two
    seconds of the clock gives up, its source untouched, and says so. Returns true while
    it may go on waiting.
*/
bool LoopEngine::waitForMemory() noexcept
{
    const auto now = samplesRun;

    if (! cloneStalled)
    {
        cloneStalled = true;
        cloneStalledSince = now;
        return true;
    }

    if ((double) (now - cloneStalledSince) < 2.0 * sampleRate)
        return true;

    const auto target = cloneTarget;
    cloneSource = -1;
    cloneTarget = -1;
    cloneStalled = false;
    resetLane (target);
    postNotice (Notice::memoryLow, target);
    publish();
    return false;
}

void LoopEngine::finishClone() noexcept
{
    const auto& source = lanes[(size_t) cloneSource];
    auto& target = lanes[(size_t) cloneTarget];

    // The gain is still 0 from beginClone (renderLane skips the lane while it copies),
    // so the clone fades in.
    target.state.length = source.state.length;
    target.state.readPos = source.state.readPos;
    target.state.writePos = source.state.writePos;
    target.state.playing = scene ? false : source.state.playing;
    target.state.cloneOf = cloneSource;
    target.state.bars = source.state.bars;
    target.state.anchorBar = source.state.anchorBar;
    target.state.overviewStale = true;
    const auto recorded = layerArrived (cloneTarget);
    notice.store (Notice::cloneReady);
    events.post (EngineEvent::cloneFinished, cloneTarget, cloneSource);
    tellIfUnrecorded (recorded, cloneTarget);
    cloneSource = -1;
    cloneTarget = -1;
    publish();
}

void LoopEngine::beginClone (int src) noexcept
{
    const auto& source = lanes[(size_t) src];

    // A lane whose undo is pending, or whose head still writes a pass's tail, would change
    // its audio under the copy.
    if (cloneTarget >= 0 || source.state.recording || source.state.overdubbing || source.state.head.isActive() || isLayerPending (src))
    {
        postNotice (Notice::working, src);
        return;
    }

    if (source.state.length == 0)
    {
        postNotice (Notice::empty, src);
        return;
    }

    const auto target = freeLaneAfter (src);

    if (target < 0)
    {
        postNotice (Notice::full, src);
        return;
    }

    resetLane (target);
    lanes[(size_t) target].state.cloneOf = src;
    lanes[(size_t) target].state.playing = source.state.playing && ! scene;

    cloneSource = src;
    cloneTarget = target;
    clonePos = 0;
    cloneStalled = false;

    selected.store (target);
    postNotice (Notice::working, target);
    publish();
}

int LoopEngine::freeLaneAfter (int lane) const noexcept
{
    for (int step = 1; step < numLanes; ++step)
    {
        const auto candidate = (lane + step) % numLanes;
        const auto& t = lanes[(size_t) candidate];

        if (t.state.length == 0 && ! t.state.recording && t.state.armed == LaneOp::none)
            return candidate;
    }

    return -1;
}

//==============================================================================
int LoopEngine::minimumPhrase() const noexcept
{
    return std::min (capacity, (int) (0.025 * sampleRate));
}

void LoopEngine::action (Action a, bool quantise) noexcept
{
    const auto lane = selected.load();

    switch (a)
    {
        case Action::next:
            selected.store ((lane + 1) % numLanes);
            return;

        case Action::clone:
            beginClone (lane);
            return;

        case Action::record:
        case Action::play:
            break;

        default:
            return;  // morph steps the lane's mode parameter, which the processor owns
    }

    const auto op = resolve (a, lane);

    if (op == LaneOp::none)
        return;

    // Only one take waits for the boundary: the newest.
    if (op == LaneOp::take)
        cancelTakesExcept (lane);

    request (lane, op, quantise);
}

/** What a record or play pedal means for the lane now; none, with the notice saying
    why, when the lane refuses it.
*/
LaneOp LoopEngine::resolve (Action a, int lane) noexcept
{
    const auto& t = lanes[(size_t) lane];

    if (lane == cloneTarget || (a == Action::record && lane == cloneSource))
    {
        postNotice (Notice::working, lane);
        return LaneOp::none;
    }

    if (a == Action::record)
        return t.state.recording ? LaneOp::closePhrase : (t.state.length >= 1 ? LaneOp::toggleOverdub : LaneOp::startRecord);

    if (t.state.length == 0 && ! t.state.recording)
    {
        postNotice (Notice::empty, lane);
        return LaneOp::none;
    }

    return scene ? LaneOp::take : LaneOp::playMute;
}

void LoopEngine::cancelTakesExcept (int lane) noexcept
{
    for (int i = 0; i < numLanes; ++i)
        if (i != lane && lanes[(size_t) i].state.armed == LaneOp::take)
            lanes[(size_t) i].state.armed = LaneOp::none;
}

/** Runs an operation now, or arms it for the next boundary. */
void LoopEngine::request (int lane, LaneOp op, bool quantise) noexcept
{
    auto& t = lanes[(size_t) lane];

    // A second tap on an armed lane only cancels what was waiting.
    if (t.state.armed != LaneOp::none)
    {
        events.post (EngineEvent::cancelled, lane, (int) t.state.armed);
        t.state.armed = LaneOp::none;
        publish();
    }
    else if (quantise && sync.isBetweenBoundaries())
    {
        t.state.armed = op;
        events.post (EngineEvent::armed, lane, (int) op);
        publish();
    }
    else
    {
        execute (lane, op);
    }
}

/** At a boundary: runs what each lane armed, in lane order. */
void LoopEngine::runArmed() noexcept
{
    for (int lane = 0; lane < numLanes; ++lane)
    {
        auto& t = lanes[(size_t) lane];

        if (t.state.armed != LaneOp::none)
        {
            const auto op = t.state.armed;
            t.state.armed = LaneOp::none;
            execute (lane, op);
        }
    }
}

//==============================================================================
void LoopEngine::execute (int lane, LaneOp op) noexcept
{
    auto& t = lanes[(size_t) lane];

    // A close armed for the boundary finds nothing to do when the phrase has meanwhile
    // closed itself at the limit; closing again would restart the running loop.
    if (op == LaneOp::closePhrase && ! t.state.recording)
    {
        t.state.armed = LaneOp::none;
        publish();
        return;
    }

    notice.store (Notice::ready);

    switch (op)
    {
        case LaneOp::startRecord: startRecording (lane); break;
        case LaneOp::closePhrase: closeFirstPass (lane); break;
        case LaneOp::toggleOverdub: toggleOverdub (lane); break;
        case LaneOp::playMute: playOrMute (lane); break;
        case LaneOp::take: takeScene (lane); break;
        case LaneOp::none:
        default: publish(); break;
    }
}

void LoopEngine::startRecording (int lane) noexcept
{
    auto& t = lanes[(size_t) lane];

    // The lane is empty, so it holds no chunk: a recording starts only with its first.
    if (! takePair ({ t.memory.audio[0].get(), t.memory.audio[1].get() }, 0))
    {
        postNotice (Notice::memoryLow, lane);
        publish();
        return;
    }

    t.state.recording = true;
    t.state.recordPos = 0;
    t.state.playing = false;
    t.state.anchorBar = sync.getBar();

    // What arrives in the first `latency` samples was played before the press.
    t.state.head = { WriteHead::Mode::record, latency, 0, latency, WriteHead::open };
    events.post (EngineEvent::recordingStarted, lane, 0);
    publish();
}

/** Ends a first pass: a phrase of at least minimumPhrase() starts looping, and is
    published; a shorter one leaves the lane empty.
*/
void LoopEngine::closeFirstPass (int lane) noexcept
{
    auto& t = lanes[(size_t) lane];
    t.state.recording = false;

    if (t.state.recordPos < minimumPhrase())
    {
        t.state.length = 0;
        t.state.head = {};
        releaseAudio (t);
        postNotice (Notice::tooShort, lane);
        return;
    }

    startLoop (t);
    beginTail (t);
    const auto recorded = layerArrived (lane);
    events.post (EngineEvent::loopClosed, lane, t.state.length);
    tellIfUnrecorded (recorded, lane);
    publish();
}

void LoopEngine::startLoop (Lane& t) noexcept
{
    t.state.length = t.state.recordPos;
    t.state.readPos = 0.0;
    t.state.writePos = 0;
    t.state.playing = true;
    t.state.bars = barsOf (t.state.length);
    sync.adoptLoop (t.state.length);
}

int LoopEngine::barsOf (int length) const noexcept
{
    const auto period = sync.getPeriod();
    return period < 1 ? 1 : std::max (1, (int) std::lround ((double) length / period));
}

/** A closed first pass writes the input that is still to come for its last positions,
    which are silent until then: the buffer may hold an older loop there, which a head
    playing in reverse would reach first.
*/
void LoopEngine::beginTail (Lane& t) noexcept
{
    auto& head = t.state.head;
    const auto unwritten = t.state.length - head.position;

    if (head.mode != WriteHead::Mode::record || unwritten <= 0)
    {
        head = {};
        return;
    }

    for (int i = head.position; i < t.state.length; ++i)
    {
        t.memory.audio[0]->store (i, 0.0f);
        t.memory.audio[1]->store (i, 0.0f);
    }

    head.left = unwritten;
}

void LoopEngine::setLatency (int samples) noexcept
{
    latency = std::clamp (samples, 0, (int) (maxLatencySeconds * sampleRate));
}

void LoopEngine::toggleOverdub (int lane) noexcept
{
    auto& t = lanes[(size_t) lane];

    if (lane == cloneSource || (! t.state.overdubbing && isLayerPending (lane)))
    {
        postNotice (Notice::working, lane);
        return;
    }

    auto recorded = true;

    if (t.state.overdubbing)
    {
        endPass (lane);
    }
    else
    {
        recorded = beginPass (lane);
        t.state.overdubbing = true;
        t.state.playing = true;
    }

    events.post (t.state.overdubbing ? EngineEvent::overdubOn : EngineEvent::overdubOff, lane, 0);
    tellIfUnrecorded (recorded, lane);

    publish();
}

/** Play on a recording lane closes its first pass; otherwise it mutes or unmutes, and
    a lane nobody hears stops overdubbing.
*/
void LoopEngine::playOrMute (int lane) noexcept
{
    auto& t = lanes[(size_t) lane];

    if (t.state.recording)
    {
        closeFirstPass (lane);
    }
    else
    {
        t.state.playing = ! t.state.playing;
        events.post (t.state.playing ? EngineEvent::unmuted : EngineEvent::muted, lane, 0);
    }

    if (! t.state.playing)
        endPass (lane);

    publish();
}

/** Scene take: this lane plays, every other one is muted, and nothing overdubs. */
void LoopEngine::takeScene (int lane) noexcept
{
    if (lanes[(size_t) lane].state.length == 0)
    {
        postNotice (Notice::empty, lane);
        return;
    }

    for (int i = 0; i < numLanes; ++i)
    {
        lanes[(size_t) i].state.playing = (i == lane);
        endPass (i);
    }

    events.post (EngineEvent::taken, lane, 0);
    publish();
}

LayerSlot* LoopEngine::clear (int lane) noexcept
{
    if (lane < 0 || lane >= numLanes)
        return nullptr;

    if (lane == cloneSource || lane == cloneTarget || isLayerPending (lane))
    {
        postNotice (Notice::working, lane);
        return nullptr;
    }

    fadeCut (lane);
    stopWriting (lane);
    LayerSlot* slot = nullptr;
    const auto& t = lanes[(size_t) lane];

    auto recorded = true;

    // The loop goes into the layer's buffer, and the lane takes the layer's spare.
    if (t.state.length > 0 && ! t.state.recording)
    {
        auto* const layer = layers.push (lane, LayerKind::clear);
        recorded = layer != nullptr;

        if (layer != nullptr)
        {
            keepLoop (lane, *layer);
            slot = &layer->slot;
        }
    }

    resetLane (lane);
    postNotice (Notice::cleared, lane);
    tellIfUnrecorded (recorded, lane);
    forgetSyncIfSilent();
    publish();
    return slot;
}

/** With no loop left, the sync period goes too. */
void LoopEngine::forgetSyncIfSilent() noexcept
{
    const auto anyAudio = std::any_of (lanes.begin(), lanes.end(),
                                       [] (const Lane& t)
                                       { return t.state.length > 0 || t.state.recording; });

    // A host's bar stays: the next block sets it again anyway.
    if (! anyAudio && ! sync.isFollowing())
        sync.reset();
}

void LoopEngine::muteAll() noexcept
{
    for (int lane = 0; lane < numLanes; ++lane)
    {
        auto& t = lanes[(size_t) lane];

        if (t.state.recording)
            closeFirstPass (lane);

        endPass (lane);
        t.state.playing = false;
        t.state.armed = LaneOp::none;
    }

    notice.store (Notice::ready);
    events.post (EngineEvent::allMuted, -1, 0);
    publish();
}

/** A first pass that fills the lane closes itself, with no minimum check. */
void LoopEngine::closeAtLimit (Lane& t) noexcept
{
    t.state.recording = false;
    startLoop (t);
    beginTail (t);
    const auto lane = (int) (&t - lanes.data());
    const auto recorded = layerArrived (lane);
    publish();
    postNotice (Notice::limit, lane);
    tellIfUnrecorded (recorded, lane);
}

//==============================================================================
/*  The memory reserve. A first pass takes the next chunk of both channels as its record
    position reaches it; a pass makes sure, every passCheckStep saved positions, that its
    layer holds the chunks for the next check and for a tail begun then. Both happen where
    a run starts (the block path cuts runs there) or a sample (the reference), before any
    lane renders, so that both paths act on the same sample.
*/
void LoopEngine::prepareMemory() noexcept
{
    for (int lane = 0; lane < numLanes; ++lane)
    {
        auto& t = lanes[(size_t) lane];

        if (t.state.recording && ! recordingHasRoom (t))
            closeForMemory (lane);

        extendPass (lane);
    }
}

bool LoopEngine::recordingHasRoom (Lane& t) noexcept
{
    const auto p = t.state.recordPos;

    if (p >= capacity || (p & ChunkedChannel::chunkMask) != 0)
        return true;

    return takePair ({ t.memory.audio[0].get(), t.memory.audio[1].get() }, p);
}

/** Both channels' chunks at `p`, or neither: a layer's channels hold the same chunks, which
    undo exchanges and its copy writes in pairs.
*/
bool LoopEngine::takePair (const std::array<ChunkedChannel*, 2>& channels, int p) noexcept
{
    const auto c = ChunkedChannel::chunkOf (p);
    const auto needed = (channels[0]->holds (c) ? 0 : 1) + (channels[1]->holds (c) ? 0 : 1);

    // Exact on the audio thread, the only taker: the filler only adds.
    if (pool->available() < needed)
        return false;

    return channels[0]->prepareWrite (p) && channels[1]->prepareWrite (p);
}

/** The reserve ran out under a first pass: it closes where it got to, as at the limit, and
    a phrase too short to keep leaves the lane empty.
*/
void LoopEngine::closeForMemory (int lane) noexcept
{
    auto& t = lanes[(size_t) lane];

    if (t.state.recordPos < minimumPhrase())
    {
        t.state.recording = false;
        t.state.length = 0;
        t.state.head = {};
        releaseAudio (t);
        postNotice (Notice::memoryLow, lane);
        publish();
        return;
    }

    t.state.recording = false;
    startLoop (t);
    beginTail (t);
    const auto recorded = layerArrived (lane);
    events.post (EngineEvent::loopClosed, lane, t.state.length);
    postNotice (Notice::memoryLow, lane);
    tellIfUnrecorded (recorded, lane);
    publish();
}

/** At a pass's check: its layer takes the chunks for the positions it can save before the
    next check and during a tail that begins then (its latency offset and punch-out). Short
    of memory, a pass that has saved nothing stops; a later one ends there, its tail within
    what the last check took, so that the loop has no step and the undo loses nothing.
*/
void LoopEngine::extendPass (int lane) noexcept
{
    auto& t = lanes[(size_t) lane];
    const auto& head = t.state.head;

    if (head.mode != WriteHead::Mode::overdub || head.isClosing() || head.wait > 0 || t.state.pass[0] == nullptr || t.state.passSaved >= t.state.length || t.state.passSaved % passCheckStep != 0)
        return;

    const auto length = t.state.length;
    auto left = std::min (length - t.state.passSaved, passCheckStep + head.latency + head.fade);

    for (auto p = head.position; left > 0;)
    {
        if (! takePair (t.state.pass, p))
        {
            if (t.state.passSaved == 0)
                stopWriting (lane);
            else
                endPass (lane);

            events.post (EngineEvent::overdubOff, lane, 0);
            postNotice (Notice::memoryLow, lane);
            publish();
            return;
        }

        const auto step = std::min ({ left, chunkRoom (p), length - p });
        left -= step;
        p = p + step == length ? 0 : p + step;
    }
}

/** Samples until a lane's next check in prepareMemory(): where a block's run must start. */
int LoopEngine::passCheckDistance (const Lane& t) const noexcept
{
    const auto& head = t.state.head;

    if (head.mode != WriteHead::Mode::overdub || head.isClosing() || t.state.pass[0] == nullptr || t.state.passSaved >= t.state.length)
        return maxRun;

    if (head.wait > 0)
        return head.wait;

    const auto into = t.state.passSaved % passCheckStep;
    return into == 0 ? passCheckStep : passCheckStep - into;
}

//==============================================================================
float LoopEngine::fastTanh (float x) noexcept
{
    return LaneDsp::fastTanh (x);
}

//==============================================================================
void LoopEngine::publish() noexcept
{
    publishedSyncLength.store (sync.getPeriod(), std::memory_order_relaxed);
    publishedToBoundary.store (sync.samplesToBoundary(), std::memory_order_relaxed);

    for (int lane = 0; lane < numLanes; ++lane)
    {
        auto& t = lanes[(size_t) lane];
        auto& s = status[(size_t) lane];
        // A first pass shows what its head has written so far.
        const auto n = t.state.recording ? t.state.head.position : t.state.length;

        s.length.store (n);
        s.state.store (activityOf (lane));
        s.armed.store (t.state.armed);
        s.playing.store (t.state.playing);
        s.cloneOf.store (t.state.cloneOf);
        s.position.store (t.state.length >= 1 ? (float) (t.state.readPos / t.state.length) : 0.0f);
        s.undoLayers.store (layers.undoable (lane));
        s.redoLayers.store (layers.redoable (lane));
        s.bars.store (t.state.bars);
        s.anchorBar.store (t.state.anchorBar);

        // The overview costs more than all the rest of the status (its probes miss the
        // cache across a long loop), so it is drawn only after the lane's audio changed,
        // and every eighth time while that goes on.
        if (t.state.overviewStale && (! (t.state.recording || t.state.overdubbing) || ++t.state.publishCount % 8 == 0))
        {
            s.drawOverview (t.memory.audio[0].get(), n);
            t.state.overviewStale = false;
        }
    }
}

LaneActivity LoopEngine::activityOf (int lane) const noexcept
{
    const auto& t = lanes[(size_t) lane];

    return t.state.recording     ? LaneActivity::recording
           : t.state.overdubbing ? LaneActivity::overdubbing
           : lane == cloneTarget ? LaneActivity::copying
                                 : LaneActivity::idle;
}

//==============================================================================
LoopEngine::Snapshot LoopEngine::snapshot() const
{
    Snapshot result;
    result.sampleRate = sampleRate;
    result.syncLength = publishedSyncLength.load();

    for (int lane = 0; lane < numLanes; ++lane)
    {
        const auto state = status[(size_t) lane].state.load();
        const auto cloneOf = status[(size_t) lane].cloneOf.load();

        // A clone still being copied is saved with its source's finished audio.
        const auto source = (state == LaneActivity::copying && cloneOf >= 0 && cloneOf < numLanes) ? cloneOf : lane;
        const auto length = status[(size_t) source].length.load (std::memory_order_acquire);
        const auto n = length < 0 ? 0 : std::min (length, capacity);

        auto& clip = result.clips[(size_t) lane];
        clip.playing = status[(size_t) lane].playing.load();
        clip.cloneOf = cloneOf;
        clip.anchorBar = status[(size_t) source].anchorBar.load();
        clip.left.resize ((size_t) n);
        clip.right.resize ((size_t) n);

        // An undo or redo meanwhile exchanges chunks of the lane's tables, which live
        // until an install hands them out; a chunk given back meanwhile waits for the scope.
        const ChunkPool::ReadScope scope { *pool };
        const auto* const left = liveAudio[(size_t) source][0].load (std::memory_order_acquire);
        const auto* const right = liveAudio[(size_t) source][1].load (std::memory_order_acquire);

        for (int i = 0; i < n; ++i)
        {
            clip.left[(size_t) i] = left->load (i);
            clip.right[(size_t) i] = right->load (i);
        }
    }

    return result;
}

bool LoopEngine::importChunk (const Snapshot& snap, int& lane, int& position, int budget) noexcept
{
    while (lane <= numLanes - 1 && budget > 0)
    {
        const auto& clip = snap.clips[(size_t) lane];
        auto& t = lanes[(size_t) lane];
        const auto n = (int) clip.left.size();
        const auto d = (int) std::min ((double) capacity, std::round (n * sampleRate / snap.sampleRate));
        const auto e = position;
        const auto m = takeCopyChunks (t, e, std::min (e + budget, d));

        importSamples (clip, snap.sampleRate, { t.memory.audio[0].get(), t.memory.audio[1].get() }, e, m);
        position = m;

        // Short of memory, the import waits for the next refill.
        if (m < std::min (e + budget, d))
            return false;

        if (e + budget >= d)
        {
            t.state.length = d;
            t.state.playing = false;
            t.state.cloneOf = clip.cloneOf;
            t.state.overviewStale = true;
            position = 0;
            ++lane;
            publish();
        }

        budget -= m - e;
    }

    if (lane <= numLanes - 1)
        return false;

    finishImport (snap);
    return true;
}

/** Converts samples `from` .. `to` of a lane at the engine's rate from a clip at
    `clipRate`, by linear interpolation; what is not finite comes in as silence.
*/
void LoopEngine::importSamples (const Clip& clip, double clipRate, const std::array<ChunkedChannel*, 2>& channels, int from, int to) const noexcept
{
    auto& left = *channels[0];
    auto& right = *channels[1];
    const auto n = (int) clip.left.size();

    // At the same whole-number rate, below 2^21, clipRate * j is exact and so h is j: every
    // position falls on a sample, where both products below are exact and the plain sum
    // is what fma gives. That loop costs a fraction of the general one.
    if (clipRate == sampleRate && sampleRate == std::floor (sampleRate) && sampleRate < 2097152.0)
    {
        copyAtSameRate (clip.left, n, left, from, to);
        copyAtSameRate (clip.right, n, right, from, to);
        return;
    }

    for (int j = from; j < to; ++j)
    {
        const auto h = clipRate * j / sampleRate;
        const auto i0 = std::min (n - 1, (int) h);
        const auto i1 = std::min (i0 + 1, n - 1);
        const auto f = (float) (h - i0);

        const auto convert = [&] (const std::vector<float>& samples)
        {
            const auto v = std::fma (samples[(size_t) i0], 1.0f - f, samples[(size_t) i1] * f);
            return std::isfinite (v) ? LaneDsp::clampSample (v) : 0.0f;
        };

        left.store (j, convert (clip.left));
        right.store (j, convert (clip.right));
    }
}

/** Once every lane is in: the sync period at the engine's rate (or the first loop's
    length when the bank had none), every head at the start, each lane playing as saved.
*/
void LoopEngine::finishImport (const Snapshot& snap) noexcept
{
    sync.restart ((int) std::min ((double) capacity, std::round (sampleRate * snap.syncLength / snap.sampleRate)));

    for (int k = 0; k < numLanes; ++k)
    {
        auto& t = lanes[(size_t) k];
        t.state.readPos = 0.0;
        t.state.writePos = 0;
        t.state.playing = snap.clips[(size_t) k].playing;
        t.state.anchorBar = snap.clips[(size_t) k].anchorBar;
        sync.adoptLoop (t.state.length);
        t.state.bars = t.state.length > 0 ? barsOf (t.state.length) : 0;
    }

    publish();
}

//==============================================================================
LoopEngine::LaneAudio LoopEngine::makeLaneAudio (const Clip& clip, double clipRate) const
{
    LaneAudio audio;
    const auto n = (int) std::min (clip.left.size(), clip.right.size());

    if (n == 0 || capacity < 1 || ! (clipRate > 0.0))
        return audio;

    const auto length = (int) std::min ((double) capacity, std::round (n * sampleRate / clipRate));

    if (! adoptChunks (audio, length))
        return {};

    audio.length = length;
    importSamples (clip, clipRate, { audio.channels[0].get(), audio.channels[1].get() }, 0, length);
    audio.overview = LaneStatus::measureOverview (audio.channels[0].get(), length);
    return audio;
}

/** Chunks for the loop only, taken off the audio thread, touched and zeroed. */
bool LoopEngine::adoptChunks (LaneAudio& audio, int length) const
{
    for (auto& channel : audio.channels)
    {
        channel = std::make_unique<ChunkedChannel> (*pool, capacity);

        for (int c = 0; c <= ChunkedChannel::chunkOf (length - 1); ++c)
            if (! channel->adopt (c))
                return false;
    }

    return true;
}

bool LoopEngine::takesAsIs (double clipRate) const noexcept
{
    // importSamples()' own test for its sample-for-sample path.
    return clipRate == sampleRate && sampleRate == std::floor (sampleRate) && sampleRate < 2097152.0;
}

LoopEngine::LaneAudio LoopEngine::readLaneAudio (int count, const SampleSource& source) const
{
    LaneAudio audio;

    if (count <= 0 || capacity < 1)
        return audio;

    const auto length = std::min (count, capacity);

    if (! adoptChunks (audio, length))
        return {};

    // A piece and the one sample before it whose neighbour had not been read yet: each
    // sample is converted as copyAtSameRate() converts it, with its next one, the clip's
    // last with itself.
    std::vector<float> piece ((size_t) ChunkedChannel::chunkSize + 1);

    for (auto& channel : audio.channels)
    {
        int read = 0, stored = 0, held = 0;

        while (read < count)
        {
            const auto n = std::min (ChunkedChannel::chunkSize, count - read);

            if (! source (piece.data() + held, n))
                return {};

            read += n;
            held += n;
            const auto ready = read == count ? held : held - 1;

            for (int k = 0; k < ready && stored + k < length; ++k)
            {
                const auto v = piece[(size_t) k] + piece[(size_t) std::min (k + 1, held - 1)] * 0.0f;
                const auto finite = std::abs (v) <= std::numeric_limits<float>::max();
                channel->store (stored + k, finite ? std::min (std::max (v, -LaneDsp::sampleLimit), LaneDsp::sampleLimit) : 0.0f);
            }

            stored += ready;
            piece[0] = piece[(size_t) held - 1];
            held -= ready;
        }
    }

    audio.length = length;
    audio.overview = LaneStatus::measureOverview (audio.channels[0].get(), length);
    return audio;
}

void LoopEngine::installBank (const Snapshot& snap, std::array<LaneAudio, numLanes>& audio) noexcept
{
    reset();

    for (int lane = 0; lane < numLanes; ++lane)
        takeBankLane (snap, lane, audio[(size_t) lane]);

    finishImport (snap);
}

void LoopEngine::installBankLane (const Snapshot& snap, int lane, LaneAudio& audio, bool last) noexcept
{
    if (lane < 0 || lane >= numLanes)
        return;

    takeBankLane (snap, lane, audio);

    if (last)
        finishImport (snap);
    else
        publish();
}

/** A bank's lane in, silent: finishImport() starts the lanes once they are all in. */
void LoopEngine::takeBankLane (const Snapshot& snap, int lane, LaneAudio& audio) noexcept
{
    auto& t = lanes[(size_t) lane];

    if (audio.holdsBuffers())
        takeLaneAudio (lane, audio);

    t.state.length = audio.holdsBuffers() ? audio.length : 0;
    t.state.playing = false;
    t.state.cloneOf = snap.clips[(size_t) lane].cloneOf;
    t.state.overviewStale = ! audio.holdsBuffers();
}

bool LoopEngine::canInstall (int lane) const noexcept
{
    return lane >= 0 && lane < numLanes && lane != cloneSource && lane != cloneTarget && ! isLayerPending (lane);
}

void LoopEngine::installLane (int lane, LaneAudio& audio, bool quantise) noexcept
{
    if (! canInstall (lane))
        return;

    endPass (lane);
    layers.forget (lane);
    resetLane (lane);

    auto& t = lanes[(size_t) lane];

    if (audio.holdsBuffers())
    {
        takeLaneAudio (lane, audio);
        t.state.length = audio.length;
    }

    t.state.overviewStale = ! audio.holdsBuffers();

    if (t.state.length == 0)
    {
        forgetSyncIfSilent();
        publish();
        return;
    }

    sync.adoptLoop (t.state.length);
    t.state.bars = barsOf (t.state.length);
    t.state.anchorBar = sync.getBar();
    startInstalled (lane, quantise);
    publish();
}

/** An installed loop plays from its start at once, or with `quantise` while a period runs
    is armed to start on the next boundary.
*/
void LoopEngine::startInstalled (int lane, bool quantise) noexcept
{
    auto& t = lanes[(size_t) lane];

    if (quantise && sync.isBetweenBoundaries())
    {
        // Muted lanes keep their phase, so the head is placed to reach the loop's start
        // on the boundary; a host's bars count the loop from that bar line.
        const auto wait = sync.samplesToBoundary() % t.state.length;
        t.state.readPos = (double) ((t.state.length - wait) % t.state.length);
        t.state.anchorBar += 1;
        t.state.armed = LaneOp::playMute;
        events.post (EngineEvent::armed, lane, (int) LaneOp::playMute);
    }
    else
    {
        t.state.readPos = 0.0;
        t.state.playing = true;
    }
}

/** Exchanges the lane's buffers for the audio's, which then holds the lane's old ones,
    and shows the audio's overview.
*/
void LoopEngine::takeLaneAudio (int lane, LaneAudio& audio) noexcept
{
    auto& memory = lanes[(size_t) lane].memory;
    std::swap (memory.audio, audio.channels);
    publishAudio (lane);
    status[(size_t) lane].showOverview (audio.overview);
}
