#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <string_view>

#include "engine/LoopEngine.h"
#include "ParameterHandOff.h"

//==============================================================================
/** One parameter of every lane: its id is "l<lane>_<stem>", its name "Loop <lane> <name>",
    and it fills one member of LoopEngine::Knobs. A number is a float over its range; a
    choice picks one of the morph modes.
*/
struct LaneParameter
{
    static constexpr LaneParameter number (const char* stem, const char* name, float minimum, float maximum, float defaultValue,
                                           float LoopEngine::Knobs::*knob) noexcept
    {
        return { stem, name, minimum, maximum, defaultValue, knob, nullptr };
    }

    static constexpr LaneParameter choice (const char* stem, const char* name, MorphMode LoopEngine::Knobs::*knob) noexcept
    {
        return { stem, name, 0.0f, (float) (numMorphModes - 1), 0.0f, nullptr, knob };
    }

    constexpr bool isChoice() const noexcept { return choiceKnob != nullptr; }

    /** The row of a table of these with this stem; the table's size when none has it. */
    template <size_t size>
    static constexpr size_t rowOf (const std::array<LaneParameter, size>& table, std::string_view stem) noexcept
    {
        size_t row = 0;

        while (row < size && stem != table[row].stem)
            ++row;

        return row;
    }

    const char* stem;
    const char* name;
    float minimum, maximum, defaultValue;
    float LoopEngine::Knobs::*numberKnob;
    MorphMode LoopEngine::Knobs::*choiceKnob;
};

//==============================================================================
/** The plug-in's parameters: their layout and ids, and references to each of them in a
    value tree built from that layout (typed for the globals and pedals, by table row for
    the lanes'). The first 64 are those of the first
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
    static constexpr std::array<const char*, numPedals> pedalNames { "Next loop", "Record / Overdub", "Play / Mute / Take", "Clone", "Morph", "Undo", "Redo" };

    /** How many parameters the first release had, which states it wrote hold. */
    static constexpr int numFirstReleaseParameters = 64;

    //==============================================================================
    static constexpr std::array<const char*, numMorphModes> morphModeNames { "Original", "Reverse", "Half-speed", "Double-speed", "Stutter", "Drift" };

    /** A lane's parameters in their host-visible order. The first release had the first
        numFirstReleaseLaneParameters of them; layout() puts the rest after the Undo and Redo
        pedals, lane by lane.
    */
    static constexpr std::array laneParameters {
        LaneParameter::number ("rate", "Rate", 0.25f, 2.0f, 1.0f, &LoopEngine::Knobs::rate),
        // The Motion knob keeps the id "slice", which states and host automation know it by.
        LaneParameter::number ("slice", "Motion", 0.0f, 1.0f, 0.35f, &LoopEngine::Knobs::motion),
        LaneParameter::number ("dirt", "Dirt", 0.0f, 1.0f, 0.0f, &LoopEngine::Knobs::dirt),
        LaneParameter::number ("echo", "Echo", 0.0f, 0.85f, 0.0f, &LoopEngine::Knobs::echo),
        LaneParameter::number ("tone", "Tone", 0.0f, 1.0f, 0.85f, &LoopEngine::Knobs::tone),
        LaneParameter::number ("level", "Level", 0.0f, 1.5f, 0.8f, &LoopEngine::Knobs::level),
        LaneParameter::number ("pan", "Pan", -1.0f, 1.0f, 0.0f, &LoopEngine::Knobs::pan),
        LaneParameter::choice ("mode", "Morph", &LoopEngine::Knobs::mode),
        LaneParameter::number ("feedback", "Feedback", 0.0f, 1.0f, 1.0f, &LoopEngine::Knobs::feedback),
    };

    static constexpr int numLaneParameters = (int) laneParameters.size();
    static constexpr int numFirstReleaseLaneParameters = 8;

    /** A lane parameter's row in laneParameters, by its stem; the table's size for none. */
    static constexpr size_t laneRow (std::string_view stem) noexcept { return LaneParameter::rowOf (laneParameters, stem); }

    static constexpr size_t modeRow = LaneParameter::rowOf (laneParameters, "mode");
    static_assert (modeRow < laneParameters.size());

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
    void deliverAudioChanges() { handOff.deliver(); }
    bool hasAudioChanges() const noexcept { return handOff.hasPending(); }

    /** Any thread: the raw value the audio thread reads for any parameter of the tree. */
    std::atomic<float>& rawValue (const juce::RangedAudioParameter& parameter) const noexcept { return handOff.valueOf (parameter); }

    /** Any thread: a switch's raw value as the audio thread reads it, on above one half. */
    static bool isOn (const std::atomic<float>* value) noexcept
    {
        return value->load (std::memory_order_acquire) > 0.5f;
    }

    //==============================================================================
    /** One lane's parameters, in the rows of laneParameters. */
    struct Lane
    {
        Lane (juce::AudioProcessorValueTreeState& tree, ParameterHandOff& changes, int lane);

        /** Any thread: the knob values the engine reads. */
        LoopEngine::Knobs knobs() const noexcept;

        /** The parameter at a row of laneParameters. */
        juce::RangedAudioParameter& parameterAt (size_t row) const noexcept { return *parameters[row]; }

        /** Any thread: the raw value at a row of laneParameters, as the audio thread reads it. */
        float valueAt (size_t row) const noexcept { return values[row]->load(); }

        const std::array<juce::RangedAudioParameter*, numLaneParameters> parameters;
        const std::array<std::atomic<float>*, numLaneParameters> values;
    };

    /** A pedal's switch, which fires on its rise, and the MIDI key bound to it. */
    struct Pedal
    {
        Pedal (juce::AudioProcessorValueTreeState& tree, ParameterHandOff& changes, int pedal);

        /** Any thread: the bound code, a controller number, 128 + a note number, or -1. */
        int binding() const noexcept { return (int) midiValue->load(); }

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

    /** Any thread: the six lanes' knob values. */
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
