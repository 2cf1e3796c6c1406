#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ChunkedChannel.h"
#include "EngineEvents.h"
#include "LaneCodes.h"
#include "LaneStatus.h"
#include "LayerStore.h"
#include "Snapshot.h"
#include "SyncClock.h"
#include "WriteHead.h"

//==============================================================================
/** The real-time heart of the looper: six lanes of loop audio with their read
    heads, morph state and effects.

    The audio thread owns it. prepare() runs on the message side while no block runs;
    makeLaneAudio() on the message side; snapshot(), the published status and events,
    and the selection from any thread. Every other function is for the audio thread,
    as each one's comment says.
*/
class LoopEngine
{
public:
    static constexpr int numLanes = numEngineLanes;

    //==============================================================================
    /** The knob values of one lane, read for every sample. */
    struct Knobs
    {
        float rate = 1.0f;
        float motion = 0.35f;
        float dirt = 0.0f;
        float echo = 0.0f;
        float tone = 0.85f;
        float level = 0.8f;
        float pan = 0.0f;
        MorphMode mode = MorphMode::original;

        /** What an overdub keeps of the loop under it: each sample becomes old * feedback
            + input. At 1 (and for anything not below it, or not a number) the old sample
            stays whole. The pass's ends crossfade to it and back (see WriteHead).
        */
        float feedback = 1.0f;
    };

    /** The result of one processReferenceSample() call: each lane's finished output and their sum. */
    struct Frame
    {
        std::array<std::array<float, 2>, numLanes> lanes {};
        std::array<float, 2> mix {};
    };

    /** Where process() puts a block: both channels of every lane, numSamples each; a lane
        with nothing to play gets silence. Set `mix` to have the lanes' sum too.
    */
    struct LaneOutputs
    {
        std::array<std::array<float*, 2>, numLanes> lanes {};
        std::array<float*, 2> mix {};
    };

    /** The longest run process() renders without looking up from the lanes. */
    static constexpr int maxRun = 512;

    //==============================================================================
    /** The memory a lane owns: its loop's channels, chunk tables covering getCapacity()
        samples that hold chunks of the engine's pool only where the loop has audio (a reset
        gives them back), and its echo lines.
    */
    struct LaneMemory
    {
        std::array<std::unique_ptr<ChunkedChannel>, 2> audio;
        std::vector<float> echoL;
        std::vector<float> echoR;
    };

    /** Everything else of a lane: its loop's length, what it does, its heads and what its
        effects carry from one sample to the next. An empty lane is the default value.
    */
    struct LaneState
    {
        int length = 0;
        LaneOp armed = LaneOp::none;
        int cloneOf = -1;
        bool recording = false;
        bool overdubbing = false;
        bool playing = false;

        // The heads: where the loop is read and written, and how far a first pass has recorded.
        double readPos = 0.0;
        int writePos = 0;
        int recordPos = 0;

        // Writes the input of a first pass or an overdub, the latency offset late.
        WriteHead head;

        // The running overdub pass saves what it overwrites here, once per position: its
        // undo layer's channels (null when the pass has none).
        std::array<ChunkedChannel*, 2> pass {};
        int passSaved = 0;

        // Following a host: the bars the loop spans (0 until known) and the host's bar
        // its recording started on, where the loop's start falls again every `bars` bars.
        int bars = 0;
        std::int64_t anchorBar = 0;

        // What the render carries from one sample to the next: the glides, the morph
        // head, the tone filter (with its knob, so that the coefficient is worked out only
        // when the knob moves), and where the echo lines are written and how much of them
        // this loop has filled.
        float gain = 0.0f;
        float speed = 1.0f;
        MorphMode lastMode = MorphMode::original;
        double driftPhase = 0.0;
        double stutterStart = 0.0;
        double stutterCount = 0.0;
        float toneKnob = -1.0f;
        float toneCoeff = 0.0f;
        float lowL = 0.0f;
        float lowR = 0.0f;
        int echoWrite = 0;
        int echoFill = 0;

        // The overview: the audio changed since it was drawn, and the publishes since, of
        // which every eighth draws it while a pass writes.
        bool overviewStale = false;
        int publishCount = 0;
    };

