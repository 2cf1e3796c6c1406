#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Codes.h"
#include "EngineEvents.h"
#include "LaneStatus.h"
#include "Snapshot.h"
#include "SyncClock.h"

//==============================================================================
/** The real-time heart of the looper: six lanes of loop audio with their read
    heads, morph state and effects. Everything but prepare() and snapshot() runs
    on the audio thread.
*/
class LoopEngine
{
public:
    static constexpr int numLanes = numEngineLanes;

    //==============================================================================
    /** The eight knob values of one lane, read for every sample. */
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
    struct LaneBuffers
    {
        std::array<std::array<float*, 2>, numLanes> lanes {};
        std::array<float*, 2> mix {};
    };

    /** The longest run process() renders without looking up from the lanes. */
    static constexpr int maxRun = 512;

    //==============================================================================
    /** One lane's audio and the state of its heads and effects. Written only by the
        audio thread; others see it through getTrack().
    */
    struct Track
    {
        std::unique_ptr<float[]> audioL;
        std::unique_ptr<float[]> audioR;
        std::vector<float> echoL;
        std::vector<float> echoR;
        int length = 0;
        int recordPos = 0;
        int writePos = 0;
        LaneOp armed = LaneOp::none;
        int cloneOf = -1;
        int publishCount = 0;
        int echoWrite = 0;
        int echoFill = 0;
        MorphMode lastMode = MorphMode::original;
        bool recording = false;
        bool overdubbing = false;
        bool playing = false;
        bool overviewStale = false;     // the audio changed since the overview was drawn
        double readPos = 0.0;
        double driftPhase = 0.0;
        double stutterStart = 0.0;
        double stutterCount = 0.0;
        float gain = 0.0f;
        float speed = 1.0f;
        float toneKnob = -1.0f;
        float toneCoeff = 0.0f;
        float lowL = 0.0f;
        float lowR = 0.0f;
    };

    //==============================================================================
    /** The snapshot types of Snapshot.h, under the names the processor knows them by. */
    using Clip = ::Clip;
    using Snapshot = ::Snapshot;

    //==============================================================================
    LoopEngine() = default;

    /** Allocates every lane for `seconds` of audio at `rate`; does nothing when the
        rate is unchanged and the engine is already prepared.
    */
    void prepare (double rate, double seconds);

    /** Empties one lane; its buffers keep their contents. */
    void resetTrack (int lane) noexcept;

    /** Advances a running clone by at most maxCopy samples per channel. */
    void beginBlock (int maxCopy) noexcept;

    //==============================================================================
    /** A pedal on the selected lane: runs at once, or with `quantise` waits for the
        next boundary; a second tap on a waiting lane cancels it.
    */
    void action (Action a, bool quantise) noexcept;

    /** Runs one lane operation at once, as action() does unquantised and a boundary does for an armed lane. */
    void execute (int lane, LaneOp op) noexcept;

    void beginClone (int lane) noexcept;
    void clear (int lane) noexcept;
    void muteAll() noexcept;

    //==============================================================================
    /** Renders a block with the knobs held: each lane a run of samples at a time, the runs
        cut wherever one lane can change another (a sync boundary with an operation armed,
        a first pass reaching the limit). The caller cuts blocks at MIDI events, after
        which the knobs change. The same output as processReferenceSample(), bit for bit.
    */
    void process (const float* inputL, const float* inputR, int numSamples,
                  const std::array<Knobs, numLanes>& knobs, const LaneBuffers& out) noexcept;

    /** The reference process() is checked against: one sample of every lane, each stage in
        turn. For tests and benchmarks; the processor renders blocks.
    */
    Frame processReferenceSample (std::array<float, 2> input, const std::array<Knobs, numLanes>& knobs) noexcept;

    void publish() noexcept;

    //==============================================================================
    /** Copies the six lanes; safe from any thread while the audio thread runs. */
    Snapshot snapshot() const;

    /** Imports up to `budget` samples of a snapshot, converting its rate; returns
        true once every lane is in and the engine's shared state is restored.
    */
    bool importChunk (const Snapshot& snapshot, int& lane, int& position, int budget) noexcept;

    //==============================================================================
    /** Shortest phrase that closePhrase keeps, in samples. */
    int minimumPhrase() const noexcept;

    /** The tanh of the dirt and echo stages: within 2 ulp of std::tanh for every finite
        float, at a third of its cost.
    */
    static float fastTanh (float x) noexcept;

    //==============================================================================
    /** Empties every lane and forgets the sync period: where prepare() and a restore start. */
    void reset() noexcept;

    //==============================================================================
    int getSelected() const noexcept                        { return selected.load(); }
    void setSelected (int lane) noexcept                    { selected.store (lane); }
    bool isScene() const noexcept                           { return scene; }
    void setScene (bool on) noexcept                        { scene = on; }
    Notice getNotice() const noexcept                       { return notice.load(); }
    void setNotice (Notice n) noexcept                      { tell (n, selected.load()); }

