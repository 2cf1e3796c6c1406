#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>

#include "engine/LoopEngine.h"
#include "ParameterHandOff.h"

//==============================================================================
/** The plug-in's parameters: their layout and ids, and typed references to each of
    them in a value tree built from that layout. The first 64 are those of the first
    release, in its order; later ones only ever go after them.

    The references are for the message thread. The audio thread reads the raw values beside
    them, which the parameter hand-off keeps up to date without locking, and changes a
    parameter only through setFromAudio(), which the hand-off delivers on the message thread.
*/
class Parameters
{
public:
    static constexpr int numLanes = LoopEngine::numLanes;
    /** The five pedals of the Actions, then Undo and Redo: each a switch with a MIDI binding. */
    static constexpr int numPedals = numActions + 2;
    static constexpr int undoPedal = numActions;
    static constexpr int redoPedal = numActions + 1;

    /** A lane's parameters: the eight of the first release, then feedback. */
    static constexpr int numKnobs = 9;

    /** How many parameters the first release had, which states it wrote hold. */
    static constexpr int numFirstReleaseParameters = 64;

    /** Where a lane's morph mode sits among its parameters. */
    static constexpr size_t modeSlot = 7;

    /** Lane parameter stems in the order of LoopEngine::Knobs: a lane's slots. */
    static constexpr std::array<const char*, numKnobs> laneStems { "rate", "slice", "dirt", "echo", "tone", "level", "pan", "mode", "feedback" };
    static constexpr std::array<const char*, numPedals> pedalNames { "Next loop", "Record / Overdub", "Play / Mute / Take", "Clone", "Morph", "Undo", "Redo" };

    /** Where a lane's feedback sits among its parameters. */
    static constexpr size_t feedbackSlot = 8;

    /** The latency offset's parameter, after all others: how late the input arrives after
        the sound it answers (the interface's input plus output latency), which recordings
        and overdubs are written shifted back by.
    */
    static constexpr const char* latencyID = "latency_ms";
    static constexpr float maxLatencyMs = 100.0f;

    //==============================================================================
    /** The id of a lane parameter: "l1_rate" for lane 0's rate. */
    static juce::String laneID (int lane, const char* stem);
    static juce::String pedalID (int pedal);
    static juce::String midiID (int pedal);

    /** Every parameter in its host-visible order: the six lanes' eight, then the globals,
        then the five pedals with their MIDI bindings; after those, Undo and Redo with
        theirs, each lane's feedback, the sync source, Follow transport and the latency offset.
    */
    static juce::AudioProcessorValueTreeState::ParameterLayout layout();

    /** Only the first release's 64, as its reader knew them: for checking that states
        written now still read there.
    */
    static juce::AudioProcessorValueTreeState::ParameterLayout firstReleaseLayout();

    /** Message thread: sets a parameter to a plain value, notifying the host. */
    static void setPlain (juce::RangedAudioParameter& parameter, float value);

    /** Audio thread: sets a parameter to a plain value, which the audio thread reads at
        once; the host and the window hear of it when the message thread delivers it.
    */
    void setFromAudio (juce::RangedAudioParameter& parameter, float value) noexcept;

    /** Message thread: tells the host and the window what the audio thread changed. */
    void deliverAudioChanges()                                  { handOff.deliver(); }
    bool hasAudioChanges() const noexcept                       { return handOff.hasPending(); }

    /** The raw value the audio thread reads for any parameter of the tree. */
    std::atomic<float>& rawValue (const juce::RangedAudioParameter& parameter) const noexcept   { return handOff.valueOf (parameter); }

    /** A switch's raw value as the audio thread reads it: on above one half. */
    static bool isOn (const std::atomic<float>* value) noexcept
    {
        return value->load (std::memory_order_acquire) > 0.5f;
    }

    //==============================================================================
    /** One lane's parameters, by name. */
    struct Lane
    {
        Lane (juce::AudioProcessorValueTreeState& tree, ParameterHandOff& changes, int lane);

        /** Raw values, in the same order as the parameters. */
        struct Values
        {
            std::atomic<float>* rate;
            std::atomic<float>* motion;
            std::atomic<float>* dirt;
            std::atomic<float>* echo;
            std::atomic<float>* tone;
            std::atomic<float>* level;
            std::atomic<float>* pan;
            std::atomic<float>* mode;
            std::atomic<float>* feedback;
        };

        /** Audio thread: the knob values the engine reads. */
        LoopEngine::Knobs knobs() const noexcept;

        /** The parameter and the raw value at a slot of laneStems, for code that walks them all. */
        juce::RangedAudioParameter& parameterAt (size_t slot) const noexcept;
        float valueAt (size_t slot) const noexcept;

        juce::AudioParameterFloat& rate;
        juce::AudioParameterFloat& motion;
        juce::AudioParameterFloat& dirt;
        juce::AudioParameterFloat& echo;
        juce::AudioParameterFloat& tone;
        juce::AudioParameterFloat& level;
        juce::AudioParameterFloat& pan;
        juce::AudioParameterChoice& mode;
        juce::AudioParameterFloat& feedback;
        const Values values;
    };

    /** A pedal's switch, which fires on its rise, and the MIDI key bound to it. */
    struct Pedal
    {
        Pedal (juce::AudioProcessorValueTreeState& tree, ParameterHandOff& changes, int pedal);

        /** The bound code: a controller number, 128 + a note number, or -1. */
        int binding() const noexcept   { return (int) midiValue->load(); }

        juce::AudioParameterBool& press;
        juce::AudioParameterInt& midi;
        std::atomic<float>* const pressValue;
        std::atomic<float>* const midiValue;
    };

    /** Raw values of the global parameters. */
    struct Values
    {
        std::atomic<float>* dry;
        std::atomic<float>* output;
        std::atomic<float>* selected;
        std::atomic<float>* sync;
        std::atomic<float>* scene;
        std::atomic<float>* split;
        std::atomic<float>* syncSource;
        std::atomic<float>* followTransport;
    };

    //==============================================================================
    /** Finds every parameter of layout() in a tree built from it. */
    explicit Parameters (juce::AudioProcessorValueTreeState& tree);

    /** Audio thread: the six lanes' knob values. */
    std::array<LoopEngine::Knobs, numLanes> knobs() const noexcept;

private:
    // First: the raw values below point into it.
    ParameterHandOff handOff;

public:
    const std::array<Lane, numLanes> lanes;
    juce::AudioParameterFloat& dry;
    juce::AudioParameterFloat& output;
    juce::AudioParameterInt& selected;
    juce::AudioParameterBool& sync;
    juce::AudioParameterBool& scene;
    juce::AudioParameterBool& split;

    /** After the lanes' feedback: what sync follows, and whether the lanes stop with a host's transport. */
    juce::AudioParameterChoice& syncSource;
    juce::AudioParameterBool& followTransport;
    const std::array<Pedal, numPedals> pedals;
    const Values values;
    juce::AudioParameterFloat& latency;
    std::atomic<float>* const latencyValue;

    JUCE_DECLARE_NON_COPYABLE (Parameters)
};