    /** One lane: written only by the audio thread; tests read it through viewLane(). */
    struct Lane
    {
        LaneMemory memory;
        LaneState state;
    };

    //==============================================================================
    /** A read-only window on one lane for tests and benchmarks; the processor never
        needs one. It reads the lane as it is at each call, so one view follows the lane
        while blocks run. Read it on the thread that runs the blocks, or while none runs;
        it is valid as long as the engine.
    */
    class LaneView
    {
    public:
        explicit LaneView (const Lane& laneToView) noexcept
            : lane (laneToView)
        {}

        /** One channel of the loop, getCapacity() samples, silent where it holds no chunk. */
        class Channel
        {
        public:
            explicit Channel (const ChunkedChannel& c) noexcept
                : channel (c)
            {}

            float operator[] (size_t index) const noexcept { return channel.read ((int) index); }
            float operator[] (int index) const noexcept { return channel.read (index); }
            std::vector<float> copy (int count) const
            {
                std::vector<float> samples ((size_t) count);

                for (int i = 0; i < count; ++i)
                    samples[(size_t) i] = channel.read (i);

                return samples;
            }

            /** Chunks the channel holds. */
            int chunks() const noexcept { return channel.countHeld(); }
            const ChunkedChannel& table() const noexcept { return channel; }

        private:
            const ChunkedChannel& channel;
        };

        /** The loop: its length and its channels. */
        int length() const noexcept { return lane.state.length; }
        Channel left() const noexcept { return Channel { *lane.memory.audio[0] }; }
        Channel right() const noexcept { return Channel { *lane.memory.audio[1] }; }

        /** What the lane does. */
        LaneOp armed() const noexcept { return lane.state.armed; }
        bool isRecording() const noexcept { return lane.state.recording; }
        bool isOverdubbing() const noexcept { return lane.state.overdubbing; }
        bool isPlaying() const noexcept { return lane.state.playing; }
        int cloneOf() const noexcept { return lane.state.cloneOf; }

        /** The heads: the read position, the loop's write position, how far a first pass
            has recorded, and the head that writes the input (a pass or its tail).
        */
        double readPosition() const noexcept { return lane.state.readPos; }
        int writePosition() const noexcept { return lane.state.writePos; }
        int recordPosition() const noexcept { return lane.state.recordPos; }
        bool isWriting() const noexcept { return lane.state.head.isActive(); }
        bool isClosing() const noexcept { return lane.state.head.isClosing(); }
        int headPosition() const noexcept { return lane.state.head.position; }

        /** Following a host: the bars the loop spans and the host's bar it counts from. */
        int bars() const noexcept { return lane.state.bars; }
        std::int64_t anchorBar() const noexcept { return lane.state.anchorBar; }

        /** What the render carries from one sample to the next, for the tests that check an
            effect's memory and for models of the render that start where the lane stands:
            the glides, the morph head, the tone filter (channel 0 left, 1 right) and the
            echo lines.
        */
        float gain() const noexcept { return lane.state.gain; }
        float speed() const noexcept { return lane.state.speed; }
        MorphMode lastMode() const noexcept { return lane.state.lastMode; }
        double driftPhase() const noexcept { return lane.state.driftPhase; }
        double stutterStart() const noexcept { return lane.state.stutterStart; }
        double stutterCount() const noexcept { return lane.state.stutterCount; }
        float toneKnob() const noexcept { return lane.state.toneKnob; }
        float toneCoeff() const noexcept { return lane.state.toneCoeff; }
        float toneMemory (int channel) const noexcept { return channel == 0 ? lane.state.lowL : lane.state.lowR; }
        const std::vector<float>& echoLine (int channel) const noexcept { return channel == 0 ? lane.memory.echoL : lane.memory.echoR; }
        int echoWrite() const noexcept { return lane.state.echoWrite; }
        int echoFill() const noexcept { return lane.state.echoFill; }

    private:
        const Lane& lane;
    };

    /** Where a host stands at a block's first sample, for followHost(). */
    struct HostTime
    {
        double samplesPerBar = 0.0;

        /** Bars from the host's bar 0, with the fraction of the bar this sample is into. */
        double bar = 0.0;

