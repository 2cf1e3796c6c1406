/*
 * Drives the plug-in's processor block by block and checks what a host, a player or a MIDI pedal
 * would see of it: parameters, buses, lifecycle, audio, queued commands and MIDI. Commands and
 * MIDI events are handed over first and take effect when the next block runs, so the checks follow
 * a rig.run. The audio tests compare the rig's output sample by sample with a second engine that
 * gets the same input, actions and knob values; that model carries state from block to block, so
 * it has to follow the rig from its first block without a gap. Tests of refusals compare snapshots
 * of the published state taken before and after.
 */
#include <gtest/gtest.h>

#include "editor/PluginEditor.h"
#include "ProcessorFixtures.h"

#include <cmath>
#include <limits>

namespace
{
    constexpr double twoPi = 6.283185307179586;
    constexpr int numLanes = LoopEngine::numLanes;

    using LaneKnobs = std::array<LoopEngine::Knobs, numLanes>;

    /** Two different sines, so that a swapped or shared channel shows. */
    float guitar (juce::int64 n, int ch)
    {
        const auto frequency = ch == 0 ? 220.0 : 330.0;
        return (float) ((ch == 0 ? 0.3 : 0.25) * std::sin (twoPi * frequency * (double) n / ProcessorRig::defaultRate));
    }

    // Writes the value the block reads without passing through the parameter's own conversion, so
    // fractions of a switch and lane numbers outside the range reach the processor as they are.
    // With rig.set they would be snapped or limited first.
    void setRaw (ProcessorRig& rig, const juce::String& id, float value)
    {
        rig.raw (id).store (value);
    }

    //==============================================================================
    /** A second real engine fed the same input and the same pedal actions as the rig's,
        with the block callback's mix applied to its lanes: what the outputs must carry.
    */
    struct ExpectedMix
    {
        // The share of the remaining distance that dry level and gain move per sample. With a
        // target of 0.7, dry goes from 1.0 to 0.99955 after one sample, and about 22 percent of
        // the distance is left after 1000. It has to equal the processor's own rate, or the
        // comparison drifts past its tolerance while the levels glide.
        static constexpr float smoothing = 0.0015f;

        explicit ExpectedMix (double rate) { engine.prepare (rate, 30.0); }

        /** Mirrors a pedal command the rig was given before a block. */
        void action (Action a, bool sync) { engine.action (a, sync); }

        /** Runs one block that the rig has just processed and returns the largest difference
            between the rig's outputs and the expected ones. The knobs switch from `before`
            to `after` at sample `switchAt` of the block.
        */
        float compareBlock (const ProcessorRig& rig, const Signal& signal, juce::int64 blockStart,
                            const LaneKnobs& before, const LaneKnobs& after, int switchAt)
        {
            // The targets are read once, after the rig has run the block, so a level must not be
            // changed between the run and the comparison. The output parameter is in decibels: 0
            // dB gives a gain of 1.0 and -6 dB about 0.501.
            const auto dryTarget = rig.value ("dry");
            const auto gainTarget = std::pow (10.0f, rig.value ("output") / 20.0f);
            const auto split = rig.value ("split") > 0.5f;
            const auto mainChannels = rig.processor.getMainBusNumOutputChannels();
            // With a mono input the right side of the expected engine gets channel 0 again, which
            // is the signal a mono layout is expected to feed to both sides.
            const auto rightInput = rig.numInputs > 1 ? 1 : 0;
            float worst = 0.0f;

            for (int j = 0; j < rig.blockSize; ++j)
            {
                const auto n = blockStart + j;
                const std::array<float, 2> input { signal (n, 0), signal (n, rightInput) };
                // The switch is exclusive: with switchAt 10, samples 0 to 9 use `before` and
                // sample 10 is the first to use `after`. With switchAt 0 the whole block uses
                // `after`. The engine gets the input unfiltered here; non-finite samples are
                // replaced below for the dry path alone.
                const auto frame = engine.processReferenceSample (input, j < switchAt ? before : after);

                // Both levels take their step before the sample is mixed, and once per sample
                // rather than once per channel. Moving these lines into the channel loop would
                // make the glide twice as fast and give left and right different gains.
                dry += smoothing * (dryTarget - dry);
                gain += smoothing * (gainTarget - gain);

                for (int ch = 0; ch < 2; ++ch)
                {
                    const auto x = std::isfinite (input[(size_t) ch]) ? input[(size_t) ch] : 0.0f;
                    auto mix = x * dry;

                    for (int lane = 0; lane < numLanes; ++lane)
                    {
                        const auto v = frame.lanes[(size_t) lane][(size_t) ch];

                        // Output bus 0 is the main mix, so lane k sits on bus k + 1. A lane leaves
                        // the main mix only when split is on and its own bus is enabled; with its
                        // bus disabled it stays in the mix even with split on, so it cannot vanish
                        // from both.
                        if (rig.processor.getBus (false, lane + 1)->isEnabled())
                        {
                            const auto expectedBus = std::tanh (v * gain);
                            const auto actualBus = rig.out (rig.laneChannel (lane, ch), n);
                            worst = std::max (worst, std::abs (actualBus - expectedBus));
                            // Bus energy sums what the rig really put out, while lane energy sums
                            // what the expected engine produced. A test can thus prove that a bus
                            // carried sound, or exactly none, and that the lanes it compared were
                            // not silent.
                            busEnergy[(size_t) lane] += (double) actualBus * actualBus;

                            if (! split)
                                mix += v;
                        }
                        else
                        {
                            mix += v;
                        }

                        laneEnergy[(size_t) lane] += (double) v * v;
                    }

                    // A mono main bus has no right channel to read, so channel 1 is left out of
                    // this check. The lane buses above are still compared on both channels, as
                    // they may be stereo under a mono main mix. The soft limit is applied to the
                    // sum, after the gain.
                    if (ch < mainChannels)
                        worst = std::max (worst, std::abs (rig.out (ch, n) - std::tanh (mix * gain)));
                }
            }

            return worst;
        }

        // The engine and the two smoothed levels carry over from one compareBlock to the next.
        // Each block the rig runs therefore has to be compared once and in order; a skipped block
        // would leave the loop positions and glides behind the rig's.
        LoopEngine engine;
        float dry = 1.0f;
        float gain = 0.5f;
        std::array<double, numLanes> busEnergy {};
        std::array<double, numLanes> laneEnergy {};
    };

    /** Drives the rig and the expected mix together. Before block b, `script` acts on the
        rig (posting commands, moving pedal parameters) and returns the pedal codes that
        fire at the start of that block, which the expected engine mirrors.
    */
    float runAgainstExpected (ProcessorRig& rig, ExpectedMix& expected, int numBlocks, const Signal& signal,
                              const std::function<std::vector<Action> (int block)>& script)
    {
        // The largest difference over the whole run is returned instead of being checked per
        // block, so callers make one expectation on it.
        float worst = 0.0f;

        for (int b = 0; b < numBlocks; ++b)
        {
            // The script runs before the block, so what it posts or sets is in place when the rig
            // processes it. The actions it returns go to the expected engine here; an action
            // posted but not returned, or the reverse, makes the two engines part ways. Sync is
            // read after the script, so a change made by the script counts.
            for (const auto code : script (b))
                expected.action (code, rig.value ("sync") > 0.5f);

            // The start has to be taken before the run, which moves rig.position on by a block.
            // The knobs are read after it, because a command at the start of the block may change
            // a parameter, and that change then holds for the whole block.
            const auto blockStart = rig.position;
            rig.run (1, signal);
            const auto knobs = rig.processor.knobs();
            worst = std::max (worst, expected.compareBlock (rig, signal, blockStart, knobs, knobs, 0));
        }

        return worst;
    }

    /** Three lanes of different lengths and effects, recorded by posted commands with sync
        off: lane 0 over blocks 0..37, lane 1 over 41..59, lane 2 over 63..89.
    */
    std::vector<Action> threeLaneSession (ProcessorRig& rig, int block)
    {
        struct Step
        {
            int block;
            std::vector<Action> codes;
        };
        constexpr auto record = Action::record, next = Action::next;
        // Steps are looked up by block number, and blocks without one do nothing. At 256 samples a
        // block, lane 0 gets 38 blocks or 9728 samples, lane 1 19 blocks or 4864, and lane 2 27
        // blocks or 6912. The gaps before and after each `next` keep the selection from moving
        // while a lane still records.
        static const Step steps[] { { 0, { record } }, { 38, { record } }, { 40, { next } }, { 41, { record } }, { 60, { record } }, { 62, { next } }, { 63, { record } }, { 90, { record } } };

        for (const auto& step : steps)
        {
            if (step.block == block)
            {
                // The same codes are posted to the rig and returned for the expected engine, so
                // both see the step before the same block.
                for (const auto code : step.codes)
                    rig.post (Command::pedal (code));

                return step.codes;
            }
        }

        return {};
    }

