#include <gtest/gtest.h>

#include "ProcessorFixtures.h"
#include "StateFixtures.h"
#include "plugin/StateFormat.h"

// The Undo and Redo pedals, the knobs a clear keeps, feedback, and states read across the
// first release's parameters, all through the real processor.

namespace
{
    constexpr int undoPedal = Parameters::undoPedal;
    constexpr int redoPedal = Parameters::redoPedal;

    /** Presses any pedal's parameter for one block and releases it, then plays the blocks
        an undo of a partial pass takes to complete its layer.
    */
    void press (ProcessorRig& rig, int pedal)
    {
        // The press and the release fall in separate blocks, because a value put back before a
        // block ran would never be seen as pressed.
        rig.set (Parameters::pedalID (pedal), 1.0f);
        rig.run (1);
        rig.set (Parameters::pedalID (pedal), 0.0f);
        rig.run (4);
    }

    std::vector<float> laneAudio (ProcessorRig& rig, int lane)
    {
        return rig.processor.capture().clips[(size_t) lane].left;
    }

    /** Lane 1 records 40 blocks of a steady 0.1, then overdubs 0.05 on top of the whole loop,
        with sync off so that each press acts at once.
    */
    struct OverdubbedLane
    {
        explicit OverdubbedLane (ProcessorRig& rig)
        {
            rig.set ("sync", 0.0f);
            const Signal first = [] (juce::int64, int)
            { return 0.1f; };
            const Signal second = [] (juce::int64, int)
            { return 0.05f; };
            rig.pressPedal (Action::record, first);
            rig.run (40, first);
            rig.pressPedal (Action::record);  // closes the phrase
            before = laneAudio (rig, 0);
            rig.pressPedal (Action::record, second);
            rig.run (44, second);
            rig.pressPedal (Action::record);  // ends the overdub
            after = laneAudio (rig, 0);
        }

        std::vector<float> before, after;
    };

    /** An AudioProcessor with only the first release's 64 parameters: their reader's view. */
    class FirstReleaseHost : public juce::AudioProcessor
    {
    public:
        FirstReleaseHost()
            : tree (*this, nullptr, "TORVEL", Parameters::firstReleaseLayout())
        {}

        const juce::String getName() const override { return "first release"; }
        void prepareToPlay (double, int) override {}
        void releaseResources() override {}
        using juce::AudioProcessor::processBlock;
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
        double getTailLengthSeconds() const override { return 0.0; }
        bool acceptsMidi() const override { return true; }
        bool producesMidi() const override { return false; }
        juce::AudioProcessorEditor* createEditor() override { return nullptr; }
        bool hasEditor() const override { return false; }
        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override { return {}; }
        void changeProgramName (int, const juce::String&) override {}
        void getStateInformation (juce::MemoryBlock&) override {}
        void setStateInformation (const void*, int) override {}

        juce::AudioProcessorValueTreeState tree;
    };
}

//==============================================================================
TEST (FirstReleaseLayout, IsTheLayoutsFirst64WithTheSameKindsIdsNamesRangesDefaultsAndTexts)
{
    FirstReleaseHost first;
    TorvelProcessor processor;
    const auto& older = first.getParameters();
    const auto& now = processor.getParameters();
    ASSERT_EQ (older.size(), Parameters::numFirstReleaseParameters);

    for (int index = 0; index < older.size(); ++index)
    {
        auto* const a = dynamic_cast<juce::RangedAudioParameter*> (older[index]);
        auto* const b = dynamic_cast<juce::RangedAudioParameter*> (now[index]);
        ASSERT_TRUE (a != nullptr && b != nullptr);
        SCOPED_TRACE (a->paramID);

        EXPECT_EQ (typeid (*a), typeid (*b));
        EXPECT_EQ (a->paramID, b->paramID);
        EXPECT_EQ (a->getName (100), b->getName (100));
        EXPECT_EQ (a->getNormalisableRange().start, b->getNormalisableRange().start);
        EXPECT_EQ (a->getNormalisableRange().end, b->getNormalisableRange().end);
        EXPECT_EQ (a->getNormalisableRange().interval, b->getNormalisableRange().interval);
        EXPECT_EQ (a->getDefaultValue(), b->getDefaultValue());
        EXPECT_EQ (a->getNumSteps(), b->getNumSteps());
        EXPECT_EQ (a->getAllValueStrings(), b->getAllValueStrings());
        EXPECT_EQ (a->getText (0.3f, 100), b->getText (0.3f, 100));
    }
}