    /** The newest event or notice, for the status line: safe from any thread. */
    EventReport getLatestEvent() const noexcept             { return events.latest(); }

    /** Posts an event the engine does not see itself (the processor's morph). Audio thread. */
    void report (EngineEvent e, int lane, int value = 0) noexcept   { events.post (e, lane, value); }

    /** Published status: safe from any thread. */
    const LaneStatus& getStatus (int lane) const noexcept   { return status[(size_t) lane]; }
    void publishMode (int lane, MorphMode mode) noexcept     { status[(size_t) lane].mode.store (mode, std::memory_order_release); }
    double getPublishedRate() const noexcept                 { return publishedRate.load(); }
    int getPublishedSyncLength() const noexcept              { return publishedSyncLength.load(); }

    /** Samples from the last publish to the next sync boundary (0 on one, or while no
        period runs): what an armed lane still waits.
    */
    int getPublishedSamplesToBoundary() const noexcept       { return publishedToBoundary.load(); }

    /** The audio thread's own state, for the processor on that thread and for tests. */
    const Track& getTrack (int lane) const noexcept         { return tracks[(size_t) lane]; }
    double getSampleRate() const noexcept                   { return sampleRate; }
    int getCapacity() const noexcept                        { return capacity; }
    int getSyncLength() const noexcept                      { return sync.getPeriod(); }
    std::uint64_t getClock() const noexcept                 { return sync.getPhase(); }
    int getCloneSource() const noexcept                     { return cloneSource; }
    int getCloneTarget() const noexcept                     { return cloneTarget; }
    int getClonePosition() const noexcept                   { return clonePos; }

    /** The per-sample glide of gain and speed: fast normally, slow while scene is on. */
    float getFastCoeff() const noexcept                     { return fastCoeff; }
    float getSlowCoeff() const noexcept                     { return slowCoeff; }

private:
    //==============================================================================
    SyncClock sync;
    std::array<LaneStatus, numLanes> status {};
    std::atomic<double> publishedRate { 48000.0 };
    std::atomic<int> selected { 0 };
    std::atomic<Notice> notice { Notice::ready };
    EventStore events;
    std::atomic<int> publishedSyncLength { 0 };
    std::atomic<int> publishedToBoundary { 0 };

    std::array<Track, numLanes> tracks {};
    double sampleRate = 48000.0;
    int capacity = 0;
    int cloneTarget = -1;
    bool scene = false;

    //==============================================================================
    /** Sets the notice and posts it as the newest event. */
    void tell (Notice n, int lane) noexcept                 { notice.store (n); events.post (EngineEvent::notice, lane, (int) n); }

    LaneOp resolve (Action a, int lane) noexcept;
    void request (int lane, LaneOp op, bool quantise) noexcept;
    void cancelTakesExcept (int lane) noexcept;
    void runArmed() noexcept;

    void startRecording (int lane) noexcept;
    void closeFirstPass (int lane) noexcept;
    void toggleOverdub (int lane) noexcept;
    void playOrMute (int lane) noexcept;
    void take (int lane) noexcept;
    void startLoop (Track& track) noexcept;

    int freeLaneAfter (int lane) const noexcept;
    void finishClone() noexcept;

    void closeAtLimit (Track& track) noexcept;

    // The reference path (ReferenceRender.cpp).
    void renderLane (int lane, const Knobs& k, float inL, float inR, Frame& frame) noexcept;
    void recordSample (Track& track, float inL, float inR) noexcept;
    std::array<float, 2> playSample (Track& track, const Knobs& k, float inL, float inR) noexcept;

    // The block path (BlockRender.cpp).
    int runLength (int remaining) const noexcept;
    void renderRun (int lane, const Knobs& k, const float* inL, const float* inR, int n, float* outL, float* outR) noexcept;
    void recordRun (Track& track, const float* inL, const float* inR, int n) noexcept;
    void playRun (Track& track, const Knobs& k, const float* inL, const float* inR, int n, float* outL, float* outR) noexcept;

    LaneState stateOf (int lane) const noexcept;

    void importSamples (const Clip& clip, double clipRate, Track& track, int from, int to) noexcept;
    void finishImport (const Snapshot& snapshot) noexcept;

    //==============================================================================
    int cloneSource = -1;
    int clonePos = 0;

    // The block's input with what is not finite made silence, a run at a time.
    std::array<float, maxRun> cleanL {}, cleanR {};
    float fastCoeff = 0.0026f;
    float slowCoeff = 0.00026f;

    LoopEngine (const LoopEngine&) = delete;
    LoopEngine& operator= (const LoopEngine&) = delete;
};