    void setUpThreeLaneSession (ProcessorRig& rig)
    {
        // Sync is off so that the presses of the session act where they are given and the three
        // lengths stay unrelated. The other values move each of the three lanes away from its
        // defaults in a different way, so that a lane mixed with another lane's knobs shows.
        rig.set ("sync", 0.0f);
        rig.set ("dry", 0.7f);
        rig.set ("output", 0.0f);
        rig.set ("l1_pan", -0.6f);
        rig.set ("l2_mode", 1.0f);
        rig.set ("l2_dirt", 0.5f);
        rig.set ("l3_echo", 0.6f);
        rig.set ("l3_slice", 0.1f);
        rig.set ("l3_level", 1.3f);
    }

    //==============================================================================
    /** What a command may change: the selection, the notice, every lane's published
        state and every parameter value.
    */
    struct Fingerprint
    {
        // Loads what the engine publishes and every parameter in its normalised form. The loops'
        // audio is not part of it, so equal fingerprints mean equal state, not equal samples. The
        // rig should be idle between blocks when one is taken.
        explicit Fingerprint (const ProcessorRig& rig)
        {
            const auto& engine = rig.engine();
            values.push_back (engine.getSelected());
            values.push_back ((int) engine.getNotice());
            values.push_back (engine.getCloneTarget());

            for (int lane = 0; lane < numLanes; ++lane)
            {
                const auto& s = engine.getStatus (lane);

                for (const auto v : { s.length.load(), (int) s.state.load(), (int) s.armed.load(), s.cloneOf.load(), (int) s.playing.load() })
                    values.push_back (v);
            }

            for (const auto* parameter : rig.processor.getParameters())
                parameterValues.push_back (parameter->getValue());
        }

        // Parameter values are compared exactly, without a tolerance, so even a write that lands
        // very near the old value counts as a change.
        bool operator== (const Fingerprint& other) const
        {
            return values == other.values && parameterValues == other.parameterValues;
        }

        std::vector<int> values;
        std::vector<float> parameterValues;
    };

    /** Lanes 0 and 1 playing, 2048 samples each, lane 0 selected, sync off. */
    std::unique_ptr<ProcessorRig> rigWithTwoLanes()
    {
        // Sync is switched off before the first recording, so the second lane's length is its own.
        // The select of lane 1 waits in the queue ahead of what the second recording asks for, and
        // the last run is needed for the return to lane 0 to take effect before the caller looks.
        auto rig = std::make_unique<ProcessorRig>();
        rig->set ("sync", 0.0f);
        recordSelectedLane (*rig, 8, guitar);
        rig->post (Command::select (1));
        recordSelectedLane (*rig, 8, guitar);
        rig->post (Command::select (0));
        rig->run (1);
        return rig;
    }

    // Leaves no lane empty, so that a clone finds no target. Each lane records 6 blocks; the run
    // at the end lets the selection go back to lane 0.
    void recordAllLanes (ProcessorRig& rig)
    {
        rig.set ("sync", 0.0f);

        for (int lane = 0; lane < numLanes; ++lane)
        {
            rig.post (Command::select (lane));
            recordSelectedLane (rig, 6, guitar);
        }

        rig.post (Command::select (0));
        rig.run (1);
    }
}

//==============================================================================
TEST (TorvelProcessorParameters, EveryParameterHasItsIdIndexNameRangeAndDefault)
{
    enum class Kind
    {
        floating,
        choice,
        integer,
        boolean
    };
    struct Row
    {
        juce::String id;
        juce::String name;
        Kind kind;
        float minimum, maximum, defaultValue;
    };

    struct LaneRow
    {
        const char* stem;
        const char* caption;
        Kind kind;
        float minimum, maximum, defaultValue;
    };
    const LaneRow laneRows[] { { "rate", "Rate", Kind::floating, 0.25f, 2.0f, 1.0f },
                               { "slice", "Motion", Kind::floating, 0.0f, 1.0f, 0.35f },
                               { "dirt", "Dirt", Kind::floating, 0.0f, 1.0f, 0.0f },
                               { "echo", "Echo", Kind::floating, 0.0f, 0.85f, 0.0f },
                               { "tone", "Tone", Kind::floating, 0.0f, 1.0f, 0.85f },
                               { "level", "Level", Kind::floating, 0.0f, 1.5f, 0.8f },
                               { "pan", "Pan", Kind::floating, -1.0f, 1.0f, 0.0f },
                               { "mode", "Morph", Kind::choice, 0.0f, 5.0f, 0.0f } };

    std::vector<Row> rows;

    // Rows are pushed in the order in which the processor must list its parameters, because the
    // check further down uses the row's position as the expected index. Six lanes of eight rows
    // fill indices 0 to 47.
    for (int lane = 1; lane <= numLanes; ++lane)
        for (const auto& r : laneRows)
            rows.push_back ({ "l" + juce::String (lane) + "_" + r.stem, "Loop " + juce::String (lane) + " " + r.caption,
                              r.kind, r.minimum, r.maximum, r.defaultValue });

    rows.push_back ({ "dry", "Live guitar", Kind::floating, 0.0f, 1.0f, 1.0f });
    rows.push_back ({ "output", "Output (dB)", Kind::floating, -24.0f, 6.0f, -6.0f });
    rows.push_back ({ "selected", "Selected loop", Kind::integer, 0.0f, 5.0f, 0.0f });
    rows.push_back ({ "sync", "Sync to first loop", Kind::boolean, 0.0f, 1.0f, 1.0f });
    rows.push_back ({ "scene", "Scene mode", Kind::boolean, 0.0f, 1.0f, 0.0f });
    rows.push_back ({ "split", "Separate outputs", Kind::boolean, 0.0f, 1.0f, 0.0f });

    const char* pedalNames[] { "Next loop", "Record / Overdub", "Play / Mute / Take", "Clone", "Morph", "Undo", "Redo" };
    const auto addPedal = [&] (int k)
    {
        rows.push_back ({ "pedal" + juce::String (k), pedalNames[k], Kind::boolean, 0.0f, 1.0f, 0.0f });
        // A binding is a single number: -1 for none, 0 to 127 for a controller, and 128 plus the
        // note number for a note. The highest note, 127, gives the 255 that ends the range.
        rows.push_back ({ "midi" + juce::String (k), juce::String (pedalNames[k]) + " MIDI", Kind::integer, -1.0f, 255.0f, -1.0f });
    };

    // The five pedals add a switch and a binding each, so with 48 lane rows and 6 global ones this
    // reaches 48 + 6 + 10 = 64.
    for (int k = 0; k < 5; ++k)
        addPedal (k);

    // The first release's 64 end here; everything later only goes after them.
    ASSERT_EQ (rows.size(), 64u);
    // These rows go after index 63 although they belong to pedals and lanes above, so the earlier
    // indices stay as they were. Two pedals bring the count to 68, six feedback knobs to 74, and
    // the last three parameters to 77. A new parameter needs a row at the very end.
    addPedal (5);
    addPedal (6);

    for (int lane = 1; lane <= numLanes; ++lane)
        rows.push_back ({ "l" + juce::String (lane) + "_feedback", "Loop " + juce::String (lane) + " Feedback", Kind::floating, 0.0f, 1.0f, 1.0f });

    rows.push_back ({ "sync_source", "Sync source", Kind::choice, 0.0f, 1.0f, 0.0f });
    rows.push_back ({ "follow_transport", "Follow transport", Kind::boolean, 0.0f, 1.0f, 1.0f });
    rows.push_back ({ "latency_ms", "Latency offset (ms)", Kind::floating, 0.0f, 100.0f, 0.0f });

    TorvelProcessor processor;
    const auto& parameters = processor.getParameters();
    ASSERT_EQ (parameters.size(), (int) rows.size());

    for (int index = 0; index < (int) rows.size(); ++index)
    {
        const auto& row = rows[(size_t) index];
        SCOPED_TRACE (row.id);

        // The pointer is checked before use, since the expectations below would otherwise read
        // through null. It must also be the very object the value tree finds under the same id.
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (parameters[index]);
        ASSERT_NE (parameter, nullptr);
        EXPECT_EQ (parameter->getParameterID(), row.id);
        EXPECT_EQ (parameter->getParameterIndex(), index);
        EXPECT_EQ (parameter->getName (100), row.name);
        EXPECT_EQ (parameter->getVersionHint(), 1);
        EXPECT_TRUE (parameter->getLabel().isEmpty());
        EXPECT_FALSE (parameter->isMetaParameter());
        EXPECT_TRUE (parameter->isAutomatable());
        EXPECT_FALSE (parameter->isOrientationInverted());
        EXPECT_EQ (parameter->getCategory(), juce::AudioProcessorParameter::genericParameter);
        EXPECT_EQ (processor.getValueTree().getParameter (row.id), parameter);

        const auto& range = parameter->getNormalisableRange();
        EXPECT_FLOAT_EQ (range.start, row.minimum);
        EXPECT_FLOAT_EQ (range.end, row.maximum);
        // A parameter's default is held normalised, from 0 to 1, and is converted before it is
        // compared, while the tree's raw value is already in plain units. For the output, -6 dB in
        // a range of -24 to 6 is 0.6 normalised.
        EXPECT_NEAR (parameter->convertFrom0to1 (parameter->getDefaultValue()), row.defaultValue, 1.0e-6f);
        EXPECT_NEAR (processor.getValueTree().getRawParameterValue (row.id)->load(), row.defaultValue, 1.0e-6f);

        // The class decides how a value behaves: float parameters here must be linear and without
        // steps, while choice, integer and switch parameters hold whole values. Comparing ranges
        // alone would not tell a float from 0 to 1 from a switch.
        switch (row.kind)
        {
            case Kind::floating:
                EXPECT_NE (dynamic_cast<juce::AudioParameterFloat*> (parameter), nullptr);
                EXPECT_EQ (range.interval, 0.0f);
                EXPECT_EQ (range.skew, 1.0f);
                EXPECT_FALSE (range.symmetricSkew);
                break;
            case Kind::choice: EXPECT_NE (dynamic_cast<juce::AudioParameterChoice*> (parameter), nullptr); break;
            case Kind::integer: EXPECT_NE (dynamic_cast<juce::AudioParameterInt*> (parameter), nullptr); break;
            case Kind::boolean: EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (parameter), nullptr); break;
        }
    }

    // Lanes count from 0 in code and from 1 in ids, so lane 5 is l6. Ids on either side of the six
    // lanes must find nothing.
    EXPECT_EQ (Parameters::laneID (0, "rate"), "l1_rate");
    EXPECT_EQ (Parameters::laneID (5, "mode"), "l6_mode");
    EXPECT_EQ (processor.getValueTree().getParameter ("l0_rate"), nullptr);
    EXPECT_EQ (processor.getValueTree().getParameter ("l7_rate"), nullptr);
}