//==============================================================================
TEST (UndoPedals, UndoAndRedoPedalsTakeBackAndPutBackTheSelectedLanesOverdubExactly)
{
    ProcessorRig rig;
    const OverdubbedLane lane (rig);
    ASSERT_NE (lane.before, lane.after);

    press (rig, undoPedal);
    EXPECT_EQ (laneAudio (rig, 0), lane.before);
    EXPECT_EQ (rig.status (0).redoLayers.load(), 1);

    press (rig, redoPedal);
    EXPECT_EQ (laneAudio (rig, 0), lane.after);

    // Undo twice more: the overdub, then the first recording, which empties the lane.
    press (rig, undoPedal);
    press (rig, undoPedal);
    EXPECT_EQ (rig.lane (0).length(), 0);

    press (rig, undoPedal);
    EXPECT_EQ (rig.engine().getNotice(), Notice::nothingToUndo);

    press (rig, redoPedal);
    EXPECT_EQ (laneAudio (rig, 0), lane.before);
}

TEST (UndoPedals, LearnedMidiKeysPressUndoAndRedoOncePerPress)
{
    ProcessorRig rig;
    const OverdubbedLane lane (rig);
    const auto cc = [] (int number, int value)
    { return juce::MidiMessage::controllerEvent (1, number, value); };

    struct Learn
    {
        int pedal;
        int controller;
    };

    for (const auto& l : { Learn { undoPedal, 20 }, Learn { redoPedal, 21 } })
    {
        rig.processor.setLearnSlot (l.pedal + 1);
        rig.sendMidi (cc (l.controller, 127), 0);
        rig.sendMidi (cc (l.controller, 0), 10);
        rig.run (1);
        EXPECT_EQ (rig.processor.getMidiBinding (l.pedal), l.controller);
        EXPECT_EQ (rig.processor.getLearnSlot(), 0);
    }

    // Learning pressed nothing.
    EXPECT_EQ (laneAudio (rig, 0), lane.after);

    // A held key is one press: one undo, not two.
    rig.sendMidi (cc (20, 127), 0);
    rig.sendMidi (cc (20, 100), 50);
    rig.run (1);
    rig.sendMidi (cc (20, 127), 5);
    rig.run (1);
    EXPECT_EQ (laneAudio (rig, 0), lane.before);
    EXPECT_GT (rig.lane (0).length(), 0);

    rig.sendMidi (cc (20, 0), 0);
    rig.sendMidi (cc (21, 127), 10);
    rig.run (1);
    EXPECT_EQ (laneAudio (rig, 0), lane.after);

    // A key bound to Undo is not learned by Redo.
    rig.processor.setLearnSlot (redoPedal + 1);
    rig.sendMidi (cc (20, 127), 0);
    rig.run (1);
    EXPECT_EQ (rig.processor.getMidiBinding (redoPedal), 21);
}

TEST (UndoPedals, UndoOfAClearBringsBackTheLaneWithItsKnobsAndRedoTheKnobsAfterIt)
{
    ProcessorRig rig;
    const OverdubbedLane lane (rig);
    const std::array<float, Parameters::numLaneParameters> kept { 1.5f, 0.2f, 0.4f, 0.3f, 0.6f, 1.2f, -0.5f, 3.0f, 0.7f };
    const std::array<float, Parameters::numLaneParameters> later { 0.5f, 0.9f, 0.0f, 0.1f, 0.2f, 0.3f, 0.5f, 1.0f, 0.25f };

    const auto setAll = [&] (const auto& values)
    {
        for (size_t k = 0; k < values.size(); ++k)
            rig.set (Parameters::laneID (0, Parameters::laneParameters[k].stem), values[k]);
    };
    const auto expectAll = [&] (const auto& values, const char* when)
    {
        SCOPED_TRACE (when);

        for (size_t k = 0; k < values.size(); ++k)
            EXPECT_NEAR (rig.value (Parameters::laneID (0, Parameters::laneParameters[k].stem)), values[k], 1.0e-6f)
                << Parameters::laneParameters[k].stem;
    };

    setAll (kept);
    rig.post (Command::clear (0));
    rig.run (1);
    ASSERT_EQ (rig.lane (0).length(), 0);
    expectAll (kept, "after the clear, which leaves the knobs as they are");
    setAll (later);

    press (rig, undoPedal);
    EXPECT_EQ (laneAudio (rig, 0), lane.after);
    expectAll (kept, "after the undo");

    press (rig, redoPedal);
    EXPECT_EQ (rig.lane (0).length(), 0);
    expectAll (later, "after the redo");

    // The command codes do what the pedals do, on the lane they name.
    rig.post (Command::undo (0));
    rig.run (1);
    expectAll (kept, "after a posted undo");
    rig.post (Command::redo (0));
    rig.post (Command::redo (9));
    rig.run (1);
    expectAll (later, "after a posted redo");
}

