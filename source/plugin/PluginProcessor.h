#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "engine/LoopEngine.h"
#include "Commands.h"

//==============================================================================
/** The plug-in object: buses, parameters, the block callback that drives the
    loop engine, commands, MIDI pedals, snapshots, state and export.
*/
class TorvelProcessor  : public juce::AudioProcessor,
                         public juce::Timer
{
public:
    static constexpr int numLanes = LoopEngine::numLanes;
    static constexpr int numPedals = 5;
    static constexpr int numKnobs = 8;
    static constexpr int queueSize = 128;
    static constexpr int importBudget = 4096;
    static constexpr int cloneBudget = 4096;

    /** The largest state block the reader and the bank loader accept. It covers a
        full bank at the highest accepted rate, so every state written can be read.
    */
    static constexpr juce::int64 maxStateBytes = 600000000;

    /** Where a lane's morph mode sits among its parameters. */
    static constexpr size_t modeSlot = 7;

    /** Lane parameter stems in the order of LoopEngine::Knobs. */
    static constexpr std::array<const char*, numKnobs> laneStems { "rate", "slice", "dirt", "echo", "tone", "level", "pan", "mode" };
    static constexpr std::array<const char*, numPedals> pedalNames { "Next loop", "Record / Overdub", "Play / Mute / Take", "Clone", "Morph" };

    //==============================================================================
    /** One restore request travelling from the message side to the audio thread. */
    struct RestorePacket
    {
        std::shared_ptr<const LoopEngine::Snapshot> snapshot;
        int lane = 0;
        int position = 0;
        RestorePacket* next = nullptr;
    };

    //==============================================================================
    TorvelProcessor();
    ~TorvelProcessor() override;

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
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
    static juce::AudioProcessorValueTreeState::ParameterLayout layout();
    static juce::String laneID (int lane, const char* stem);

    //==============================================================================
    /** Message thread: posts a command; false when the queue is full. */
    bool enqueue (Command);

    /** Audio thread: carries out one command. */
    void command (Command) noexcept;

    /** Sets the parameter with this id to a plain value, notifying the host. */
    void set (const juce::String& id, float value);

    /** Audio thread: the six lanes' knob values from their parameters. */
    std::array<LoopEngine::Knobs, numLanes> knobs() const noexcept;

    /** Audio thread: MIDI learn and pedal dispatch for one message. */
    void midi (const juce::MidiMessage& message) noexcept;

    //==============================================================================
    /** The current loop bank: the snapshot being restored while a restore runs. */
    LoopEngine::Snapshot capture();

    /** Hands a snapshot to the audio thread; the caller holds snapshotLock. */
    void installSnapshot (std::shared_ptr<const LoopEngine::Snapshot> snapshot);

    /** Lock-free push onto the retired list; safe on the audio thread. */
    void retire (RestorePacket* packet) noexcept;

    void timerCallback() override;

    /** Writes the whole state as a bank file, whole or not at all; says why when it fails. */
    juce::Result saveState (const juce::File& file);

    /** Writes one lane's dry loop as a 2-channel 24-bit WAV file, whole or not at all. */
    juce::Result exportLane (const juce::File& file, int lane);

    //==============================================================================
    // What the editor, the app and the tests read and set.
    LoopEngine& getEngine() noexcept                            { return engine; }
    const LoopEngine& getEngine() const noexcept                { return engine; }
    juce::AudioProcessorValueTreeState& getValueTree() noexcept { return parameters; }

    /** The selected lane, as its parameter holds it. */
    int getSelectedLane() const noexcept                        { return juce::jlimit (0, numLanes - 1, (int) selectedValue->load()); }
    bool isSceneOn() const noexcept                             { return sceneValue->load() > 0.5f; }

    /** One of a lane's eight parameter values, by its slot in laneStems. */
    float getLaneValue (int lane, size_t slot) const noexcept   { return laneValues[(size_t) lane][slot]->load(); }
    MorphMode getLaneMode (int lane) const noexcept             { return toMorphMode ((int) getLaneValue (lane, modeSlot)); }

    /** The MIDI code bound to a pedal: a controller number, 128 + a note number, or -1. */
    int getMidiBinding (int pedal) const noexcept               { return (int) midiValues[(size_t) pedal]->load(); }

    /** The pedal waiting to learn its MIDI key, plus one; 0 when none is. */
    int getLearnSlot() const noexcept                           { return learnSlot.load(); }
    void setLearnSlot (int slot) noexcept                       { learnSlot.store (slot); }

    /** How many state blocks were refused since this processor was made. */
    int getRejectedStates() const noexcept                      { return rejectedStates.load(); }

    /** True from a state's acceptance until its loop audio is all in the engine. */
    bool isRestoring() const noexcept                           { return restoring.load(); }

    /** How many commands wait in the queue. */
    int getQueuedCommands() const noexcept                      { return commandQueue.getNumReady(); }

    //==============================================================================
    LoopEngine engine;
    juce::AudioProcessorValueTreeState parameters;
    std::atomic<int> learnSlot { 0 };
    std::atomic<int> rejectedStates { 0 };
    std::atomic<bool> restoring { false };
    std::mutex snapshotLock;
    std::shared_ptr<const LoopEngine::Snapshot> heldSnapshot;
    std::atomic<RestorePacket*> pendingPacket { nullptr };
    std::atomic<RestorePacket*> retiredPackets { nullptr };
    RestorePacket* activePacket = nullptr;
    juce::AbstractFifo commandQueue { queueSize };
    std::array<Command, queueSize> commandRing {};
    std::array<bool, numPedals> midiDown {};
    std::array<bool, numPedals> pedalDown {};
    std::array<std::array<juce::RangedAudioParameter*, numKnobs>, numLanes> laneParams {};
    std::array<std::array<std::atomic<float>*, numKnobs>, numLanes> laneValues {};
    std::array<juce::RangedAudioParameter*, numPedals> midiParams {};
    std::array<std::atomic<float>*, numPedals> midiValues {};
    std::array<std::atomic<float>*, numPedals> pedalValues {};
    juce::RangedAudioParameter* selectedParam = nullptr;
    std::atomic<float>* selectedValue = nullptr;
    std::atomic<float>* syncValue = nullptr;
    std::atomic<float>* sceneValue = nullptr;
    std::atomic<float>* splitValue = nullptr;
    std::atomic<float>* dryValue = nullptr;
    std::atomic<float>* outputValue = nullptr;
    float smoothedDry = 1.0f;
    float smoothedGain = 0.5f;

private:
    /** Sets a parameter to a plain value from any thread, notifying the host. */
    static void setPlain (juce::RangedAudioParameter& parameter, float value);

    void selectLane (int lane) noexcept;
    void pedal (Action) noexcept;

    /** The audio-thread half of the restore hand-off, run at the start of a block. */
    void takeRestore() noexcept;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TorvelProcessor)
};