TEST (TorvelProcessorParameters, FloatsShowTwoDecimalsAndReadTheLeadingNumberWithinTheirRange)
{
    TorvelProcessor processor;

    struct Shown
    {
        const char* id;
        float value;
        const char* text;
    };
    // The 2 passed to getText below is a maximum text length, not a number of decimals. The
    // expected texts are longer than that, so the parameters have to ignore it. The last entry
    // shows that the second decimal is rounded and not cut: -23.456 reads -23.46.
    const Shown shown[] { { "output", -6.0f, "-6.00" }, { "l3_level", 0.8f, "0.80" }, { "l1_slice", 0.35f, "0.35" }, { "dry", 1.0f, "1.00" }, { "l6_pan", -1.0f, "-1.00" }, { "l2_rate", 0.25f, "0.25" }, { "output", -23.456f, "-23.46" } };

    for (const auto& c : shown)
    {
        SCOPED_TRACE (juce::String (c.id) + " " + c.text);
        auto* parameter = processor.getValueTree().getParameter (c.id);
        EXPECT_EQ (parameter->getText (parameter->convertTo0to1 (c.value), 2), c.text);
    }

    // The defaults in a fresh instance read the same way.
    EXPECT_EQ (processor.getValueTree().getParameter ("output")->getCurrentValueAsText(), "-6.00");
    EXPECT_EQ (processor.getValueTree().getParameter ("l3_level")->getCurrentValueAsText(), "0.80");

    struct Typed
    {
        const char* id;
        const char* text;
        float value;
    };
    // Text without a leading number counts as 0 and is then limited to the range: "abc" gives 0.25
    // for the rate, whose range starts there, but "loud" gives 0.0 for the output, where 0 is
    // allowed. In the same way "9" becomes 0.85 for the echo, and "0.3.7" stops at the second
    // point.
    const Typed typed[] { { "l1_rate", "1.5x", 1.5f }, { "l1_rate", "abc", 0.25f }, { "l1_rate", "", 0.25f }, { "output", "-12 dB", -12.0f }, { "output", "loud", 0.0f }, { "l4_echo", "9", 0.85f }, { "l5_pan", "-0.5 left", -0.5f }, { "dry", "0.3.7", 0.3f } };

    for (const auto& c : typed)
    {
        SCOPED_TRACE (juce::String (c.id) + " '" + c.text + "'");
        auto* parameter = processor.getValueTree().getParameter (c.id);
        EXPECT_NEAR (parameter->convertFrom0to1 (parameter->getValueForText (c.text)), c.value, 1.0e-6f);
    }
}

TEST (TorvelProcessorParameters, MorphChoicesMidiBindingsAndSwitchesUseTheirOwnTextsAndDefaults)
{
    TorvelProcessor processor;

    auto* mode = processor.getValueTree().getParameter ("l2_mode");
    const char* names[] { "Original", "Reverse", "Half-speed", "Double-speed", "Stutter", "Drift" };

    for (int index = 0; index < 6; ++index)
        EXPECT_EQ (mode->getText (mode->convertTo0to1 ((float) index), 100), names[index]);

    EXPECT_EQ (mode->getText (mode->convertTo0to1 (1.0f), 100), "Reverse");
    // Text is turned into a normalised value, so the last of the six choices, index 5, gives 5 / 5
    // = 1.0 and not 5.
    EXPECT_FLOAT_EQ (mode->getValueForText ("Drift"), 1.0f);
    EXPECT_FLOAT_EQ (mode->getValueForText ("Original"), 0.0f);

    auto* midi2 = processor.getValueTree().getParameter ("midi2");
    EXPECT_EQ (processor.getValueTree().getRawParameterValue ("midi2")->load(), -1.0f);
    EXPECT_EQ (midi2->getCurrentValueAsText(), "-1");
    processor.setParameterValue ("midi2", 255.0f);
    EXPECT_EQ (processor.getValueTree().getRawParameterValue ("midi2")->load(), 255.0f);
    EXPECT_EQ (midi2->getCurrentValueAsText(), "255");

    EXPECT_EQ (processor.getValueTree().getRawParameterValue ("sync")->load(), 1.0f);
    EXPECT_EQ (processor.getValueTree().getRawParameterValue ("scene")->load(), 0.0f);
    EXPECT_EQ (processor.getValueTree().getRawParameterValue ("split")->load(), 0.0f);
}