TEST (UndoPedals, FeedbackParameterFadesWhatAnOverdubPassesOver)
{
    struct Case
    {
        float feedback;
        float expected;
    };

    for (const auto c : { Case { 1.0f, 0.1f }, Case { 0.5f, 0.05f }, Case { 0.0f, 0.0f } })
    {
        SCOPED_TRACE (c.feedback);
        ProcessorRig rig;
        const Signal first = [] (juce::int64, int)
        { return 0.1f; };
        rig.set ("l1_feedback", c.feedback);
        rig.set ("sync", 0.0f);
        rig.pressPedal (Action::record, first);
        rig.run (20, first);
        rig.pressPedal (Action::record);
        rig.pressPedal (Action::record);  // a silent overdub over the whole loop
        rig.run (24);
        rig.pressPedal (Action::record);

        const auto audio = laneAudio (rig, 0);
        ASSERT_FALSE (audio.empty());

        // Away from the seams the whole loop was passed over once.
        EXPECT_NEAR (audio[audio.size() / 2], c.expected, 1.0e-6f);
    }
}

TEST (UndoPedals, AnOverdubPunchesInAndOutWithoutAStepAtAnyFeedback)
{
    // A 24-block loop holds 56 whole cycles of a 437.5 Hz sine, or silence; the overdub
    // plays the sine a third of a cycle on from the loop's, so that the pass is never
    // louder than either sine and a step above the sine's own is a punch's.
    constexpr int loopBlocks = 24;
    constexpr double cyclesPerSample = 56.0 / (loopBlocks * ProcessorRig::defaultBlock);
    const auto sine = [] (double turn) -> Signal
    {
        return [turn] (juce::int64 sample, int)
        {
            return 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * (cyclesPerSample * (double) sample + turn));
        };
    };

    const auto largestStep = [] (const std::vector<float>& loop)
    {
        float largest = 0.0f;

        for (size_t i = 0; i < loop.size(); ++i)
            largest = std::max (largest, std::abs (loop[i] - loop[i == 0 ? loop.size() - 1 : i - 1]));

        return largest;
    };

    std::vector<float> cycle (loopBlocks * ProcessorRig::defaultBlock);

    for (size_t i = 0; i < cycle.size(); ++i)
        cycle[i] = sine (0.0) ((juce::int64) i, 0);

    const auto own = largestStep (cycle);

    for (const auto feedback : { 0.0f, 0.5f, 1.0f })
    {
        for (const auto ontoSine : { false, true })
        {
            SCOPED_TRACE (testing::Message() << "feedback " << feedback << (ontoSine ? ", onto a sine" : ", onto silence"));
            ProcessorRig rig;
            rig.set ("l1_feedback", feedback);
            rig.set ("sync", 0.0f);
            const auto loop = ontoSine ? sine (0.0) : Signal (silence);
            rig.pressPedal (Action::record, loop);
            rig.run (loopBlocks - 2, loop);
            rig.pressPedal (Action::record);
            ASSERT_EQ (rig.lane (0).length(), loopBlocks * ProcessorRig::defaultBlock);

            // In a third of the way round, out two thirds on, then the blocks of the ramp.
            const auto input = sine (1.0 / 3.0);
            rig.run (6);
            rig.pressPedal (Action::record, input);
            rig.run (6, input);
            rig.pressPedal (Action::record, input);
            rig.run (2, input);
            ASSERT_FALSE (rig.lane (0).isWriting());

            const auto audio = laneAudio (rig, 0);
            ASSERT_EQ (audio.size(), cycle.size());
            ASSERT_NE (audio, ontoSine ? cycle : std::vector<float> (cycle.size()));
            EXPECT_LE (largestStep (audio), 1.5f * own);
        }
    }
}

