#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>

#include "engine/LoopEngine.h"
#include "AudioImport.h"
#include "Commands.h"
#include "Parameters.h"
#include "PeakLevels.h"
#include "RestoreHandOff.h"
#include "StateFormat.h"

//==============================================================================
/** The plug-in object: its buses, and the block callback that drives the loop engine.
    Parameters, commands and MIDI learn, the restore hand-off, the state format and audio
    files each have a unit of their own; the processor owns one of each and forwards to them.
*/
class TorvelProcessor : public juce::AudioProcessor, public juce::Timer
{
public:
    //==============================================================================
    TorvelProcessor();
    ~TorvelProcessor() override;

    //==============================================================================
    /** The host's calls. Audio thread: processBlock. Message thread, with the audio
        thread stopped: prepareToPlay and releaseResources. Any thread but the audio thread:
        getStateInformation and setStateInformation, which take the hand-off's lock (with
        blocks running elsewhere, a restore keeps it while its lanes go in, a few blocks'
        time each at most). Any
        thread: the constant answers (name, tail, MIDI, programs, buses). Message thread:
        createEditor.
    */
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;

    /** Audio thread: the reference processBlock is checked against, the same callback with
        the engine and the output stage run one sample at a time. Defined only in the tests'
        reference library (tests/reference), which the tests and benchmarks link; the
        plug-ins do not carry it.
    */
    void processBlockSampleBySample (juce::AudioBuffer<float>&, juce::MidiBuffer&);
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    static BusesProperties buses();

    //==============================================================================
    /** Message thread: posts a command, which the audio thread carries out at the start of
        its next block; false when the queue is full.
    */
    bool enqueue (Command c) { return commandQueue.post (c); }

    /** Message thread: sets the parameter with this id to a plain value, notifying the host. */
    void setParameterValue (const juce::String& id, float plainValue);

    /** Any thread: the six lanes' knob values from their parameters. */
    std::array<LoopEngine::Knobs, LoopEngine::numLanes> knobs() const noexcept { return params.knobs(); }

    //==============================================================================
    /** Any thread but the audio thread: the current loop bank, the snapshot being restored
        while a restore runs. Takes the hand-off's lock.
    */
    LoopEngine::Snapshot capture() { return handOff.capture (engine); }

    /** Any thread but the audio thread: hands a snapshot to the audio thread. Takes the
        hand-off's lock.
    */
    void installSnapshot (std::shared_ptr<const LoopEngine::Snapshot> snapshot) { handOff.install (engine, std::move (snapshot)); }

    /** Message thread: hands one lane's new loop to the audio thread, from a clip at
        `clipRate` (both channels the same length; past the lane's capacity is cut). The
        other lanes play on untouched; the lane starts at once, or at the next boundary
        while sync is on, and its undo history goes.
    */
    void importLane (int lane, Clip clip, double clipRate) { handOff.importLane (engine, lane, std::move (clip), clipRate); }

    /** Any thread, the audio thread included: a lock-free push onto the retired list. */
    void retire (RestoreHandOff::Packet* packet) noexcept { handOff.retire (packet); }

    /** Message thread: tells the host and the window of the parameters the audio thread
        changed (selection, morph modes, knobs, MIDI bindings) since the last delivery.
    */
    void deliverParameterChanges() { params.deliverAudioChanges(); }

    /** Delivers the audio thread's parameter changes and frees what it has retired. */
    void timerCallback() override;

    /** The engine's memory filler, which the timer runs: tops up the reserve recordings,
        overdubs and copies take chunks from. Message thread.
    */
    void refillMemory() noexcept { engine.refillMemory(); }

    /** Reads a state block as setStateInformation does, and says why when it is refused;
        a refused block changes nothing but the count of refusals.
    */
    juce::Result loadState (const void* data, int sizeInBytes);

    /** Writes the whole state as a bank file, whole or not at all; says why when it fails. */
    juce::Result saveState (const juce::File& file);

    /** Writes one lane's dry loop as a 2-channel 24-bit WAV file, whole or not at all. */
    juce::Result exportLane (const juce::File& file, int lane);

    /** Message thread: reads a WAV or AIFF file for a lane on the importer's thread, at the
        engine's rate, and hands it over with importLane(); `done` hears the outcome on the
        message thread, unless the processor went first. A refused file changes nothing.
    */
    void loadAudio (int lane, const juce::File& file, AudioImport::Importer::Done done);

    /** Message thread: true while a file asked for by loadAudio() has not been handed over. */
    bool isLoadingAudio() const noexcept { return importer.isBusy(); }

    //==============================================================================
    /** Any thread: the engine, read-only; what it publishes (lane status, events, the
        sync length) is safe to read while the audio thread runs.
    */
    const LoopEngine& getEngine() const noexcept { return engine; }
    juce::AudioProcessorValueTreeState& getValueTree() noexcept { return parameters; }

    /** Any thread: the selected lane, as its parameter holds it. */
    int getSelectedLane() const noexcept { return juce::jlimit (0, LoopEngine::numLanes - 1, (int) params.values.selected->load()); }

    /** Any thread. */
    bool isSceneOn() const noexcept { return params.values.scene->load() > 0.5f; }

    /** Any thread: one of a lane's parameter values, by its row in Parameters::laneParameters. */
    float getLaneValue (int lane, size_t row) const noexcept { return params.lanes[(size_t) lane].valueAt (row); }

    /** Any thread. */
    MorphMode getLaneMode (int lane) const noexcept { return toMorphMode ((int) getLaneValue (lane, Parameters::modeRow)); }

    /** Any thread: the MIDI code bound to a pedal, a controller number, 128 + a note number, or -1. */
    int getMidiBinding (int pedal) const noexcept { return params.pedals[(size_t) pedal].binding(); }