        /** The host's resolution in samples: a locked lane this far from its place or less
            is steered back; farther, it is put back.
        */
        double tolerance = 1.0;

        /** The host's position broke (a jump, a loop region's return, a start): every lane
            goes to its place at once.
        */
        bool reanchor = false;
    };

    /** What undo() or redo() did. */
    struct LayerChange
    {
        /** What was taken back or put back; none when nothing was (the notice says why). */
        LayerKind kind = LayerKind::none;

        /** An undo of a partial pass completes its layer first, a budget per block in
            beginBlock(); the lane plays on as it was until then.
        */
        bool pending = false;

        /** A clear's: the values kept on the other side of it (see clear()). The caller
            exchanges them with the lane's own: reads them into the lane's knobs, and writes
            the knobs the lane had into them, for the way back.
        */
        LayerSlot* slot = nullptr;
    };

    /** The layers prepare() makes room for: three per lane. Each takes chunks only for what
        its change touched.
    */
    static constexpr int defaultLayerBuffers = LayerStore::guaranteedLayers * numEngineLanes;

    /** The most chunks the engine's pool owns at once (4 GB of audio): a ceiling, not a
        reservation; it sizes only the pool's rings.
    */
    static constexpr int maxPoolChunks = 16384;

    //==============================================================================
    /** The snapshot types of Snapshot.h, under the names the processor knows them by. */
    using Clip = ::Clip;
    using Snapshot = ::Snapshot;

    //==============================================================================
    LoopEngine();
    ~LoopEngine();

    /** Makes every lane's chunk table for `seconds` of audio at `rate`, and `layerBuffers`
        undo layers' tables, and fills the memory reserve; does nothing when the rate is
        unchanged and the engine is already prepared. Forgets the undo history. Message
        side, while no block runs: it allocates.
    */
    void prepare (double rate, double seconds, int layerBuffers = defaultLayerBuffers);

    /** The filler: takes back what the audio thread gave back and tops the memory reserve
        up to what recordings, overdubs and copies can take before the next call (see
        getReserveTarget()). Message side, about 30 times a second; never the audio thread.
    */
    ChunkPool::RefillResult refillMemory() noexcept;

    /** Chunks the reserve is filled to: enough for every lane to record or overdub for
        `fillerGapSeconds`, plus room for copies. What prepare() set; any thread.
    */
    int getReserveTarget() const noexcept { return reserveTarget.load (std::memory_order_relaxed); }
    int getReserveFloor() const noexcept { return reserveFloor; }

    /** The longest gap between two refills the reserve is sized for. */
    static constexpr double fillerGapSeconds = 0.5;

    /** The pool lanes and layers take chunks from: the filler side and tests. */
    ChunkPool& getPool() const noexcept { return *pool; }

    /** Empties one lane: its state goes back to the default, its memory keeps its contents.
        Audio thread.
    */
    void resetLane (int lane) noexcept;

    /** Advances a running clone by at most maxCopy samples per channel, then with what
        is left of that budget the undo layers being completed. Audio thread, at a block's start.
    */
    void beginBlock (int maxCopy) noexcept;

    //==============================================================================
    /** A pedal on the selected lane: runs at once, or with `quantise` waits for the
        next boundary; a second tap on a waiting lane cancels it. Audio thread.
    */
    void action (Action a, bool quantise) noexcept;

    /** Runs one lane operation at once, as action() does unquantised and a boundary does
        for an armed lane. Audio thread.
    */
    void execute (int lane, LaneOp op) noexcept;

    /** Starts copying the lane into the next free one, a budget per block in beginBlock();
        the notice says why when it cannot. Audio thread.
    */
    void beginClone (int lane) noexcept;

    /** Empties a lane, as an undoable layer when it held a loop. Returns that layer's slot
        for the caller to fill with the lane's knobs, which undo() hands back; nullptr
        when no layer was made. Audio thread.
    */
    LayerSlot* clear (int lane) noexcept;

    /** Closes first passes, ends overdubs, mutes every lane and cancels what waits. Audio thread. */
    void muteAll() noexcept;