//==============================================================================
TEST (UndoState, AStateWrittenNowReadsInTheFirstReleasesParametersWithEveryValueItKnows)
{
    ProcessorRig rig;
    const OverdubbedLane lane (rig);
    rig.set ("l2_rate", 1.5f);
    rig.set ("output", -3.0f);
    rig.set ("midi1", 64.0f);
    // The older tree has no such parameter, as the null lookup at the end confirms. It is set here
    // to show that an entry the reader doesn't know does not stop the read.
    rig.set ("l1_feedback", 0.25f);
    rig.set (Parameters::midiID (undoPedal), 20.0f);

    const auto state = rig.save();
    FirstReleaseHost first;
    const auto read = StateFormat::read (state.getData(), (int) state.getSize(), first.tree);
    ASSERT_TRUE (read.wasAccepted()) << StateFormat::describe (read.refusal).toStdString();
    // The parameters come back in the result; this call puts them into the tree that the checks
    // below read.
    first.tree.replaceState (read.contents.parameters);

    const auto& older = first.getParameters();
    ASSERT_EQ (older.size(), Parameters::numFirstReleaseParameters);

    for (auto* parameter : older)
    {
        // getParameters() yields base pointers that carry no ID, hence the cast. The loop goes by
        // the older IDs, so parameters added later are not looked up here.
        const auto id = dynamic_cast<juce::RangedAudioParameter*> (parameter)->paramID;
        SCOPED_TRACE (id);
        EXPECT_FLOAT_EQ (first.tree.getRawParameterValue (id)->load(), rig.value (id));
    }

    EXPECT_FLOAT_EQ (first.tree.getRawParameterValue ("l2_rate")->load(), 1.5f);
    EXPECT_EQ (read.contents.bank->clips[0].left, lane.after);
    EXPECT_EQ (first.tree.getParameter ("l1_feedback"), nullptr);
}

TEST (UndoState, AFirstReleaseStateLoadsWithTheLaterParametersAtTheirDefaultsAndNoHistory)
{
    // A state as the first release wrote it: its 64 parameters only.
    FirstReleaseHost first;
    // These calls take a position from 0 to 1, not the parameter's own value. So l3_level is later
    // compared with what this tree made of 0.2, while dry is compared with 0.4 itself.
    first.tree.getParameter ("l3_level")->setValueNotifyingHost (0.2f);
    first.tree.getParameter ("dry")->setValueNotifyingHost (0.4f);
    const auto xml = first.tree.copyState().createXml()->toString();
    ASSERT_FALSE (xml.contains ("feedback"));

    // The donor supplies recorded loops to go with the older parameter text, so the state carries
    // audio as well as parameters.
    ProcessorRig donor;
    const OverdubbedLane lane (donor);
    const auto bank = donor.processor.capture();
    const auto state = torvel::state::writeState (torvel::state::fieldsOf (bank, xml));

    ProcessorRig rig;
    const OverdubbedLane own (rig);
    // Both are set away from their defaults, 1 and -1, so that the load has to reset them rather
    // than find them right already.
    rig.set ("l1_feedback", 0.3f);
    rig.set (Parameters::midiID (redoPedal), 33.0f);
    ASSERT_TRUE (rig.processor.loadState (state.getData(), (int) state.getSize()).wasOk());
    // The lanes and the history are read only after this, once the import of the accepted state
    // has gone through.
    rig.restore();

    EXPECT_FLOAT_EQ (rig.value ("l1_feedback"), 1.0f);
    EXPECT_FLOAT_EQ (rig.value (Parameters::midiID (redoPedal)), -1.0f);
    EXPECT_NEAR (rig.value ("l3_level"), first.tree.getRawParameterValue ("l3_level")->load(), 1.0e-6f);
    EXPECT_NEAR (rig.value ("dry"), 0.4f, 1.0e-6f);
    EXPECT_EQ (laneAudio (rig, 0), lane.after);

    // The history of the loops the state replaced is gone: undo has nothing to take back.
    EXPECT_EQ (rig.status (0).undoLayers.load(), 0);
    press (rig, undoPedal);
    EXPECT_EQ (rig.engine().getNotice(), Notice::nothingToUndo);
    EXPECT_EQ (laneAudio (rig, 0), lane.after);
}

//==============================================================================
namespace
{
    /** How lane 1, holding the pool's surplus, is busy when another lane needs a layer. */
    enum class Busy
    {
        overdubbing,
        latencyTail,
        undoCopy
    };

    /** Lane 2, below its three, starting a pass; or lane 4 closing its first recording
        while lanes 2 and 3 hold one layer each, or while no other lane holds any.
    */
    enum class Asker
    {
        belowFloor,
        otherIdleBelowFloor,
        noIdleLane
    };

    const Signal wobble = [] (juce::int64 i, int ch)
    { return 0.2f * std::sin (0.0013f * (float) (i % 100000) * (float) (ch + 2)); };

    /** Selects a lane and presses Record for it, at the start of the next block. */
    void record (ProcessorRig& rig, int lane)
    {
        rig.post (Command::select (lane));
        rig.post (Command::pedal (Action::record));
    }