    /** Any thread: the pedal waiting to learn its MIDI key, plus one; 0 when none is. */
    int getLearnSlot() const noexcept { return commands.getLearnSlot(); }
    void setLearnSlot (int slot) noexcept { commands.setLearnSlot (slot); }

    /** Any thread: how many state blocks were refused since this processor was made. */
    int getRejectedStates() const noexcept { return rejectedStates.load(); }

    /** Any thread: true from a state's acceptance until its loop audio is all in the engine. */
    bool isRestoring() const noexcept { return handOff.isRestoring(); }

    /** Any thread: how many commands wait in the queue. */
    int getQueuedCommands() const noexcept { return commandQueue.getNumReady(); }

    /** The parameters by name, and the restore hand-off with what it holds. */
    const Parameters& getNamedParameters() const noexcept { return params; }
    const RestoreHandOff& getRestoreHandOff() const noexcept { return handOff; }

    /** The zoom of the last window, for the next one this processor makes; kept while the
        processor lives, never in its state. Message thread.
    */
    float getEditorZoom() const noexcept { return editorZoom; }
    void setEditorZoom (float zoom) noexcept { editorZoom = zoom; }

    /** True once a host's playhead has given a tempo, a time signature and a position:
        the window offers Host tempo as the sync source from then on. Any thread.
    */
    bool hasSeenHostTempo() const noexcept { return hostTempoSeen.load (std::memory_order_relaxed); }

    /** While the lanes follow a host's tempo: its tempo, where it stands in bars from its bar
        0 at the last block's start, and its beats per bar, for the window. Written by the
        audio thread; read on any.
    */
    struct HostDisplay
    {
        std::atomic<bool> following { false };
        std::atomic<float> bpm { 0.0f };
        std::atomic<double> bar { 0.0 };
        std::atomic<int> beatsPerBar { 4 };
    };

    const HostDisplay& getHostDisplay() const noexcept { return hostDisplay; }

    /** Message thread: the desktop app's latency offset in samples, its audio device's input
        and output latency plus the player's adjustment, which from now on replaces the
        Latency offset parameter (a plug-in has no device of its own to ask). Below 0 it is
        taken as 0. Passes take the offset when they start.
    */
    void setAppLatency (int samples) noexcept { appLatency.store (samples, std::memory_order_release); }

    /** Any thread. */
    bool usesAppLatency() const noexcept { return appLatency.load() != noAppLatency; }

    /** Audio thread: the latency offset in samples at the processor's rate. */
    int latencyInSamples() const noexcept;

    /** Any thread: the peaks of the raw input and of the main output, which the audio
        thread offers and the window's meters take.
    */
    PeakLevels& getLevels() noexcept { return levels; }

private:
    //==============================================================================
    LoopEngine engine;
    juce::AudioProcessorValueTreeState parameters;
    std::atomic<int> rejectedStates { 0 };
    static constexpr int noAppLatency = std::numeric_limits<int>::min();
    std::atomic<int> appLatency { noAppLatency };
    CommandQueue commandQueue;
    Parameters params { parameters };
    RestoreHandOff handOff;
    std::atomic<int> restoreWait { 100 };  // milliseconds, per lane of a restore
    CommandRunner commands { engine, params, handOff };
    PeakLevels levels;

    //==============================================================================
    struct BusViews;
    struct MixTargets;
    struct RunBuffers;

    using LaneKnobs = std::array<LoopEngine::Knobs, LoopEngine::numLanes>;

    /** Renders the samples from start to end of a block, a stretch without MIDI events. */
    using SpanRenderer = void (TorvelProcessor::*) (BusViews&, const MixTargets&, const LaneKnobs&, int start, int end) noexcept;

    void render (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages, SpanRenderer renderSpan) noexcept;
    void takeBlockInputs (int numSamples) noexcept;
    LaneKnobs renderBetweenEvents (BusViews& views, const juce::MidiBuffer& midiMessages, int numSamples, SpanRenderer renderSpan) noexcept;
    void takeMidi (const juce::MidiMessageMetadata& metadata) noexcept;
    void readSwitches() noexcept;
    MixTargets readMixTargets() const noexcept;
    void renderRuns (BusViews& views, const MixTargets& targets, const LaneKnobs& laneKnobs, int start, int end) noexcept;
    void renderRun (BusViews& views, const MixTargets& targets, const LaneKnobs& laneKnobs, int start, int n) noexcept;
    void glideOutputs (const MixTargets& targets, int n) noexcept;
    void mixRunChannel (BusViews& views, bool split, size_t ch, int start, int n) noexcept;

    // The reference path, defined only in tests/reference/ReferenceProcessor.cpp.
    void renderSamples (BusViews& views, const MixTargets& targets, const LaneKnobs& laneKnobs, int start, int end) noexcept;
    void renderSample (BusViews& views, const MixTargets& targets, const LaneKnobs& laneKnobs, int j) noexcept;

    void publish (const LaneKnobs& laneKnobs) noexcept;
    std::optional<HostClock::Report> readHostReport (const juce::AudioPlayHead::PositionInfo& position) const noexcept;
    void followHost (int numSamples) noexcept;
    LaneKnobs renderKnobs() const noexcept;

    // The host's position, carried from block to block.
    HostClock hostClock;
    HostDisplay hostDisplay;
    std::atomic<bool> hostTempoSeen { false };

    std::unique_ptr<RunBuffers> runBuffers;

    float smoothedDry = 1.0f;
    float smoothedGain = 0.5f;
    float editorZoom = 1.0f;

    // Last, so that its thread stops before anything it hands to goes.
    AudioImport::Importer importer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TorvelProcessor)
};