TEST (TorvelProcessorParameters, NamedReferencesAndKnobsFollowTheIdsOfTheirSlots)
{
    TorvelProcessor processor;
    const auto& named = processor.getNamedParameters();

    // Distinct values per lane and slot, within every range: a swapped name shows.
    std::array<std::array<float, Parameters::numLaneParameters>, numLanes> expected {};

    for (int lane = 0; lane < numLanes; ++lane)
    {
        for (size_t slot = 0; slot < (size_t) Parameters::numLaneParameters; ++slot)
        {
            SCOPED_TRACE (Parameters::laneID (lane, Parameters::laneParameters[slot].stem));
            auto& parameter = named.lanes[(size_t) lane].parameterAt (slot);
            EXPECT_EQ (parameter.getParameterID(), Parameters::laneID (lane, Parameters::laneParameters[slot].stem));

            const auto fraction = (float) (lane * Parameters::numLaneParameters + (int) slot + 1) / 50.0f;
            auto& value = expected[(size_t) lane][slot];
            // The mode holds whole choices, so it gets 1 to 5 instead of a fraction: lanes 0 to 4
            // take 1 to 5 and lane 5 takes 1 again. Choice 0 is left out because it is the
            // default, and a write that went nowhere would then pass.
            value = slot == Parameters::modeRow ? (float) (lane % 5 + 1) : parameter.convertFrom0to1 (fraction);
            processor.setParameterValue (parameter.getParameterID(), value);
            EXPECT_NEAR (processor.getLaneValue (lane, slot), value, 1.0e-6f);
        }
    }

    const auto knobs = processor.knobs();

    for (int lane = 0; lane < numLanes; ++lane)
    {
        SCOPED_TRACE (lane);
        const auto& k = knobs[(size_t) lane];
        // The knobs are listed in the order of the slots, since the loop compares them by index. A
        // knob added or moved in the slot table has to be added or moved here as well.
        const float read[] { k.rate, k.motion, k.dirt, k.echo, k.tone, k.level, k.pan, (float) k.mode, k.feedback };

        for (size_t slot = 0; slot < std::size (read); ++slot)
            EXPECT_NEAR (read[slot], expected[(size_t) lane][slot], 1.0e-6f) << Parameters::laneParameters[slot].stem;
    }

    struct Global
    {
        const juce::RangedAudioParameter& parameter;
        const char* id;
    };
    const Global globals[] { { named.dry, "dry" }, { named.output, "output" }, { named.selected, "selected" }, { named.sync, "sync" }, { named.scene, "scene" }, { named.split, "split" }, { named.pedals[0].press, "pedal0" }, { named.pedals[4].press, "pedal4" }, { named.pedals[2].midi, "midi2" } };

    for (const auto& g : globals)
        EXPECT_EQ (g.parameter.getParameterID(), g.id);

    // Both ways of reading a binding count pedals from 0, like the parameter id, and must give the
    // same whole number.
    processor.setParameterValue ("midi3", 70.0f);
    EXPECT_EQ (processor.getMidiBinding (3), 70);
    EXPECT_EQ (named.pedals[3].binding(), 70);
}

//==============================================================================
TEST (TorvelProcessorBuses, AcceptsEqualMonoOrStereoMainBusesAndStereoOrDisabledLaneBuses)
{
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto mono = juce::AudioChannelSet::mono();
    const auto off = juce::AudioChannelSet::disabled();

    struct Case
    {
        const char* name;
        juce::AudioChannelSet input, output;
        int lane;  // -1: every lane bus disabled
        juce::AudioChannelSet laneSet;
        bool accepted;
    };

    // The lane column counts from 0, so 2 stands for the bus of lane 3. Both main buses must be
    // enabled and equal, mono or stereo; a lane bus may be stereo or off, whatever the main buses
    // are, which is why the last case is accepted.
    const Case cases[] { { "stereo", stereo, stereo, -1, off, true },
                         { "mono", mono, mono, -1, off, true },
                         { "mono in, stereo out", mono, stereo, -1, off, false },
                         { "stereo in, mono out", stereo, mono, -1, off, false },
                         { "both main buses disabled", off, off, -1, off, false },
                         { "main input disabled", off, stereo, -1, off, false },
                         { "main output disabled", stereo, off, -1, off, false },
                         { "surround main buses", juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), -1, off, false },
                         { "lane 3 bus mono", stereo, stereo, 2, mono, false },
                         { "lane 6 bus quadraphonic", stereo, stereo, 5, juce::AudioChannelSet::quadraphonic(), false },
                         { "mono main with a stereo lane", mono, mono, 0, stereo, true } };

    TorvelProcessor processor;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.input);
        layout.outputBuses.add (c.output);

        for (int lane = 0; lane < numLanes; ++lane)
            layout.outputBuses.add (lane == c.lane ? c.laneSet : off);

        EXPECT_EQ (processor.isBusesLayoutSupported (layout), c.accepted);
    }

    // Walks through all 64 combinations of lane buses, with bit k standing for lane k. Subset 5,
    // binary 101, enables the buses of lanes 0 and 2. A rule that wanted the buses enabled in
    // order, without gaps, would fail here.
    for (int subset = 0; subset < (1 << numLanes); ++subset)
    {
        SCOPED_TRACE (subset);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (stereo);
        layout.outputBuses.add (stereo);

        for (int lane = 0; lane < numLanes; ++lane)
            layout.outputBuses.add ((subset & (1 << lane)) != 0 ? stereo : off);

        EXPECT_TRUE (processor.isBusesLayoutSupported (layout));
    }
}

TEST (TorvelProcessorBuses, BuildsGuitarMainMixAndSixDisabledLoopBusesAndKeepsItsLayoutWhenRefused)
{
    TorvelProcessor processor;
    ASSERT_EQ (processor.getBusCount (true), 1);
    ASSERT_EQ (processor.getBusCount (false), 1 + numLanes);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Guitar");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Main mix");
    EXPECT_EQ (processor.getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (processor.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());

    for (int lane = 0; lane < numLanes; ++lane)
    {
        const auto* bus = processor.getBus (false, lane + 1);
        EXPECT_EQ (bus->getName(), "Loop " + juce::String (lane + 1));
        EXPECT_FALSE (bus->isEnabled());
        EXPECT_EQ (bus->getDefaultLayout(), juce::AudioChannelSet::stereo());
    }

    // Only the input is turned to mono, so it no longer matches the stereo main output. The
    // refusal has to leave the layout as a whole untouched, not half applied.
    const auto before = processor.getBusesLayout();
    auto refused = before;
    refused.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
    EXPECT_FALSE (processor.setBusesLayout (refused));
    EXPECT_TRUE (processor.getBusesLayout() == before);
}

//==============================================================================
TEST (TorvelProcessorLifecycle, SecondPrepareAtTheSameRateKeepsEveryLane)
{
    ProcessorRig rig;
    rig.set ("sync", 0.0f);
    recordSelectedLane (rig, 10, guitar);
    rig.post (Command::select (1));
    recordSelectedLane (rig, 12, guitar);
    rig.post (Command::pedal (Action::play));  // mute lane 1
    rig.run (3);

    const auto keptLength = rig.lane (1).length();
    const auto keptSync = rig.engine().getSyncLength();
    // The audio is copied out before the second prepare, because comparing the lane with itself
    // afterwards would prove nothing.
    const auto keptAudio = rig.lane (0).left().copy (rig.lane (0).length());

    // The rate is the one the rig already runs at, and only the block size differs. A host may
    // prepare again like this at any time, and it must not cost the player the loops, the mute of
    // lane 1, the selection or the sync length.
    rig.processor.prepareToPlay (ProcessorRig::defaultRate, 1024);

    EXPECT_EQ (rig.lane (0).length(), 10 * rig.blockSize);
    EXPECT_EQ (rig.lane (1).length(), keptLength);
    EXPECT_TRUE (rig.lane (0).isPlaying());
    EXPECT_FALSE (rig.lane (1).isPlaying());
    EXPECT_EQ (rig.engine().getSyncLength(), keptSync);
    EXPECT_EQ (rig.engine().getSelected(), 1);
    EXPECT_EQ (keptAudio, rig.lane (0).left().copy ((int) keptAudio.size()));
}

TEST (TorvelProcessorLifecycle, AnswersTheHostsConstantQuestions)
{
    TorvelProcessor processor;
    EXPECT_EQ (processor.getName(), "TORVEL");
    EXPECT_EQ (processor.getTailLengthSeconds(), 4.0);
    EXPECT_TRUE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    processor.setCurrentProgram (3);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    processor.changeProgramName (0, "Mine");
    EXPECT_TRUE (processor.getProgramName (0).isEmpty());
}

TEST (TorvelProcessorLifecycle, CreatesAnEditorBoundToItself)
{
    TorvelProcessor processor;
    // The caller owns what createEditor returns. Declared after the processor, the pointer is
    // destroyed before it, which the editor needs as it refers to the processor.
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());

    auto* torvelEditor = dynamic_cast<TorvelEditor*> (editor.get());
    ASSERT_NE (torvelEditor, nullptr);
    EXPECT_EQ (&torvelEditor->processor, &processor);
    EXPECT_EQ (editor->getAudioProcessor(), &processor);
}

TEST (TorvelProcessorLifecycle, UnpreparedProcessorOutputsSilenceAndKeepsItsQueue)
{
    TorvelProcessor processor;
    juce::AudioBuffer<float> buffer (2, 128);
    juce::MidiBuffer midi;

    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.5f, 128);

    // The buffer was filled with 0.5 so that silence afterwards shows it was cleared and not just
    // passed on. The command is accepted but must stay queued: an unprepared block neither carries
    // it out nor throws it away.
    ASSERT_TRUE (processor.enqueue (Command::pedal (Action::next)));
    processor.processBlock (buffer, midi);

    EXPECT_EQ (buffer.getMagnitude (0, 128), 0.0f);
    EXPECT_EQ (processor.getQueuedCommands(), 1);
    EXPECT_EQ (processor.getEngine().getSelected(), 0);
}

