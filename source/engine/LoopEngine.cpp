#include "LoopEngine.h"

#include "LaneDsp.h"
#include "SampleAccess.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

//==============================================================================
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

    for (auto& track : tracks)
    {
        // Freed first, so that a lane never holds its old and its new buffers at once.
        track.audioL.reset();
        track.audioR.reset();
        track.audioL = std::make_unique<float[]> ((size_t) capacity);
        track.audioR = std::make_unique<float[]> ((size_t) capacity);
        track.echoL.assign (echoSize, 0.0f);
        track.echoR.assign (echoSize, 0.0f);
    }

    layers.prepare (capacity, std::max (0, layerBuffers));

    for (int lane = 0; lane < numLanes; ++lane)
        publishAudio (lane);

    reset();
}

void LoopEngine::reset() noexcept
{
    for (int lane = 0; lane < numLanes; ++lane)
        resetTrack (lane);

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

void LoopEngine::resetTrack (int lane) noexcept
{
    auto& t = tracks[(size_t) lane];
    t.length = 0;
    t.recordPos = 0;
    t.writePos = 0;
    t.armed = LaneOp::none;
    t.cloneOf = -1;
    t.publishCount = 0;
    t.echoWrite = 0;
    t.echoFill = 0;
    t.lastMode = MorphMode::original;
    t.recording = false;
    t.overdubbing = false;
    t.playing = false;
    t.overviewStale = false;
    t.readPos = 0.0;
    t.driftPhase = 0.0;
    t.stutterStart = 0.0;
    t.stutterCount = 0.0;
    t.gain = 0.0f;
    t.speed = 1.0f;
    t.toneKnob = -1.0f;
    t.toneCoeff = 0.0f;
    t.lowL = 0.0f;
    t.lowR = 0.0f;
    t.passL = nullptr;
    t.passR = nullptr;
    t.passSaved = 0;
    t.bars = 0;
    t.anchorBar = 0;
    t.head = {};

    status[(size_t) lane].clearOverview();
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

    auto& source = tracks[(size_t) cloneSource];
    auto& target = tracks[(size_t) cloneTarget];
    const auto end = std::min (source.length, clonePos + maxCopy);

    // A plain copy: nothing else reads the target while it is copied, since a snapshot
    // takes a copying lane's audio from its source.
    if (end > clonePos)
    {
        const auto count = (size_t) (end - clonePos) * sizeof (float);
        std::memcpy (target.audioL.get() + clonePos, source.audioL.get() + clonePos, count);
        std::memcpy (target.audioR.get() + clonePos, source.audioR.get() + clonePos, count);
    }

    const auto copied = std::max (0, end - clonePos);
    clonePos = end;

    if (end < source.length)
        return copied;

    finishClone();
    return copied;
}

void LoopEngine::finishClone() noexcept
{
    const auto& source = tracks[(size_t) cloneSource];
    auto& target = tracks[(size_t) cloneTarget];

    // The gain is still 0 from beginClone (renderLane skips the lane while it copies),
    // so the clone fades in.
    target.length = source.length;
    target.readPos = source.readPos;
    target.writePos = source.writePos;
    target.playing = scene ? false : source.playing;
    target.cloneOf = cloneSource;
    target.bars = source.bars;
    target.anchorBar = source.anchorBar;
    target.overviewStale = true;
    layerArrived (cloneTarget);
    notice.store (Notice::cloneReady);
    events.post (EngineEvent::cloneFinished, cloneTarget, cloneSource);
    cloneSource = -1;
    cloneTarget = -1;
    publish();
}

void LoopEngine::beginClone (int src) noexcept
{
    const auto& source = tracks[(size_t) src];

    // A lane whose undo is pending, or whose head still writes a pass's tail, would change
    // its audio under the copy.
    if (cloneTarget >= 0 || source.recording || source.overdubbing || source.head.isActive() || isLayerPending (src))
    {
        tell (Notice::working, src);
        return;
    }

    if (source.length == 0)
    {
        tell (Notice::empty, src);
        return;
    }

    const auto target = freeLaneAfter (src);

    if (target < 0)
    {
        tell (Notice::full, src);
        return;
    }

    resetTrack (target);
    tracks[(size_t) target].cloneOf = src;
    tracks[(size_t) target].playing = source.playing && ! scene;

    cloneSource = src;
    cloneTarget = target;
    clonePos = 0;

    selected.store (target);
    tell (Notice::working, target);
    publish();
}

int LoopEngine::freeLaneAfter (int lane) const noexcept
{
    for (int step = 1; step < numLanes; ++step)
    {
        const auto candidate = (lane + step) % numLanes;
        const auto& t = tracks[(size_t) candidate];

        if (t.length == 0 && ! t.recording && t.armed == LaneOp::none)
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
            return;   // morph steps the lane's mode parameter, which the processor owns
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
    const auto& t = tracks[(size_t) lane];

    if (lane == cloneTarget || (a == Action::record && lane == cloneSource))
    {
        tell (Notice::working, lane);
        return LaneOp::none;
    }

    if (a == Action::record)
        return t.recording ? LaneOp::closePhrase : (t.length >= 1 ? LaneOp::toggleOverdub : LaneOp::startRecord);

    if (t.length == 0 && ! t.recording)
    {
        tell (Notice::empty, lane);
        return LaneOp::none;
    }

    return scene ? LaneOp::take : LaneOp::playMute;
}

void LoopEngine::cancelTakesExcept (int lane) noexcept
{
    for (int i = 0; i < numLanes; ++i)
        if (i != lane && tracks[(size_t) i].armed == LaneOp::take)
            tracks[(size_t) i].armed = LaneOp::none;
}

/** Runs an operation now, or arms it for the next boundary. */
void LoopEngine::request (int lane, LaneOp op, bool quantise) noexcept
{
    auto& t = tracks[(size_t) lane];

    // A second tap on an armed lane only cancels what was waiting.
    if (t.armed != LaneOp::none)
    {
        events.post (EngineEvent::cancelled, lane, (int) t.armed);
        t.armed = LaneOp::none;
        publish();
    }
    else if (quantise && sync.isBetweenBoundaries())
    {
        t.armed = op;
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
        auto& t = tracks[(size_t) lane];

        if (t.armed != LaneOp::none)
        {
            const auto op = t.armed;
            t.armed = LaneOp::none;
            execute (lane, op);
        }
    }
}

//==============================================================================
void LoopEngine::execute (int lane, LaneOp op) noexcept
{
    auto& t = tracks[(size_t) lane];

    // A close armed for the boundary finds nothing to do when the phrase has meanwhile
    // closed itself at the limit; closing again would restart the running loop.
    if (op == LaneOp::closePhrase && ! t.recording)
    {
        t.armed = LaneOp::none;
        publish();
        return;
    }

    notice.store (Notice::ready);

    switch (op)
    {
        case LaneOp::startRecord:    startRecording (lane); break;
        case LaneOp::closePhrase:    closeFirstPass (lane); break;
        case LaneOp::toggleOverdub:  toggleOverdub (lane); break;
        case LaneOp::playMute:       playOrMute (lane); break;
        case LaneOp::take:           take (lane); break;
        case LaneOp::none:
        default:                     publish(); break;
    }
}

void LoopEngine::startRecording (int lane) noexcept
{
    auto& t = tracks[(size_t) lane];
    t.recording = true;
    t.recordPos = 0;
    t.playing = false;
    t.anchorBar = sync.getBar();

    // What arrives in the first `latency` samples was played before the press.
    t.head = { WriteHead::Mode::record, latency, 0, latency, WriteHead::open };
    events.post (EngineEvent::recordingStarted, lane, 0);
    publish();
}

/** Ends a first pass: a phrase of at least minimumPhrase() starts looping, and is
    published; a shorter one leaves the lane empty.
*/
void LoopEngine::closeFirstPass (int lane) noexcept
{
    auto& t = tracks[(size_t) lane];
    t.recording = false;

    if (t.recordPos < minimumPhrase())
    {
        t.length = 0;
        t.head = {};
        tell (Notice::tooShort, lane);
        return;
    }

    startLoop (t);
    beginTail (t);
    layerArrived (lane);
    events.post (EngineEvent::loopClosed, lane, t.length);
    publish();
}

void LoopEngine::startLoop (Track& t) noexcept
{
    t.length = t.recordPos;
    t.readPos = 0.0;
    t.writePos = 0;
    t.playing = true;
    t.bars = barsOf (t.length);
    sync.adoptLoop (t.length);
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
void LoopEngine::beginTail (Track& t) noexcept
{
    auto& head = t.head;
    const auto unwritten = t.length - head.position;

    if (head.mode != WriteHead::Mode::record || unwritten <= 0)
    {
        head = {};
        return;
    }

    for (int i = head.position; i < t.length; ++i)
    {
        SampleAccess::store (t.audioL.get(), i, 0.0f);
        SampleAccess::store (t.audioR.get(), i, 0.0f);
    }

    head.left = unwritten;
}

void LoopEngine::setLatency (int samples) noexcept
{
    latency = std::clamp (samples, 0, (int) (maxLatencySeconds * sampleRate));
}

void LoopEngine::toggleOverdub (int lane) noexcept
{
    auto& t = tracks[(size_t) lane];

    if (lane == cloneSource || (! t.overdubbing && isLayerPending (lane)))
    {
        tell (Notice::working, lane);
        return;
    }

    if (t.overdubbing)
    {
        endPass (lane);
    }
    else
    {
        beginPass (lane);
        t.overdubbing = true;
        t.playing = true;
    }

    events.post (t.overdubbing ? EngineEvent::overdubOn : EngineEvent::overdubOff, lane, 0);

    publish();
}

/** Play on a recording lane closes its first pass; otherwise it mutes or unmutes, and
    a lane nobody hears stops overdubbing.
*/
void LoopEngine::playOrMute (int lane) noexcept
{
    auto& t = tracks[(size_t) lane];

    if (t.recording)
    {
        closeFirstPass (lane);
    }
    else
    {
        t.playing = ! t.playing;
        events.post (t.playing ? EngineEvent::unmuted : EngineEvent::muted, lane, 0);
    }

    if (! t.playing)
        endPass (lane);

    publish();
}

/** Scene take: this lane plays, every other one is muted, and nothing overdubs. */
void LoopEngine::take (int lane) noexcept
{
    if (tracks[(size_t) lane].length == 0)
    {
        tell (Notice::empty, lane);
        return;
    }

    for (int i = 0; i < numLanes; ++i)
    {
        tracks[(size_t) i].playing = (i == lane);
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
        tell (Notice::working, lane);
        return nullptr;
    }

    fadeCut (lane);
    stopWriting (lane);
    LayerSlot* slot = nullptr;
    const auto& t = tracks[(size_t) lane];

    // The loop goes into the layer's buffer, and the lane takes the layer's spare.
    if (t.length > 0 && ! t.recording)
    {
        if (auto* const layer = layers.push (lane, LayerKind::clear))
        {
            keepLoop (lane, *layer);
            slot = &layer->slot;
        }
    }

    resetTrack (lane);
    tell (Notice::cleared, lane);
    forgetSyncIfSilent();
    publish();
    return slot;
}

/** With no loop left, the sync period goes too. */
void LoopEngine::forgetSyncIfSilent() noexcept
{
    const auto anyAudio = std::any_of (tracks.begin(), tracks.end(),
                                       [] (const Track& t) { return t.length > 0 || t.recording; });

    // A host's bar stays: the next block sets it again anyway.
    if (! anyAudio && ! sync.isFollowing())
        sync.reset();
}

void LoopEngine::muteAll() noexcept
{
    for (int lane = 0; lane < numLanes; ++lane)
    {
        auto& t = tracks[(size_t) lane];

        if (t.recording)
            closeFirstPass (lane);

        endPass (lane);
        t.playing = false;
        t.armed = LaneOp::none;
    }

    notice.store (Notice::ready);
    events.post (EngineEvent::allMuted, -1, 0);
    publish();
}

/** A first pass that fills the lane closes itself, with no minimum check. */
void LoopEngine::closeAtLimit (Track& t) noexcept
{
    t.recording = false;
    startLoop (t);
    beginTail (t);
    layerArrived ((int) (&t - tracks.data()));
    publish();
    tell (Notice::limit, (int) (&t - tracks.data()));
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
        auto& t = tracks[(size_t) lane];
        auto& s = status[(size_t) lane];
        // A first pass shows what its head has written so far.
        const auto n = t.recording ? t.head.position : t.length;

        s.length.store (n);
        s.state.store (stateOf (lane));
        s.armed.store (t.armed);
        s.playing.store (t.playing);
        s.cloneOf.store (t.cloneOf);
        s.position.store (t.length >= 1 ? (float) (t.readPos / t.length) : 0.0f);
        s.undoLayers.store (layers.undoable (lane));
        s.redoLayers.store (layers.redoable (lane));

        // The overview costs more than all the rest of the status (its probes miss the
        // cache across a long loop), so it is drawn only after the lane's audio changed,
        // and every eighth time while that goes on.
        if (t.overviewStale && (! (t.recording || t.overdubbing) || ++t.publishCount % 8 == 0))
        {
            s.drawOverview (t.audioL.get(), n);
            t.overviewStale = false;
        }
    }
}

LaneState LoopEngine::stateOf (int lane) const noexcept
{
    const auto& t = tracks[(size_t) lane];

    return t.recording ? LaneState::recording
         : t.overdubbing ? LaneState::overdubbing
         : lane == cloneTarget ? LaneState::copying
         : LaneState::idle;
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
        const auto source = (state == LaneState::copying && cloneOf >= 0 && cloneOf < numLanes) ? cloneOf : lane;
        const auto length = status[(size_t) source].length.load (std::memory_order_acquire);
        const auto n = length < 0 ? 0 : std::min (length, capacity);

        auto& clip = result.clips[(size_t) lane];
        clip.playing = status[(size_t) lane].playing.load();
        clip.cloneOf = cloneOf;
        clip.left.resize ((size_t) n);
        clip.right.resize ((size_t) n);

        // An undo or redo meanwhile exchanges the lane's buffer for another one of the
        // engine's, all of which live until the next prepare().
        auto* const left = liveAudio[(size_t) source][0].load (std::memory_order_acquire);
        auto* const right = liveAudio[(size_t) source][1].load (std::memory_order_acquire);

        for (int i = 0; i < n; ++i)
        {
            clip.left[(size_t) i] = SampleAccess::load (left, i);
            clip.right[(size_t) i] = SampleAccess::load (right, i);
        }
    }

    return result;
}

bool LoopEngine::importChunk (const Snapshot& snap, int& lane, int& position, int budget) noexcept
{
    while (lane <= numLanes - 1 && budget > 0)
    {
        const auto& clip = snap.clips[(size_t) lane];
        auto& t = tracks[(size_t) lane];
        const auto n = (int) clip.left.size();
        const auto d = (int) std::min ((double) capacity, std::round (n * sampleRate / snap.sampleRate));
        const auto e = position;
        const auto m = std::min (e + budget, d);

        importSamples (clip, snap.sampleRate, t.audioL.get(), t.audioR.get(), e, m);
        position = m;

        if (e + budget >= d)
        {
            t.length = d;
            t.playing = false;
            t.cloneOf = clip.cloneOf;
            t.overviewStale = true;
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
void LoopEngine::importSamples (const Clip& clip, double clipRate, float* left, float* right, int from, int to) const noexcept
{
    const auto n = (int) clip.left.size();

    // At the same whole-number rate, below 2^21, clipRate * j is exact and so h is j: every
    // position falls on a sample, where both products below are exact and the plain sum
    // is what fma gives. That loop costs a fraction of the general one.
    if (clipRate == sampleRate && sampleRate == std::floor (sampleRate) && sampleRate < 2097152.0)
    {
        const auto copy = [&] (const std::vector<float>& samples, float* lane)
        {
            // Up to the clip's last sample the neighbour is the next one; from there on both
            // are the last. In pieces, so that the conversion runs as plain vector code
            // ahead of the stores.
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
                    SampleAccess::store (lane, start + k, converted[(size_t) k]);
            }
        };

        copy (clip.left, left);
        copy (clip.right, right);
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

        SampleAccess::store (left, j, convert (clip.left));
        SampleAccess::store (right, j, convert (clip.right));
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
        auto& t = tracks[(size_t) k];
        t.readPos = 0.0;
        t.writePos = 0;
        t.playing = snap.clips[(size_t) k].playing;
        sync.adoptLoop (t.length);
        t.bars = t.length > 0 ? barsOf (t.length) : 0;
    }

    publish();
}

//==============================================================================
LoopEngine::LaneAudio LoopEngine::makeLaneAudio (const Clip& clip, double clipRate,
                                                 std::unique_ptr<float[]> spareLeft, std::unique_ptr<float[]> spareRight) const
{
    LaneAudio audio;
    const auto n = (int) std::min (clip.left.size(), clip.right.size());

    if (n == 0 || capacity < 1 || ! (clipRate > 0.0))
        return audio;

    audio.length = (int) std::min ((double) capacity, std::round (n * sampleRate / clipRate));

    // Past the loop nothing is read before it is written, as in the undo layers' buffers,
    // but a new buffer's pages are touched here, so that the audio thread never takes
    // their first faults; a spare one has been in use.
    const auto fill = [&] (std::unique_ptr<float[]>& buffer, std::unique_ptr<float[]>& spare)
    {
        if (spare != nullptr)
        {
            buffer = std::move (spare);
            return;
        }

        constexpr int floatsPerPage = 1024;
        buffer.reset (new float[(size_t) capacity]);

        for (int i = audio.length; i < capacity; i += floatsPerPage)
            buffer[(size_t) i] = 0.0f;

        buffer[(size_t) capacity - 1] = 0.0f;
    };

    fill (audio.left, spareLeft);
    fill (audio.right, spareRight);
    importSamples (clip, clipRate, audio.left.get(), audio.right.get(), 0, audio.length);
    audio.overview = LaneStatus::measureOverview (audio.left.get(), audio.length);
    return audio;
}

void LoopEngine::installBank (const Snapshot& snap, std::array<LaneAudio, numLanes>& audio) noexcept
{
    reset();

    for (int lane = 0; lane < numLanes; ++lane)
    {
        auto& t = tracks[(size_t) lane];
        auto& a = audio[(size_t) lane];

        if (a.holdsBuffers())
        {
            std::swap (t.audioL, a.left);
            std::swap (t.audioR, a.right);
            publishAudio (lane);
            status[(size_t) lane].showOverview (a.overview);
        }

        t.length = a.holdsBuffers() ? a.length : 0;
        t.playing = false;
        t.cloneOf = snap.clips[(size_t) lane].cloneOf;
        t.overviewStale = ! a.holdsBuffers();
    }

    finishImport (snap);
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
    resetTrack (lane);

    auto& t = tracks[(size_t) lane];

    if (audio.holdsBuffers())
    {
        std::swap (t.audioL, audio.left);
        std::swap (t.audioR, audio.right);
        publishAudio (lane);
        t.length = audio.length;
        status[(size_t) lane].showOverview (audio.overview);
    }

    t.overviewStale = ! audio.holdsBuffers();

    if (t.length == 0)
    {
        forgetSyncIfSilent();
        publish();
        return;
    }

    sync.adoptLoop (t.length);
    t.bars = barsOf (t.length);
    t.anchorBar = sync.getBar();

    if (quantise && sync.isBetweenBoundaries())
    {
        // Muted lanes keep their phase, so the head is placed to reach the loop's start
        // on the boundary; a host's bars count the loop from that bar line.
        const auto wait = sync.samplesToBoundary() % t.length;
        t.readPos = (double) ((t.length - wait) % t.length);
        t.anchorBar += 1;
        t.armed = LaneOp::playMute;
        events.post (EngineEvent::armed, lane, (int) LaneOp::playMute);
    }
    else
    {
        t.readPos = 0.0;
        t.playing = true;
    }

    publish();
}