    /** Makes lane 1 busy and has the asker take a layer while it is; returns the asker. */
    int takeALayerWhileBusy (ProcessorRig& rig, Asker asker, Busy busy)
    {
        const auto lane = asker == Asker::belowFloor ? 1 : 3;

        if (busy == Busy::undoCopy)
        {
            rig.post (Command::undo (0));
        }
        else
        {
            if (busy == Busy::latencyTail)
                rig.set (Parameters::latencyID, 100.0f);

            record (rig, 0);
            rig.run (2, wobble);

            if (busy == Busy::latencyTail)
            {
                record (rig, 0);
                rig.run (1, wobble);
                EXPECT_TRUE (rig.lane (0).isClosing());
            }
        }

        record (rig, lane);
        rig.run (1, wobble);
        return lane;
    }

    std::array<int, LoopEngine::numLanes> undoableLayers (const ProcessorRig& rig)
    {
        std::array<int, LoopEngine::numLanes> counts {};

        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
            counts[(size_t) lane] = rig.status (lane).undoLayers.load();

        return counts;
    }
}

TEST (UndoPedals, WithThePoolFullAndOnlyABusyLaneAboveItsThreeEveryLaneKeepsItsFloor)
{
    for (const auto asker : { Asker::belowFloor, Asker::otherIdleBelowFloor, Asker::noIdleLane })
    {
        for (const auto busy : { Busy::overdubbing, Busy::latencyTail, Busy::undoCopy })
        {
            SCOPED_TRACE ((int) asker * 10 + (int) busy);
            ProcessorRig rig;
            rig.set ("sync", 0.0f);

            if (asker != Asker::noIdleLane)
                for (int lane = 1; lane <= 2; ++lane)
                {
                    rig.post (Command::select (lane));
                    recordSelectedLane (rig, 8, wobble);
                }

            rig.post (Command::select (0));
            recordSelectedLane (rig, 8, wobble);

            for (int pass = 0; pass < LoopEngine::defaultLayerBuffers; ++pass)
            {
                record (rig, 0);
                rig.run (8, wobble);
                record (rig, 0);
                rig.run (2);
            }

            if (asker != Asker::belowFloor)
            {
                record (rig, 3);
                rig.run (6, wobble);
            }

            const auto busyBefore = laneAudio (rig, 0);
            const auto idleBefore = laneAudio (rig, 1);

            // A pass that stops partway round, whose undo copies the rest first.
            if (busy == Busy::undoCopy)
            {
                record (rig, 0);
                rig.run (3, wobble);
                record (rig, 0);
                rig.run (2);
            }

            const auto counts = undoableLayers (rig);
            ASSERT_EQ (counts[0] + counts[1] + counts[2], LoopEngine::defaultLayerBuffers);
            const auto lane = takeALayerWhileBusy (rig, asker, busy);

            const auto after = undoableLayers (rig);
            EXPECT_NE (rig.engine().getNotice(), Notice::historyFull);
            EXPECT_EQ (after[0], counts[0] - 1);

            for (int l = 1; l < LoopEngine::numLanes; ++l)
                EXPECT_EQ (after[(size_t) l], counts[(size_t) l] + (l == lane ? 1 : 0)) << l;

            // Lane 1's pass ends as it would have, and undone it gives the loop before it.
            if (asker == Asker::belowFloor)
                record (rig, 1);

            if (busy == Busy::overdubbing)
                record (rig, 0);

            rig.run (30);

            if (busy != Busy::undoCopy)
            {
                rig.post (Command::undo (0));
                rig.run (4);
            }

            EXPECT_EQ (laneAudio (rig, 0), busyBefore);

            // The asker's change and the other lanes' first recordings are taken back exactly.
            const auto taken = laneAudio (rig, lane);

            if (asker == Asker::belowFloor)
            {
                rig.post (Command::undo (1));
                rig.run (4);
                EXPECT_EQ (laneAudio (rig, 1), idleBefore);
            }

            rig.post (Command::undo (lane));
            rig.run (1);
            EXPECT_EQ (rig.lane (lane).length(), 0);
            rig.post (Command::redo (lane));
            rig.run (1);
            EXPECT_EQ (laneAudio (rig, lane), asker == Asker::belowFloor ? idleBefore : taken);

            if (asker == Asker::otherIdleBelowFloor)
                for (int l = 1; l <= 2; ++l)
                {
                    rig.post (Command::undo (l));
                    rig.run (1);
                    EXPECT_EQ (rig.lane (l).length(), 0) << l;
                }
        }
    }
}