    //==============================================================================
    /** Takes back the lane's last overdub pass, first recording or clear. A running
        overdub ends first and is what is taken back; so is a first pass being recorded.
        Audio thread.
    */
    LayerChange undo (int lane) noexcept;

    /** Puts back what undo() last took back on the lane, unless a new change came since.
        Audio thread.
    */
    LayerChange redo (int lane) noexcept;

    /** True while an undo waits for its layer to be completed. Audio thread. */
    bool isLayerPending (int lane) const noexcept { return layerJobs[(size_t) lane].left > 0; }

    /** The undo history, for tests and benchmarks. Audio thread, or while no block runs. */
    const LayerStore& getLayers() const noexcept { return layers; }

    //==============================================================================
    /** Host tempo (HostSync.cpp). At a block's start, before any command: the sync period
        becomes the host's bar, with its boundaries on the host's bar lines. A lane in
        Original at RATE 1 is locked: its head goes to the host's bar position modulo its
        bars and moves at the speed that plays those bars in the host's bar length. Other
        lanes run at their own speed times that ratio, and are put in place when the host's
        position breaks. Audio thread.
    */
    void followHost (const HostTime& time, const std::array<Knobs, numLanes>& knobs) noexcept;

    /** The transport stopped and the lanes follow it: the clock stands and they fall
        silent. Audio thread.
    */
    void holdHost() noexcept { sync.hold(); }

    /** Back to the first loop's period, running on from where the host left it. Audio thread. */
    void leaveHost() noexcept { sync.leaveHost(); }

    /** Audio thread. */
    bool isFollowingHost() const noexcept { return sync.isFollowing(); }

    /** The knobs as the render reads them while following a host: each lane's rate times
        its tempo ratio, and silence while held. Unchanged when not following. Audio thread.
    */
    void applyHostSpeeds (std::array<Knobs, numLanes>& knobs) const noexcept;

    //==============================================================================
    /** Renders a block with the knobs held: each lane a run of samples at a time, the runs
        cut wherever one lane can change another (a sync boundary with an operation armed,
        a first pass reaching the limit). The caller cuts blocks at MIDI events, after
        which the knobs change. The same output as processReferenceSample(), bit for bit.
        Audio thread.
    */
    void process (const float* inputL, const float* inputR, int numSamples,
                  const std::array<Knobs, numLanes>& knobs, const LaneOutputs& out) noexcept;

    /** The reference process() is checked against: one sample of every lane, each stage in
        turn. Defined only in the tests' reference library (tests/reference), which the tests
        and benchmarks link; the plug-ins do not carry it. Audio thread.
    */
    Frame processReferenceSample (std::array<float, 2> input, const std::array<Knobs, numLanes>& knobs) noexcept;

    /** Stores every lane's status for the other threads (see getStatus()). Audio thread. */
    void publish() noexcept;

    //==============================================================================
    /** Copies the six lanes; it allocates. Any thread, also while the audio thread runs, as
        long as no install drops lane tables meanwhile: RestoreHandOff::capture() holds the
        hand-off's lock for that. Chunks the audio thread gives back meanwhile wait for it.
    */
    Snapshot snapshot() const;

    /** Imports up to `budget` samples of a snapshot, converting its rate; returns
        true once every lane is in and the engine's shared state is restored. Audio thread.
    */
    bool importChunk (const Snapshot& snapshot, int& lane, int& position, int budget) noexcept;

    //==============================================================================
    /** One lane's loop already in chunk tables of the engine's pool, capacity and rate,
        made away from the audio thread, so that putting it in is an exchange of tables.
        After an install it holds the lane's old tables, which its owner drops off the audio
        thread (their chunks go back to the pool).
    */
    struct LaneAudio
    {
        std::array<std::unique_ptr<ChunkedChannel>, 2> channels;
        int length = 0;

        /** The lane's overview, measured with the audio. */
        LaneStatus::Overview overview {};

        /** An empty lane needs no tables: the lane keeps its own. */
        bool holdsBuffers() const noexcept { return channels[0] != nullptr && channels[1] != nullptr; }
    };

