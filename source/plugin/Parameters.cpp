/*
 * Builds the list of the plug-in's parameters and then binds to the finished ones, so that the
 * audio thread can read them and either side can change them. The tree has to be built from
 * layout() first, since the constructor looks parameters up by the same IDs and types. Each is
 * kept as a reference for changing it and as a pointer to its slot in the hand-off for reading it.
 * The slots come from handOff, so it must be initialised before whatever calls raw(). Plain values
 * go in through setPlain() or setFromAudio(), and knobs() gathers the lanes' slots for the engine.
 */
#include "Parameters.h"

#include <utility>

namespace
{
    template <typename ParameterType>
    ParameterType& find (juce::AudioProcessorValueTreeState& tree, const juce::String& id)
    {
        // The cast gives null for an unknown ID and also for a known ID whose parameter has
        // another type, so a type changed in the layout must be changed in the constructor too.
        auto* parameter = dynamic_cast<ParameterType*> (tree.getParameter (id));
        jassert (parameter != nullptr);  // the tree was not built from Parameters::layout()
        return *parameter;
    }

    // Expands the indices into one braced list, so N gives elements built with 0 to N - 1, in that
    // order. Each is constructed from its arguments, so Element needs no default constructor.
    template <typename Element, size_t... index>
    std::array<Element, sizeof...(index)> makeEach (juce::AudioProcessorValueTreeState& tree, ParameterHandOff& handOff, std::index_sequence<index...>)
    {
        return { Element (tree, handOff, (int) index)... };
    }

    /** Something of each of a lane's parameters, in the rows of the table. */
    template <typename Get>
    auto eachLaneParameter (int lane, Get&& get)
    {
        // The call inside decltype is never run; it only supplies the element type, a pointer for
        // both of Lane's arrays.
        std::array<decltype (get (juce::String())), Parameters::numLaneParameters> result {};

        for (size_t row = 0; row < result.size(); ++row)
            result[row] = get (Parameters::laneID (lane, Parameters::laneParameters[row].stem));

        return result;
    }

    /** The value the audio thread reads for a parameter: the hand-off's, not the tree's. */
    std::atomic<float>* raw (juce::AudioProcessorValueTreeState& tree, ParameterHandOff& handOff, const juce::String& id)
    {
        // The hand-off allocates its slots once, in its constructor, so the address returned here
        // holds for as long as the hand-off lives.
        auto* parameter = tree.getParameter (id);
        jassert (parameter != nullptr);
        return &handOff.valueOf (*parameter);
    }
}

//==============================================================================
juce::String Parameters::laneID (int lane, const char* stem)
{
    // Lanes count from 0 in the code and from 1 in the ID: lane 0 with the stem "x" gives "l1_x".
    // Saved states find their values by these IDs, so changing the pattern would lose them.
    return "l" + juce::String (lane + 1) + "_" + stem;
}

// Unlike a lane's, a pedal's number goes into the ID unshifted: pedal 0 is "pedal0".
juce::String Parameters::pedalID (int pedal)
{
    return "pedal" + juce::String (pedal);
}

juce::String Parameters::midiID (int pedal)
{
    return "midi" + juce::String (pedal);
}

namespace
{
    void addFloat (juce::AudioProcessorValueTreeState::ParameterLayout& result, const juce::String& id, const juce::String& name,
                   float minimum, float maximum, float defaultValue)
    {
        // Values are shown with two decimals, so -6 reads "-6.00". Typed text is read as a leading
        // number, so a unit after it does no harm, and text without a number gives 0.
        const auto attributes = juce::AudioParameterFloatAttributes()
                                    .withStringFromValueFunction ([] (float value, int)
                                                                  { return juce::String (value, 2); })
                                    .withValueFromStringFunction ([] (const juce::String& text)
                                                                  { return text.getFloatValue(); });

        // The interval of 0 means no snapping to steps, and the skew of 1 keeps the range linear.
        result.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 },
                                                                 name,
                                                                 juce::NormalisableRange<float> (minimum, maximum, 0.0f, 1.0f, false),
                                                                 defaultValue,
                                                                 attributes));
    }

    // Adds two neighbouring parameters, the switch and its MIDI number. The pedal number must be a
    // valid index into pedalNames.
    void addPedal (juce::AudioProcessorValueTreeState::ParameterLayout& result, int pedal)
    {
        const juce::String pedalName (Parameters::pedalNames[(size_t) pedal]);
        result.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { Parameters::pedalID (pedal), 1 }, pedalName, false));
        result.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { Parameters::midiID (pedal), 1 }, pedalName + " MIDI", -1, 255, -1));
    }

    juce::String lanePrefix (int lane)
    {
        return "Loop " + juce::String (lane + 1) + " ";
    }
}