//==============================================================================
TEST (TorvelProcessorBlock, PedalParametersRecordAPhraseThatLoopsInTheMainOutput)
{
    constexpr int closeBlock = 40;
    constexpr int totalBlocks = 200;
    // 40 blocks of 256 samples make a phrase of 10240.
    constexpr juce::int64 phrase = closeBlock * ProcessorRig::defaultBlock;

    // The guitar plays only while the phrase is recorded, so afterwards the loop is all there is.
    const Signal signal = [] (juce::int64 n, int ch)
    { return n < phrase ? guitar (n, ch) : 0.0f; };

    ProcessorRig rig;
    ExpectedMix expected (rig.sampleRate);

    const auto worst = runAgainstExpected (rig, expected, totalBlocks, signal, [&rig] (int block) -> std::vector<Action>
                                           {
        // The pedal parameter fires on its rise, so it is put back to 0 one block after each
        // press; without the release in block 1 the press in block 40 would not be seen as a new
        // one. Only the two rises are returned as actions for the expected engine.
        if (block == 0 || block == closeBlock)
        {
            rig.set ("pedal1", 1.0f);
            return { Action::record };
        }

        if (block == 1 || block == closeBlock + 1)
            rig.set ("pedal1", 0.0f);

        return {}; });

    EXPECT_LT (worst, 1.0e-5f);

    const auto lane = rig.lane (0);
    ASSERT_EQ (lane.length(), phrase);
    EXPECT_EQ (rig.status (0).length.load(), phrase);
    EXPECT_TRUE (lane.isPlaying());
    EXPECT_EQ (rig.engine().getSyncLength(), phrase);

    // The recording started at sample 0, so loop position and song position are the same. The
    // match is exact: what is recorded is the raw input, before dry level and output gain.
    for (int i = 0; i < phrase; ++i)
        ASSERT_EQ (lane.left()[(size_t) i], guitar (i, 0)) << i;

    // The last loop repeats the one before it, and it is clearly heard.
    const auto end = rig.position;
    double energy = 0.0;
    float worstRepeat = 0.0f;

    // The run is 51200 samples, five phrases long. This compares samples 40960 to 51199 with the
    // phrase before them, which starts at 30720, well after the recording closed at 10240 and
    // after the level glides have settled.
    for (auto n = end - phrase; n < end; ++n)
    {
        for (int ch = 0; ch < 2; ++ch)
        {
            worstRepeat = std::max (worstRepeat, std::abs (rig.out (ch, n) - rig.out (ch, n - phrase)));
            energy += (double) rig.out (ch, n) * rig.out (ch, n);
        }
    }

    // The energy covers both channels, hence the division by twice the phrase to get the mean
    // level. Without this floor, two silent loops would count as a good repeat.
    EXPECT_LT (worstRepeat, 1.0e-3f);
    EXPECT_GT (std::sqrt (energy / (2.0 * (double) phrase)), 0.05);
}

TEST (TorvelProcessorBlock, RoutesLanesToTheMainMixOrTheirOwnBusesBySplitAndEnabledBus)
{
    constexpr int totalBlocks = 200;

    struct Case
    {
        bool split;
        bool withBuses;
    };
    const Case cases[] { { false, false }, { false, true }, { true, false }, { true, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("split ") + (c.split ? "on" : "off") + (c.withBuses ? ", buses of lanes 2 and 5" : ", no lane bus"));

        RigBuses buses;
        buses.lanes[1] = c.withBuses;  // a lane that plays
        buses.lanes[4] = c.withBuses;  // a lane that stays empty

        ProcessorRig rig (buses);
        setUpThreeLaneSession (rig);
        // This comes after the shared set-up and before the first block, so the routing under test
        // holds for the whole run.
        rig.set ("split", c.split ? 1.0f : 0.0f);

        ExpectedMix expected (rig.sampleRate);
        const auto worst = runAgainstExpected (rig, expected, totalBlocks, guitar,
                                               [&rig] (int block)
                                               { return threeLaneSession (rig, block); });

        EXPECT_LT (worst, 1.0e-5f);

        for (int lane = 0; lane < 3; ++lane)
            EXPECT_GT (rig.lane (lane).length(), 0) << lane;

        // Guards the comparison above: with silent lanes, a wrong routing would differ from the
        // expected mix by nothing and pass.
        for (int lane = 0; lane < 3; ++lane)
            EXPECT_GT (expected.laneEnergy[(size_t) lane], 1.0) << lane;

        if (c.withBuses)
        {
            EXPECT_GT (expected.busEnergy[1], 1.0);
            EXPECT_EQ (expected.busEnergy[4], 0.0);  // cleared, not left as the host gave it
        }
    }
}

TEST (TorvelProcessorBlock, MonoLayoutFeedsBothEngineSidesAndWritesOnlyTheLeftMix)
{
    RigBuses buses;
    buses.mono = true;
    ProcessorRig rig (buses);
    ASSERT_EQ (rig.buffer.getNumChannels(), 1);

    setUpThreeLaneSession (rig);
    ExpectedMix expected (rig.sampleRate);
    const auto worst = runAgainstExpected (rig, expected, 200, guitar,
                                           [&rig] (int block)
                                           { return threeLaneSession (rig, block); });

    EXPECT_LT (worst, 1.0e-5f);

    const auto lane = rig.lane (0);
    ASSERT_GT (lane.length(), 0);

    // The two inputs of the signal differ, so finding the channel 0 sine on both sides shows that
    // the right side was fed from the one input channel and not left empty.
    for (int i = 0; i < lane.length(); ++i)
    {
        ASSERT_EQ (lane.left()[(size_t) i], guitar (i, 0)) << i;
        ASSERT_EQ (lane.right()[(size_t) i], guitar (i, 0)) << i;
    }
}

TEST (TorvelProcessorBlock, NonFiniteInputSampleIsSilentInTheDryPath)
{
    // Both positions fall into the second block, which covers samples 256 to 511, and lie next to
    // each other on different channels. This shows that a bad sample silences its own channel for
    // that one sample and nothing else.
    constexpr juce::int64 badLeft = 300;
    constexpr juce::int64 badRight = 301;
    constexpr float steady = 0.25f;

    const float badValues[] { std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN() };

    for (const auto bad : badValues)
    {
        SCOPED_TRACE (bad);
        ProcessorRig rig;
        const Signal signal = [bad] (juce::int64 n, int ch)
        {
            return (n == badLeft && ch == 0) || (n == badRight && ch == 1) ? bad : steady;
        };

        rig.run (4, signal);

        for (juce::int64 n = 0; n < rig.position; ++n)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_TRUE (std::isfinite (rig.out (ch, n))) << n;

        EXPECT_EQ (rig.out (0, badLeft), 0.0f);
        EXPECT_EQ (rig.out (1, badRight), 0.0f);
        // With no loop playing, the output is the dry input through the gain. At the default
        // levels that is about 0.25 * 0.5 = 0.125, and 0.124 after the soft limit, so 0.1 tells it
        // clearly from silence. The last check shows that the bad value leaves nothing behind in
        // the following sample.
        EXPECT_GT (rig.out (1, badLeft), 0.1f);
        EXPECT_GT (rig.out (0, badRight), 0.1f);
        EXPECT_GT (rig.out (0, badRight + 1), 0.1f);
    }
}

TEST (TorvelProcessorBlock, PedalParameterFiresOncePerRisePastOneHalf)
{
    ProcessorRig rig;

    // A held pedal fires once.
    rig.set ("pedal0", 1.0f);
    rig.run (5);
    EXPECT_EQ (rig.engine().getSelected(), 1);
    EXPECT_EQ (rig.value ("selected"), 1.0f);

    // The host snaps a switch to 0 or 1, so the raw values in between are written
    // directly: exactly 0.5 counts as released, anything above as pressed.
    struct Step
    {
        float raw;
        int selected;
    };
    // The pedal is still held from above, with lane 1 selected. 0.5 releases it, the first 1.0 is
    // a rise and selects lane 2, and the second is the same press. After 0.0 and 0.5, 0.50001 is
    // the next rise and gives lane 3, 0.9 keeps it held, and 0.7 after 0.2 gives lane 4.
    const Step steps[] { { 0.5f, 1 }, { 1.0f, 2 }, { 1.0f, 2 }, { 0.0f, 2 }, { 0.5f, 2 }, { 0.50001f, 3 }, { 0.9f, 3 }, { 0.2f, 3 }, { 0.7f, 4 } };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.raw);
        setRaw (rig, "pedal0", step.raw);
        rig.run (1);
        EXPECT_EQ (rig.engine().getSelected(), step.selected);
    }
}