    /** Converts a clip as importChunk() does, into chunk tables for the current capacity
        and rate, taking chunks for the loop's length only. Message side, never the audio
        thread (it allocates), and not while prepare() runs. Holds no tables when the pool
        has no memory left.
    */
    LaneAudio makeLaneAudio (const Clip& clip, double clipRate) const;

    /** Reads the next `count` samples of a stored clip into `into`; false when it fails. */
    using SampleSource = std::function<bool (float* into, int count)>;

    /** True when a clip at `clipRate` goes in sample for sample, as readLaneAudio() takes it. */
    bool takesAsIs (double clipRate) const noexcept;

    /** The same as makeLaneAudio() for a clip at a rate takesAsIs() accepts, of `count`
        samples per channel, all the left ones then all the right, read from `source` a
        piece at a time straight into the tables: the clip is never held whole. Holds no
        tables when the pool has no memory left or the source fails (it may then have read
        only part of the clip). Message side, never the audio thread.
    */
    LaneAudio readLaneAudio (int count, const SampleSource& source) const;

    /** A whole bank at once, the same as importChunk() over it: every lane empties and
        takes its LaneAudio, then the sync period and play states come from the snapshot.
        Audio thread.
    */
    void installBank (const Snapshot& snapshot, std::array<LaneAudio, numLanes>& audio) noexcept;

    /** One lane of a bank that goes in a lane at a time, after a reset(): the lane takes its
        LaneAudio and stays silent; with `last` the sync period and play states then come
        from the snapshot, as installBank() ends. Only the snapshot's flags, rate and sync
        length are read. Audio thread.
    */
    void installBankLane (const Snapshot& snapshot, int lane, LaneAudio& audio, bool last) noexcept;

    /** False while a clone or an undo is copying into or out of the lane: an install
        waits. Audio thread.
    */
    bool canInstall (int lane) const noexcept;

    /** One lane's new loop, the other lanes untouched: what the lane was doing stops and
        its undo history goes. It plays at once, or with `quantise` from the next boundary
        while a period runs; with no period running its length becomes the period.
        Audio thread.
    */
    void installLane (int lane, LaneAudio& audio, bool quantise) noexcept;

    //==============================================================================
    /** Shortest phrase that closePhrase keeps, in samples. Audio thread, or while no block runs. */
    int minimumPhrase() const noexcept;

    /** The tanh of the dirt and echo stages: within 2 ulp of std::tanh for every finite
        float, at a third of its cost. Any thread.
    */
    static float fastTanh (float x) noexcept;

    //==============================================================================
    /** The latency offset in samples that passes started from now on write their input
        shifted back by (see WriteHead.h): 0 up to a second's worth. Audio thread.
    */
    void setLatency (int samples) noexcept;

    /** Audio thread. */
    int getLatency() const noexcept { return latency; }

    static constexpr double maxLatencySeconds = 1.0;

    //==============================================================================
    /** Empties every lane and forgets the sync period: where prepare() and a restore
        start. Audio thread, or inside prepare().
    */
    void reset() noexcept;

    //==============================================================================
    /** The selected lane, which the pedals act on. Any thread. */
    int getSelected() const noexcept { return selected.load(); }
    void setSelected (int lane) noexcept { selected.store (lane); }

    /** Scene: play takes a lane alone, at the slow glide. Audio thread. */
    bool isScene() const noexcept { return scene; }
    void setScene (bool on) noexcept { scene = on; }

    /** The newest notice. Any thread; setNotice() posts it for the selected lane, on the
        audio thread.
    */
    Notice getNotice() const noexcept { return notice.load(); }
    void setNotice (Notice n) noexcept { postNotice (n, selected.load()); }

    /** The newest event or notice, for the status line. Any thread. */
    EventReport getLatestEvent() const noexcept { return events.latest(); }

    /** Posts an event the engine does not see itself (the processor's morph). Audio thread. */
    void report (EngineEvent e, int lane, int value = 0) noexcept { events.post (e, lane, value); }

    /** Published status. Any thread. */
    const LaneStatus& getStatus (int lane) const noexcept { return status[(size_t) lane]; }
    double getPublishedRate() const noexcept { return publishedRate.load(); }
    int getPublishedSyncLength() const noexcept { return publishedSyncLength.load(); }