namespace
{
    /** Each lane's parameters at rows [first, last) of the table, lane by lane. */
    void addLaneParameters (juce::AudioProcessorValueTreeState::ParameterLayout& result, size_t first, size_t last)
    {
        // The lane is the outer loop, so a row added inside the range moves the later lanes'
        // parameters, and whatever is added after them, to new positions.
        for (int lane = 0; lane < Parameters::numLanes; ++lane)
        {
            const auto prefix = lanePrefix (lane);

            for (auto row = first; row < last; ++row)
            {
                const auto& p = Parameters::laneParameters[row];
                const auto id = Parameters::laneID (lane, p.stem);

                // A choice row takes its range from the mode names, not from the table's minimum
                // and maximum, and its default is the index of a mode.
                if (p.isChoice())
                    result.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { id, 1 }, prefix + p.name,
                                                                              juce::StringArray (Parameters::morphModeNames.data(), numMorphModes),
                                                                              (int) p.defaultValue));
                else
                    addFloat (result, id, prefix + p.name, p.minimum, p.maximum, p.defaultValue);
            }
        }
    }
}

// layout() puts its own additions after this list, so a parameter inserted here would shift the
// position of those behind it.
juce::AudioProcessorValueTreeState::ParameterLayout Parameters::firstReleaseLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout result;
    addLaneParameters (result, 0, numFirstReleaseLaneParameters);

    addFloat (result, "dry", "Live guitar", 0.0f, 1.0f, 1.0f);
    addFloat (result, "output", "Output (dB)", -24.0f, 6.0f, -6.0f);

    result.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "selected", 1 }, "Selected loop", 0, numLanes - 1, 0));

    struct Switch
    {
        const char* id;
        const char* name;
        bool defaultValue;
    };
    static constexpr Switch switches[] { { "sync", "Sync to first loop", true }, { "scene", "Scene mode", false }, { "split", "Separate outputs", false } };

    for (const auto& s : switches)
        result.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { s.id, 1 }, s.name, s.defaultValue));

    // Only the pedals below numActions are added here; layout() adds undo and redo. Together they
    // must cover all numPedals, because the constructor looks up each one.
    for (int k = 0; k < numActions; ++k)
        addPedal (result, k);

    return result;
}

juce::AudioProcessorValueTreeState::ParameterLayout Parameters::layout()
{
    auto result = firstReleaseLayout();

    addPedal (result, undoPedal);
    addPedal (result, redoPedal);
    // Starts at the row where the first call stopped, so the two calls together add each row of
    // the table once per lane.
    addLaneParameters (result, numFirstReleaseLaneParameters, laneParameters.size());

    // What "Sync loops" waits for: the first loop's period, or the host's bar lines.
    result.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "sync_source", 1 }, "Sync source",
                                                              juce::StringArray { "First loop", "Host tempo" }, 0));
    result.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "follow_transport", 1 }, "Follow transport", true));

    addFloat (result, latencyID, "Latency offset (ms)", 0.0f, maxLatencyMs, 0.0f);
    return result;
}

