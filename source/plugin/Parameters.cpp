#include "Parameters.h"

#include <utility>

namespace
{
    template <typename ParameterType>
    ParameterType& find (juce::AudioProcessorValueTreeState& tree, const juce::String& id)
    {
        auto* parameter = dynamic_cast<ParameterType*> (tree.getParameter (id));
        jassert (parameter != nullptr);   // the tree was not built from Parameters::layout()
        return *parameter;
    }

    template <typename Element, size_t... index>
    std::array<Element, sizeof... (index)> makeEach (juce::AudioProcessorValueTreeState& tree, ParameterHandOff& handOff, std::index_sequence<index...>)
    {
        return { Element (tree, handOff, (int) index)... };
    }

    /** The value the audio thread reads for a parameter: the hand-off's, not the tree's. */
    std::atomic<float>* raw (juce::AudioProcessorValueTreeState& tree, ParameterHandOff& handOff, const juce::String& id)
    {
        auto* parameter = tree.getParameter (id);
        jassert (parameter != nullptr);
        return &handOff.valueOf (*parameter);
    }
}

//==============================================================================
juce::String Parameters::laneID (int lane, const char* stem)
{
    return "l" + juce::String (lane + 1) + "_" + stem;
}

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
        const auto attributes = juce::AudioParameterFloatAttributes()
                                    .withStringFromValueFunction ([] (float value, int) { return juce::String (value, 2); })
                                    .withValueFromStringFunction ([] (const juce::String& text) { return text.getFloatValue(); });

        result.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 },
                                                                 name,
                                                                 juce::NormalisableRange<float> (minimum, maximum, 0.0f, 1.0f, false),
                                                                 defaultValue,
                                                                 attributes));
    }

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

juce::AudioProcessorValueTreeState::ParameterLayout Parameters::firstReleaseLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout result;

    struct LaneFloat { const char* stem; const char* caption; float minimum, maximum, defaultValue; };
    static constexpr LaneFloat laneFloats[]
    {
        { "rate",  "Rate",   0.25f, 2.0f,  1.0f },
        { "slice", "Motion", 0.0f,  1.0f,  0.35f },
        { "dirt",  "Dirt",   0.0f,  1.0f,  0.0f },
        { "echo",  "Echo",   0.0f,  0.85f, 0.0f },
        { "tone",  "Tone",   0.0f,  1.0f,  0.85f },
        { "level", "Level",  0.0f,  1.5f,  0.8f },
        { "pan",   "Pan",   -1.0f,  1.0f,  0.0f },
    };

    for (int lane = 0; lane < numLanes; ++lane)
    {
        const auto prefix = lanePrefix (lane);

        for (const auto& p : laneFloats)
            addFloat (result, laneID (lane, p.stem), prefix + p.caption, p.minimum, p.maximum, p.defaultValue);

        result.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { laneID (lane, "mode"), 1 },
                                                                  prefix + "Morph",
                                                                  juce::StringArray { "Original", "Reverse", "Half-speed", "Double-speed", "Stutter", "Drift" },
                                                                  0));
    }

    addFloat (result, "dry", "Live guitar", 0.0f, 1.0f, 1.0f);
    addFloat (result, "output", "Output (dB)", -24.0f, 6.0f, -6.0f);

    result.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "selected", 1 }, "Selected loop", 0, numLanes - 1, 0));

    struct Switch { const char* id; const char* name; bool defaultValue; };
    static constexpr Switch switches[] { { "sync", "Sync to first loop", true }, { "scene", "Scene mode", false }, { "split", "Separate outputs", false } };

    for (const auto& s : switches)
        result.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { s.id, 1 }, s.name, s.defaultValue));

    for (int k = 0; k < numActions; ++k)
        addPedal (result, k);

    return result;
}