    /** Publishes a lane's morph mode, which the processor owns. Audio thread. */
    void publishMode (int lane, MorphMode mode) noexcept { status[(size_t) lane].mode.store (mode, std::memory_order_release); }

    /** Samples from the last publish to the next sync boundary (0 on one, or while no
        period runs): what an armed lane still waits. Any thread.
    */
    int getPublishedSamplesToBoundary() const noexcept { return publishedToBoundary.load(); }

    /** A read-only view of one lane, for tests and benchmarks (see LaneView). */
    LaneView viewLane (int lane) const noexcept { return LaneView { lanes[(size_t) lane] }; }

    /** What prepare() set: any thread, but not while prepare() runs. */
    double getSampleRate() const noexcept { return sampleRate; }
    int getCapacity() const noexcept { return capacity; }

    /** The sync clock and a running clone. Audio thread. */
    int getSyncLength() const noexcept { return sync.getPeriod(); }
    std::uint64_t getClock() const noexcept { return sync.getPhase(); }
    int getCloneSource() const noexcept { return cloneSource; }
    int getCloneTarget() const noexcept { return cloneTarget; }
    int getClonePosition() const noexcept { return clonePos; }

    /** The per-sample glide of gain and speed: fast normally, slow while scene is on.
        Any thread, but not while prepare() runs.
    */
    float getFastCoeff() const noexcept { return fastCoeff; }
    float getSlowCoeff() const noexcept { return slowCoeff; }

private:
    //==============================================================================
    // First, so that it outlives every table of the lanes and layers below.
    std::unique_ptr<ChunkPool> pool;
    std::atomic<int> reserveTarget { 0 };  // a host may prepare on a thread of its own while the timer refills
    int reserveFloor = 0;

    SyncClock sync;
    std::array<LaneStatus, numLanes> status {};
    std::atomic<double> publishedRate { 48000.0 };
    std::atomic<int> selected { 0 };
    std::atomic<Notice> notice { Notice::ready };
    EventStore events;
    std::atomic<int> publishedSyncLength { 0 };
    std::atomic<int> publishedToBoundary { 0 };

    std::array<Lane, numLanes> lanes {};
    double sampleRate = 48000.0;
    int capacity = 0;
    int cloneTarget = -1;
    int latency = 0;
    bool scene = false;

    //==============================================================================
    /** Sets the notice and posts it as the newest event. */
    void postNotice (Notice n, int lane) noexcept
    {
        notice.store (n);
        events.post (EngineEvent::notice, lane, (int) n);
    }

    LaneOp resolve (Action a, int lane) noexcept;
    void request (int lane, LaneOp op, bool quantise) noexcept;
    void cancelTakesExcept (int lane) noexcept;
    void runArmed() noexcept;

    void startRecording (int lane) noexcept;
    void closeFirstPass (int lane) noexcept;
    void toggleOverdub (int lane) noexcept;
    void playOrMute (int lane) noexcept;
    void takeScene (int lane) noexcept;
    void startLoop (Lane& lane) noexcept;

    int freeLaneAfter (int lane) const noexcept;
    int copyClone (int maxCopy) noexcept;
    int takeCopyChunks (Lane& lane, int from, int to) noexcept;
    bool waitForMemory() noexcept;
    void releaseAudio (Lane& lane) noexcept;

    // The memory reserve (LoopEngine.cpp). Both render paths call prepareMemory() where a
    // run or a sample starts; the block path cuts its runs where it can act.
    void prepareMemory() noexcept;
    bool recordingHasRoom (Lane& lane) noexcept;
    bool takePair (const std::array<ChunkedChannel*, 2>& channels, int position) noexcept;
    void closeForMemory (int lane) noexcept;
    void extendPass (int lane) noexcept;
    int passCheckDistance (const Lane& lane) const noexcept;

    /** A running pass makes sure of its layer's chunks every this many saved positions. */
    static constexpr int passCheckStep = 4096;

    /** Samples from `position` to the end of its chunk. */
    static int chunkRoom (int position) noexcept { return ChunkedChannel::chunkSize - (position & ChunkedChannel::chunkMask); }