TEST (TorvelProcessorBlock, SelectedValueIsTruncatedAndLimitedToTheLanes)
{
    struct Case
    {
        float raw;
        int lane;
    };
    // 2.99 is the case that tells cutting from rounding, as rounding would give lane 3. For 7.0
    // and -3.0 the limits decide, giving the last and the first lane.
    const Case cases[] { { 5.9f, 5 }, { 2.99f, 2 }, { -0.7f, 0 }, { -3.0f, 0 }, { 7.0f, 5 }, { 3.0f, 3 } };

    ProcessorRig rig;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.raw);

        // The parameter itself only holds whole lanes; the block must cope with any raw value.
        setRaw (rig, "selected", c.raw);
        rig.run (1);
        EXPECT_EQ (rig.engine().getSelected(), c.lane);
    }
}

//==============================================================================
TEST (TorvelProcessorCommands, EachCodeDoesItsOwnThingAndUnknownCodesNothing)
{
    struct Case
    {
        Command command;
        std::function<void (const ProcessorRig&)> check;
    };
    // Each result depends on the state the cases start from: lanes 0 and 1 playing, lane 0
    // selected. So Record begins an overdub instead of a first recording, Play mutes, and Clone
    // takes lane 2, the first empty one, and moves the selection there.
    const Case cases[] {
        { Command::pedal (Action::next), [] (const ProcessorRig& r)
          { EXPECT_EQ (r.engine().getSelected(), 1); EXPECT_EQ (r.value ("selected"), 1.0f); } },
        { Command::pedal (Action::record), [] (const ProcessorRig& r)
          { EXPECT_EQ (r.status (0).state.load(), LaneActivity::overdubbing); } },
        { Command::pedal (Action::play), [] (const ProcessorRig& r)
          { EXPECT_FALSE (r.lane (0).isPlaying()); EXPECT_TRUE (r.lane (1).isPlaying()); } },
        { Command::pedal (Action::clone), [] (const ProcessorRig& r)
          { EXPECT_EQ (r.engine().getCloneTarget(), 2); EXPECT_EQ (r.value ("selected"), 2.0f); } },
        { Command::pedal (Action::morph), [] (const ProcessorRig& r)
          { EXPECT_EQ (r.value ("l1_mode"), 1.0f); EXPECT_EQ (r.status (0).mode.load(), MorphMode::reverse); } },
        { Command::select (3), [] (const ProcessorRig& r)
          { EXPECT_EQ (r.engine().getSelected(), 3); EXPECT_EQ (r.value ("selected"), 3.0f); } },
        { Command::select (5), [] (const ProcessorRig& r)
          { EXPECT_EQ (r.engine().getSelected(), 5); EXPECT_EQ (r.value ("selected"), 5.0f); } },
        { Command::clear (1), [] (const ProcessorRig& r)
          { EXPECT_EQ (r.lane (1).length(), 0); EXPECT_GT (r.lane (0).length(), 0);
                                            EXPECT_EQ (r.engine().getNotice(), Notice::cleared); } },
        { Command::muteAll(), [] (const ProcessorRig& r)
          { EXPECT_FALSE (r.lane (0).isPlaying()); EXPECT_FALSE (r.lane (1).isPlaying()); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((int) c.command.kind * 100 + c.command.value);
        // A new rig per case keeps one command's effect out of the next check. The command must
        // also act within a single block.
        auto rig = rigWithTwoLanes();
        ASSERT_TRUE (rig->post (c.command));
        rig->run (1);
        c.check (*rig);
    }

    // Commands that name no lane or no pedal.
    for (const auto command : { Command::select (6), Command::select (-1), Command::clear (6), Command::clear (-1),
                                Command { Command::Kind::pedal, 5 }, Command { Command::Kind::pedal, -1 } })
    {
        SCOPED_TRACE ((int) command.kind * 100 + command.value);
        auto rig = rigWithTwoLanes();
        const Fingerprint before (*rig);
        // The queue accepts such a command without looking at it; it is dropped when the block
        // takes it out. That is why the post is expected to succeed and the state to stay as it
        // was.
        ASSERT_TRUE (rig->post (command));
        rig->run (1);
        EXPECT_TRUE (Fingerprint (*rig) == before);
    }
}

TEST (TorvelProcessorCommands, QueueHolds127CodesAndRefusesThe128th)
{
    ProcessorRig rig;

    for (int i = 0; i < 127; ++i)
        ASSERT_TRUE (rig.post (Command::pedal (Action::next))) << i;

    EXPECT_FALSE (rig.post (Command::pedal (Action::next)));

    rig.run (1);
    // Each queued command moves on by one lane, so the selection counts them: 127 % 6 = 1. Had the
    // refused command got in as well, it would be lane 2. The next 100 bring the total to 227, and
    // 227 % 6 = 5.
    EXPECT_EQ (rig.engine().getSelected(), 127 % numLanes);
    EXPECT_EQ (rig.value ("selected"), (float) (127 % numLanes));

    // Drained completely, so it takes codes again, across the ring's wrap.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE (rig.post (Command::pedal (Action::next))) << i;

    rig.run (1);
    EXPECT_EQ (rig.engine().getSelected(), 227 % numLanes);
}

TEST (TorvelProcessorCommands, CloneStartsWithItsSourcesEightParameters)
{
    ProcessorRig rig;
    rig.set ("sync", 0.0f);
    recordSelectedLane (rig, 8, guitar);

    // The values follow the order of the slot table, from 1.3 for the rate to 2.0 for the mode,
    // and lie away from the defaults, so that a knob left uncopied on the clone shows.
    const std::array<float, Parameters::numLaneParameters> source { 1.3f, 0.7f, 0.2f, 0.5f, 0.4f, 1.1f, -0.3f, 2.0f };

    for (int k = 0; k < Parameters::numLaneParameters; ++k)
        rig.set (Parameters::laneID (0, Parameters::laneParameters[(size_t) k].stem), source[(size_t) k]);

    rig.set ("l3_level", 0.1f);  // a lane the clone must not touch
    rig.post (Command::pedal (Action::clone));
    rig.run (1);

    // The selection and the knobs have to be there after the block that ran the command, while the
    // audio may take a few blocks more. Lane 1 is the target because it is the first empty lane.
    ASSERT_EQ (rig.engine().getCloneTarget(), 1);
    EXPECT_EQ (rig.value ("selected"), 1.0f);

    for (int k = 0; k < Parameters::numLaneParameters; ++k)
    {
        SCOPED_TRACE (Parameters::laneParameters[(size_t) k].stem);
        EXPECT_NEAR (rig.value (Parameters::laneID (1, Parameters::laneParameters[(size_t) k].stem)), source[(size_t) k], 1.0e-6f);
    }

    EXPECT_FLOAT_EQ (rig.value ("l3_level"), 0.1f);

    // The copy completes and the clone sounds with those settings.
    rig.run (4);
    EXPECT_EQ (rig.lane (1).length(), rig.lane (0).length());
    EXPECT_EQ (rig.status (1).mode.load(), MorphMode::halfSpeed);
}

TEST (TorvelProcessorCommands, RefusedCloneCopiesNoParameters)
{
    ProcessorRig rig;
    recordAllLanes (rig);

    // Moves two of the source's knobs away from the defaults that the other lanes still hold. If
    // the refused clone copied anything, at least these two would change somewhere.
    rig.set ("l1_rate", 1.7f);
    rig.set ("l1_mode", 4.0f);
    const Fingerprint before (rig);
    rig.post (Command::pedal (Action::clone));
    rig.run (1);

    EXPECT_EQ (rig.engine().getNotice(), Notice::full);
    EXPECT_EQ (rig.engine().getCloneTarget(), -1);
    EXPECT_EQ (rig.engine().getSelected(), 0);
    // Only the parameters are compared, since the refusal does change the notice, and a whole
    // fingerprint would differ for that reason.
    EXPECT_TRUE (Fingerprint (rig).parameterValues == before.parameterValues);
}

TEST (TorvelProcessorCommands, MorphStepsTheSelectedLanesModeAndWrapsAfterDrift)
{
    ProcessorRig rig;
    rig.post (Command::select (2));
    rig.run (1);

    struct Step
    {
        float before;
        float after;
    };
    // 5 is the last of the six modes, so the step from it goes back to 0. Setting the mode by hand
    // before each press lets the three steps be checked without walking through those in between.
    const Step steps[] { { 0.0f, 1.0f }, { 4.0f, 5.0f }, { 5.0f, 0.0f } };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.before);
        rig.set ("l3_mode", step.before);
        rig.post (Command::pedal (Action::morph));
        rig.run (1);
        EXPECT_EQ (rig.value ("l3_mode"), step.after);
        EXPECT_EQ (rig.status (2).mode.load(), toMorphMode ((int) step.after));
        EXPECT_EQ (rig.value ("l1_mode"), 0.0f);
    }
}