// Takes a plain value and normalises it: -6 in the output's range of -24 to 6 becomes 18 / 30 =
// 0.6. Notifying the listeners also reaches the hand-off, which updates the slot the audio thread
// reads. That notification takes a lock, so the audio thread uses setFromAudio() instead.
void Parameters::setPlain (juce::RangedAudioParameter& parameter, float value)
{
    parameter.setValueNotifyingHost (parameter.convertTo0to1 (value));
}

void Parameters::setFromAudio (juce::RangedAudioParameter& parameter, float value) noexcept
{
    handOff.setFromAudio (parameter, value);
}

//==============================================================================
Parameters::Lane::Lane (juce::AudioProcessorValueTreeState& tree, ParameterHandOff& changes, int lane)
    : parameters (eachLaneParameter (lane, [&] (const juce::String& id)
                                     { return &find<juce::RangedAudioParameter> (tree, id); })),
      values (eachLaneParameter (lane, [&] (const juce::String& id)
                                 { return raw (tree, changes, id); }))
{
}

// Row n of values belongs to row n of the table, whose member pointer names the knob to fill. The
// slots are loaded one by one without a lock, so a change arriving midway may show in some knobs
// and not yet in others.
LoopEngine::Knobs Parameters::Lane::knobs() const noexcept
{
    LoopEngine::Knobs k;

    for (size_t row = 0; row < laneParameters.size(); ++row)
    {
        const auto& p = laneParameters[row];
        const auto value = values[row]->load();

        // A choice's slot holds its index as a float, snapped to a whole number by the parameter,
        // so the cast to int drops nothing.
        if (p.isChoice())
            k.*p.choiceKnob = toMorphMode ((int) value);
        else
            k.*p.numberKnob = value;
    }

    return k;
}

// The types asked for here must match those addPedal() creates, a bool for the press and an int
// for the MIDI number.
Parameters::Pedal::Pedal (juce::AudioProcessorValueTreeState& tree, ParameterHandOff& changes, int pedal)
    : press (find<juce::AudioParameterBool> (tree, pedalID (pedal))),
      midi (find<juce::AudioParameterInt> (tree, midiID (pedal))),
      pressValue (raw (tree, changes, pedalID (pedal))),
      midiValue (raw (tree, changes, midiID (pedal)))
{
}

//==============================================================================
Parameters::Parameters (juce::AudioProcessorValueTreeState& tree)
    : handOff (tree),
      lanes (makeEach<Lane> (tree, handOff, std::make_index_sequence<numLanes>())),
      dry (find<juce::AudioParameterFloat> (tree, "dry")),
      output (find<juce::AudioParameterFloat> (tree, "output")),
      selected (find<juce::AudioParameterInt> (tree, "selected")),
      sync (find<juce::AudioParameterBool> (tree, "sync")),
      scene (find<juce::AudioParameterBool> (tree, "scene")),
      split (find<juce::AudioParameterBool> (tree, "split")),
      syncSource (find<juce::AudioParameterChoice> (tree, "sync_source")),
      followTransport (find<juce::AudioParameterBool> (tree, "follow_transport")),
      pedals (makeEach<Pedal> (tree, handOff, std::make_index_sequence<numPedals>())),
      values { raw (tree, handOff, "dry"),
               raw (tree, handOff, "output"),
               raw (tree, handOff, "selected"),
               raw (tree, handOff, "sync"),
               raw (tree, handOff, "scene"),
               raw (tree, handOff, "split"),
               raw (tree, handOff, "sync_source"),
               raw (tree, handOff, "follow_transport") },
      latency (find<juce::AudioParameterFloat> (tree, latencyID)),
      latencyValue (raw (tree, handOff, latencyID))
{
}

// Returns copies, indexed by lane from 0, so later parameter changes don't reach a result already
// taken.
std::array<LoopEngine::Knobs, Parameters::numLanes> Parameters::knobs() const noexcept
{
    std::array<LoopEngine::Knobs, numLanes> result;

    for (size_t lane = 0; lane < (size_t) numLanes; ++lane)
        result[lane] = lanes[lane].knobs();

    return result;
}