juce::AudioProcessorValueTreeState::ParameterLayout Parameters::layout()
{
    auto result = firstReleaseLayout();

    addPedal (result, undoPedal);
    addPedal (result, redoPedal);

    for (int lane = 0; lane < numLanes; ++lane)
        addFloat (result, laneID (lane, "feedback"), lanePrefix (lane) + "Feedback", 0.0f, 1.0f, 1.0f);

    // What "Sync loops" waits for: the first loop's period, or the host's bar lines.
    result.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "sync_source", 1 }, "Sync source",
                                                              juce::StringArray { "First loop", "Host tempo" }, 0));
    result.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "follow_transport", 1 }, "Follow transport", true));

    addFloat (result, latencyID, "Latency offset (ms)", 0.0f, maxLatencyMs, 0.0f);
    return result;
}

void Parameters::setPlain (juce::RangedAudioParameter& parameter, float value)
{
    parameter.setValueNotifyingHost (parameter.convertTo0to1 (value));
}

void Parameters::setFromAudio (juce::RangedAudioParameter& parameter, float value) noexcept
{
    handOff.set (parameter, value);
}

//==============================================================================
Parameters::Lane::Lane (juce::AudioProcessorValueTreeState& tree, ParameterHandOff& changes, int lane)
    : rate (find<juce::AudioParameterFloat> (tree, laneID (lane, "rate"))),
      motion (find<juce::AudioParameterFloat> (tree, laneID (lane, "slice"))),
      dirt (find<juce::AudioParameterFloat> (tree, laneID (lane, "dirt"))),
      echo (find<juce::AudioParameterFloat> (tree, laneID (lane, "echo"))),
      tone (find<juce::AudioParameterFloat> (tree, laneID (lane, "tone"))),
      level (find<juce::AudioParameterFloat> (tree, laneID (lane, "level"))),
      pan (find<juce::AudioParameterFloat> (tree, laneID (lane, "pan"))),
      mode (find<juce::AudioParameterChoice> (tree, laneID (lane, "mode"))),
      feedback (find<juce::AudioParameterFloat> (tree, laneID (lane, "feedback"))),
      values { raw (tree, changes, laneID (lane, "rate")),
               raw (tree, changes, laneID (lane, "slice")),
               raw (tree, changes, laneID (lane, "dirt")),
               raw (tree, changes, laneID (lane, "echo")),
               raw (tree, changes, laneID (lane, "tone")),
               raw (tree, changes, laneID (lane, "level")),
               raw (tree, changes, laneID (lane, "pan")),
               raw (tree, changes, laneID (lane, "mode")),
               raw (tree, changes, laneID (lane, "feedback")) }
{
}

LoopEngine::Knobs Parameters::Lane::knobs() const noexcept
{
    LoopEngine::Knobs k;
    k.rate = values.rate->load();
    k.motion = values.motion->load();
    k.dirt = values.dirt->load();
    k.echo = values.echo->load();
    k.tone = values.tone->load();
    k.level = values.level->load();
    k.pan = values.pan->load();
    k.mode = toMorphMode ((int) values.mode->load());
    k.feedback = values.feedback->load();
    return k;
}

juce::RangedAudioParameter& Parameters::Lane::parameterAt (size_t slot) const noexcept
{
    const std::array<juce::RangedAudioParameter*, numKnobs> slots { &rate, &motion, &dirt, &echo, &tone, &level, &pan, &mode, &feedback };
    return *slots[slot];
}

float Parameters::Lane::valueAt (size_t slot) const noexcept
{
    const std::array<std::atomic<float>*, numKnobs> slots { values.rate, values.motion, values.dirt, values.echo,
                                                            values.tone, values.level, values.pan, values.mode, values.feedback };
    return slots[slot]->load();
}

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

std::array<LoopEngine::Knobs, Parameters::numLanes> Parameters::knobs() const noexcept
{
    std::array<LoopEngine::Knobs, numLanes> result;

    for (size_t lane = 0; lane < (size_t) numLanes; ++lane)
        result[lane] = lanes[lane].knobs();

    return result;
}