TEST (TorvelProcessorCommands, CommandsOfTheRestoringBlockActOnTheRestoredBank)
{
    juce::MemoryBlock state;

    {
        ProcessorRig source;
        recordSelectedLane (source, 80, guitar);
        state = source.save();
    }

    ProcessorRig rig;
    rig.load (state);
    // Loading leaves the restore pending; the bank is not in the engine until a block runs. The 80
    // recorded blocks of 256 samples are the 20480 expected below.
    ASSERT_TRUE (rig.processor.isRestoring());

    // The bank goes in at the start of the block, before the block's commands.
    rig.post (Command::select (3));
    rig.run (1);
    EXPECT_FALSE (rig.processor.isRestoring());
    EXPECT_EQ (rig.lane (0).length(), 20480);
    // If the command ran before the bank went in, the restored selection, lane 0, would replace
    // it. Selecting the same lane again afterwards must leave it where it is.
    EXPECT_EQ (rig.engine().getSelected(), 3);
    EXPECT_EQ (rig.value ("selected"), 3.0f);

    rig.post (Command::select (3));
    rig.run (1);
    EXPECT_EQ (rig.engine().getSelected(), 3);
}

TEST (TorvelProcessorCommands, SetWithAnUnknownIdChangesNothing)
{
    ProcessorRig rig;
    const Fingerprint before (rig);

    // The list holds numbers just past the last lane and pedal, a caption without its lane and an
    // id in the wrong case, so ids must match exactly. The valid write after the check shows that
    // the same call does work for a known id.
    for (const auto* id : { "l0_rate", "l7_level", "", "Rate", "midi7", "pedal7", "l7_feedback", "SYNC" })
        rig.set (id, 0.5f);

    EXPECT_TRUE (Fingerprint (rig) == before);

    rig.set ("l6_pan", 0.5f);
    EXPECT_EQ (rig.value ("l6_pan"), 0.5f);
}

//==============================================================================
TEST (TorvelProcessorMidi, EventAtSample10ActsBeforeSample10)
{
    constexpr int pressAt = 10;
    constexpr int closeAt = 50;
    constexpr int blocksRecorded = 12;

    ProcessorRig rig;
    // A note is bound as 128 plus its number, so note 60 is 188.
    rig.set ("midi1", 188.0f);  // note 60 plays Record / Overdub
    rig.run (3, guitar);

    // Three blocks have run, so the recording starts at 768 + 10 = 778 in the song. The second
    // note comes twelve blocks later at sample 50, at 3890, which makes the loop 3112 samples
    // long. The note off in between is needed, or the second note on would count as the same press
    // held.
    const auto start = rig.position + pressAt;
    rig.sendMidi (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), pressAt);
    rig.sendMidi (juce::MidiMessage::noteOff (1, 60), pressAt + 20);
    rig.run (1, guitar);
    EXPECT_TRUE (rig.midi.isEmpty());
    EXPECT_TRUE (rig.lane (0).isRecording());

    rig.run (blocksRecorded - 1, guitar);
    const auto end = rig.position + closeAt;
    rig.sendMidi (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), closeAt);
    rig.run (1, guitar);

    const auto lane = rig.lane (0);
    ASSERT_EQ (lane.length(), end - start);

    // Loop position 0 must hold the input of sample 10 of its block. An event rounded to the start
    // of the block would shift the audio by 10 samples and fail at once.
    for (int i = 0; i < lane.length(); ++i)
        ASSERT_EQ (lane.left()[(size_t) i], guitar (start + i, 0)) << i;
}

TEST (TorvelProcessorMidi, ParameterChangeOfAnEventIsHeardFromItsSample)
{
    constexpr int eventAt = 10;

    ProcessorRig rig;
    rig.set ("sync", 0.0f);
    rig.set ("l1_mode", 3.0f);  // double speed; Morph steps it to stutter, whose gate shows at once
    rig.set ("midi4", 20.0f);
    ExpectedMix expected (rig.sampleRate);

    const auto worstBefore = runAgainstExpected (rig, expected, 40, guitar, [&rig] (int block) -> std::vector<Action>
                                                 {
        if (block == 0 || block == 20)
        {
            rig.post (Command::pedal (Action::record));
            return { Action::record };
        }

        return {}; });

    ASSERT_LT (worstBefore, 1.0e-5f);

    // The knobs are kept from before the event, because the block it falls into needs both sets.
    // The morph is not given to the expected engine as an action: it changes nothing but the mode,
    // which arrives there with the second set of knobs.
    const auto before = rig.processor.knobs();
    const auto blockStart = rig.position;
    rig.sendMidi (juce::MidiMessage::controllerEvent (1, 20, 127), eventAt);
    rig.run (1, guitar);
    const auto after = rig.processor.knobs();

    ASSERT_EQ (before[0].mode, MorphMode::doubleSpeed);
    ASSERT_EQ (after[0].mode, MorphMode::stutter);
    // Called directly, not through runAgainstExpected, so that the change can fall on sample 10.
    // Had the processor used the new mode from the start of the block, or from the next one, the
    // outputs would differ.
    EXPECT_LT (expected.compareBlock (rig, guitar, blockStart, before, after, eventAt), 1.0e-5f);
}

TEST (TorvelProcessorMidi, EventsAtOrBeyondTheBlockEndAreDiscarded)
{
    ProcessorRig rig;
    rig.set ("midi0", 20.0f);

    // A block's samples run from 0 to blockSize - 1, so the first event is one past the end. The
    // second empty run shows that neither event is put off to the next block.
    rig.sendMidi (juce::MidiMessage::controllerEvent (1, 20, 127), rig.blockSize);
    rig.sendMidi (juce::MidiMessage::controllerEvent (1, 20, 127), rig.blockSize + 300);
    rig.run (1);
    EXPECT_TRUE (rig.midi.isEmpty());
    rig.run (1);
    EXPECT_EQ (rig.engine().getSelected(), 0);

    // The last sample of the block still counts. This press also shows that the discarded events
    // did not mark the key as held, for then it would be no new press.
    rig.sendMidi (juce::MidiMessage::controllerEvent (1, 20, 127), rig.blockSize - 1);
    rig.run (1);
    EXPECT_EQ (rig.engine().getSelected(), 1);
}

TEST (TorvelProcessorMidi, LearnsAControllerWithoutFiringAndThenFiresOncePerPress)
{
    ProcessorRig rig;
    const auto cc64 = [] (int value)
    { return juce::MidiMessage::controllerEvent (1, 64, value); };

    // Learn slots count from 1, with 0 for none listening, while ids and bindings count pedals
    // from 0. Slot 2 therefore writes midi1. The message that is learned sets the binding and ends
    // the listening, but must not start a recording.
    rig.processor.setLearnSlot (2);  // Record / Overdub is listening
    rig.sendMidi (cc64 (127), 7);
    rig.run (1);
    EXPECT_EQ (rig.value ("midi1"), 64.0f);
    EXPECT_EQ (rig.processor.getLearnSlot(), 0);
    EXPECT_FALSE (rig.lane (0).isRecording());

    // The learned press still counts as held, so the key has to be released before it can fire.
    rig.sendMidi (cc64 (0), 3);
    rig.run (1);
    EXPECT_FALSE (rig.lane (0).isRecording());

    // A sustain pedal sends many non-zero values while held: one command.
    rig.sendMidi (cc64 (127), 5);
    rig.sendMidi (cc64 (100), 20);
    rig.sendMidi (cc64 (127), 40);
    rig.run (1);
    EXPECT_TRUE (rig.lane (0).isRecording());

    for (int b = 0; b < 10; ++b)
    {
        rig.sendMidi (cc64 (90 + b), 100);
        rig.run (1);
    }

    EXPECT_TRUE (rig.lane (0).isRecording());

    // Release and press lie one sample apart in the same block. They are handled in order, so this
    // is a new press, and it closes the recording into a playing loop.
    rig.sendMidi (cc64 (0), 0);
    rig.sendMidi (cc64 (127), 1);
    rig.run (1);
    EXPECT_FALSE (rig.lane (0).isRecording());
    EXPECT_GT (rig.lane (0).length(), 0);
    EXPECT_TRUE (rig.lane (0).isPlaying());
}