    // A clone that has waited this long for memory gives up (LoopEngine.cpp).
    std::uint64_t cloneStalledSince = 0;
    bool cloneStalled = false;

    // Samples rendered since prepare(), the clock a waiting copy measures its wait by.
    std::uint64_t samplesRun = 0;
    void finishClone() noexcept;

    void closeAtLimit (Lane& lane) noexcept;
    void beginTail (Lane& lane) noexcept;
    void forgetSyncIfSilent() noexcept;
    void followHostLane (int lane, const HostTime& time, const Knobs& laneKnobs) noexcept;

    // The undo layers (Layers.cpp).
    bool beginPass (int lane) noexcept;
    void endPass (int lane) noexcept;
    void stopWriting (int lane) noexcept;
    void fadeCut (int lane) noexcept;
    void settleHead (int lane) noexcept;
    bool layerArrived (int lane) noexcept;
    void tellIfUnrecorded (bool recorded, int lane) noexcept;
    void exchangeAudio (int lane, int buffer) noexcept;
    void exchangeHeld (int lane, int buffer) noexcept;
    void restoreLoop (int lane, const Layer& layer) noexcept;
    void keepLoop (int lane, Layer& layer) noexcept;
    bool refusesLayerChange (int lane) noexcept;
    LayerChange takeBack (int lane, Layer& layer) noexcept;
    LayerChange putBack (int lane, Layer& layer) noexcept;
    bool beginUndoPass (int lane, const Layer& layer) noexcept;
    int runLayerJobs (int budget) noexcept;
    void finishUndoPass (int lane) noexcept;
    void publishAudio (int lane) noexcept;

    // The reference path, defined only in tests/reference/ReferenceRender.cpp.
    void renderLane (int lane, const Knobs& k, float inL, float inR, Frame& frame) noexcept;
    void recordSample (Lane& lane, float inL, float inR) noexcept;
    std::array<float, 2> playSample (Lane& lane, const Knobs& k, float inL, float inR) noexcept;

    // The block path (BlockRender.cpp).
    int runLength (int remaining) const noexcept;
    void renderRun (int index, const Knobs& knobs, const float* inL, const float* inR, int count, float* outL, float* outR) noexcept;
    void recordRun (Lane& lane, const float* inL, const float* inR, int samples) noexcept;
    void playRun (Lane& lane, const Knobs& knobs, const float* inL, const float* inR, int count, float* outL, float* outR,
                  bool writes = true) noexcept;

    LaneActivity activityOf (int lane) const noexcept;

    void importSamples (const Clip& clip, double clipRate, const std::array<ChunkedChannel*, 2>& channels, int from, int to) const noexcept;
    void finishImport (const Snapshot& snapshot) noexcept;
    void takeLaneAudio (int lane, LaneAudio& audio) noexcept;
    void takeBankLane (const Snapshot& snapshot, int lane, LaneAudio& audio) noexcept;
    bool adoptChunks (LaneAudio& audio, int length) const;
    void startInstalled (int lane, bool quantise) noexcept;

    //==============================================================================
    int cloneSource = -1;
    int clonePos = 0;

    /** An undo of a partial pass: the positions of the lane still to copy into its layer. */
    struct LayerJob
    {
        int from = 0;
        int left = 0;
    };

    LayerStore layers;
    std::array<LayerJob, numLanes> layerJobs {};

    // Each lane's tables as snapshot() on other threads reads them: an install exchanges them.
    std::array<std::array<std::atomic<const ChunkedChannel*>, 2>, numLanes> liveAudio {};

    // The block's input with what is not finite made silence, a run at a time.
    std::array<float, maxRun> cleanL {}, cleanR {};
    float fastCoeff = 0.0026f;
    float slowCoeff = 0.00026f;

    // The host's bar in samples, as the last followHost() had it, and the speed each locked
    // lane is steered by on top of its tempo ratio, to close its distance from its place.
    double hostBarLength = 0.0;
    std::array<float, numLanes> hostNudges {};

    /** The bars a loop of `length` spans at the running period (1 without one). */
    int barsOf (int length) const noexcept;

    LoopEngine (const LoopEngine&) = delete;
    LoopEngine& operator= (const LoopEngine&) = delete;
};