TEST (TorvelProcessorMidi, LearnsANoteAsItsCodeAndTakesVelocityZeroAsRelease)
{
    ProcessorRig rig;
    const auto selected = [&rig]
    { return rig.engine().getSelected(); };

    rig.processor.setLearnSlot (1);  // Next loop is listening
    rig.sendMidi (juce::MidiMessage::noteOn (1, 36, (juce::uint8) 100), 0);
    rig.run (1);
    // Note 36 is stored as 128 + 36 = 164, which keeps it apart from controller 36.
    EXPECT_EQ (rig.value ("midi0"), 164.0f);
    EXPECT_EQ (rig.processor.getLearnSlot(), 0);
    EXPECT_EQ (selected(), 0);

    struct Step
    {
        juce::MidiMessage message;
        int selected;
    };
    // Whether a key is held is kept per key, not per channel: the press on 0x95 is released by a
    // note off on 0x8f, so the next note on fires even with velocity 1. After that press, neither
    // note 37 nor controller 36 frees note 36, so the last two note ons change nothing.
    const Step steps[] { { juce::MidiMessage (0x90, 36, 0), 0 },  // velocity 0: released
                         { juce::MidiMessage (0x90, 36, 90), 1 },
                         { juce::MidiMessage (0x90, 36, 90), 1 },  // still held
                         { juce::MidiMessage (0x90, 36, 0), 1 },
                         { juce::MidiMessage (0x95, 36, 64), 2 },  // another channel
                         { juce::MidiMessage (0x8f, 36, 0), 2 },   // note off on a third
                         { juce::MidiMessage (0x9f, 36, 1), 3 },
                         { juce::MidiMessage (0x9f, 37, 0), 3 },  // another note releases nothing
                         { juce::MidiMessage (0x90, 36, 100), 3 },
                         { juce::MidiMessage (0xb0, 36, 0), 3 },  // controller 36 is another key
                         { juce::MidiMessage (0x90, 36, 100), 3 } };

    for (int i = 0; i < (int) std::size (steps); ++i)
    {
        SCOPED_TRACE (i);
        rig.sendMidi (steps[i].message, 0);
        rig.run (1);
        EXPECT_EQ (selected(), steps[i].selected);
    }
}

TEST (TorvelProcessorMidi, ControllerMatchesOnEveryChannel)
{
    ProcessorRig rig;
    rig.set ("midi0", 20.0f);

    for (const auto channel : { 1, 7, 16 })
    {
        rig.sendMidi (juce::MidiMessage::controllerEvent (channel, 20, 127), 0);
        // The release comes on the mirrored channel, 16, 10 and then 1, so press and release do
        // not share one. Each round must still give one new press, three in all.
        rig.sendMidi (juce::MidiMessage::controllerEvent (17 - channel, 20, 0), 30);
        rig.run (1);
    }

    EXPECT_EQ (rig.engine().getSelected(), 3);
}

TEST (TorvelProcessorMidi, KeyOfAnotherPedalStillPlaysItWhileLearningWaits)
{
    ProcessorRig rig;
    rig.set ("midi0", 20.0f);
    // While this pedal listens, a key bound to another pedal is played and not taken over, so one
    // key cannot end up on two pedals. Listening goes on until a free key arrives, which is
    // controller 21 below.
    rig.processor.setLearnSlot (3);  // Play / Mute / Take is listening

    rig.sendMidi (juce::MidiMessage::controllerEvent (1, 20, 127), 0);
    rig.run (1);
    EXPECT_EQ (rig.engine().getSelected(), 1);
    EXPECT_EQ (rig.processor.getLearnSlot(), 3);
    EXPECT_EQ (rig.value ("midi2"), -1.0f);

    rig.sendMidi (juce::MidiMessage::controllerEvent (1, 20, 0), 0);
    rig.sendMidi (juce::MidiMessage::controllerEvent (1, 21, 127), 5);
    rig.run (1);
    EXPECT_EQ (rig.value ("midi2"), 21.0f);
    EXPECT_EQ (rig.processor.getLearnSlot(), 0);
    EXPECT_EQ (rig.engine().getNotice(), Notice::ready);  // Play on the empty lane did not fire

    // Relearning a pedal with the key it already has is no conflict.
    rig.processor.setLearnSlot (1);
    // The listening pedal's own key is taken as learned rather than played, so the selection stays
    // at lane 1. It was released above, so an unchanged selection is not just the key still being
    // held.
    rig.sendMidi (juce::MidiMessage::controllerEvent (1, 20, 127), 0);
    rig.run (1);
    EXPECT_EQ (rig.processor.getLearnSlot(), 0);
    EXPECT_EQ (rig.value ("midi0"), 20.0f);
    EXPECT_EQ (rig.engine().getSelected(), 1);
}

TEST (TorvelProcessorMidi, MessagesCutShortAreNeitherLearnedNorPlayed)
{
    // A status byte without its data bytes would read as controller or note 0.
    const std::vector<std::vector<juce::uint8>> cutShort { { 0xb0 }, { 0xb3, 0x40 }, { 0x90 }, { 0x9f, 0x24 }, { 0x80, 0x00 } };

    ProcessorRig rig;
    // 0 and 128 are the codes a cut message would give if its missing data bytes were read as
    // zero. With pedals bound to both, such a reading would show as a move of the selection or a
    // morph, and with a third pedal listening, as a learned key.
    rig.set ("midi0", 0.0f);         // Next loop plays on controller 0
    rig.set ("midi4", 128.0f);       // Morph plays on note 0
    rig.processor.setLearnSlot (2);  // Record / Overdub is listening

    for (const auto& bytes : cutShort)
    {
        SCOPED_TRACE ((int) bytes.size());
        // The bytes are added directly, since the message helpers build whole messages. The two
        // assertions make sure the buffer kept the short event as it is, for the test would say
        // nothing if the event had been dropped on the way in.
        rig.midi.addEvent (bytes.data(), (int) bytes.size(), 0);
        ASSERT_EQ (rig.midi.getNumEvents(), 1);
        ASSERT_EQ ((*rig.midi.cbegin()).numBytes, (int) bytes.size());
        rig.run (1);

        EXPECT_EQ (rig.processor.getLearnSlot(), 2);
        EXPECT_EQ (rig.value ("midi1"), -1.0f);
        EXPECT_EQ (rig.engine().getSelected(), 0);
        EXPECT_EQ (rig.value ("l1_mode"), 0.0f);
    }

    // The whole message is still learned.
    rig.sendMidi (juce::MidiMessage::controllerEvent (1, 64, 127), 0);
    rig.run (1);
    EXPECT_EQ (rig.value ("midi1"), 64.0f);
    EXPECT_EQ (rig.processor.getLearnSlot(), 0);
}

TEST (TorvelProcessorMidi, ClearedAssignmentMatchesNoMessage)
{
    ProcessorRig rig;
    rig.set ("midi0", 20.0f);
    rig.processor.setLearnSlot (1);

    // What the pedal menu's "Clear MIDI assignment" does.
    rig.processor.setLearnSlot (0);
    rig.set ("midi0", -1.0f);
    EXPECT_EQ (rig.value ("midi0"), -1.0f);

    // Tries the key that was bound before and the codes near the ends of the range: controller 0,
    // note 0, which is 128, and note 127, which is 255. None may match -1, and with the listening
    // ended none may be learned.
    for (const auto& message : { juce::MidiMessage::controllerEvent (1, 20, 127), juce::MidiMessage::noteOn (1, 0, (juce::uint8) 127),
                                 juce::MidiMessage::controllerEvent (1, 0, 127), juce::MidiMessage::noteOn (1, 127, (juce::uint8) 127) })
    {
        rig.sendMidi (message, 0);
        rig.run (1);
    }

    EXPECT_EQ (rig.engine().getSelected(), 0);
    EXPECT_EQ (rig.value ("midi0"), -1.0f);
}
