#include <gtest/gtest.h>

#include "ProcessorFixtures.h"

#include <map>

//==============================================================================
namespace
{
    /** Hears every change of a parameter the way a host or an attachment does, and notes
        whether it came while a block was running.
    */
    class HostEar : private juce::AudioProcessorParameter::Listener
    {
    public:
        HostEar (ProcessorRig& rigToWatch, std::initializer_list<const char*> ids)
            : rig (rigToWatch)
        {
            for (const auto* id : ids)
            {
                auto* const parameter = rig.processor.getValueTree().getParameter (id);
                watched[parameter->getParameterIndex()] = id;
                parameter->addListener (this);
            }

            rig.aroundBlock = [this] (bool blockRuns)
            { inBlock = blockRuns; };
        }

        ~HostEar() override
        {
            for (const auto& [index, id] : watched)
                rig.processor.getValueTree().getParameter (id)->removeListener (this);
        }

        /** Plain values heard, in order, for one parameter. */
        std::vector<float> heard (const juce::String& id) const
        {
            const auto found = heardValues.find (id);
            return found != heardValues.end() ? found->second : std::vector<float> {};
        }

        int heardInBlocks = 0;

        /** Runs once, from inside the next change heard: what a block racing the delivery does. */
        std::function<void()> onNextChange;

    private:
        void parameterValueChanged (int index, float normalised) override
        {
            const auto id = watched.at (index);
            heardValues[id].push_back (rig.processor.getValueTree().getParameter (id)->convertFrom0to1 (normalised));
            heardInBlocks += inBlock ? 1 : 0;

            if (auto next = std::exchange (onNextChange, nullptr))
                next();
        }

        void parameterGestureChanged (int, bool) override {}

        ProcessorRig& rig;
        std::map<int, juce::String> watched;
        std::map<juce::String, std::vector<float>> heardValues;
        bool inBlock = false;
    };

    float treeValue (ProcessorRig& rig, const juce::String& id)
    {
        return rig.processor.getValueTree().getRawParameterValue (id)->load();
    }

    float hostValue (ProcessorRig& rig, const juce::String& id)
    {
        auto* const parameter = rig.processor.getValueTree().getParameter (id);
        return parameter->convertFrom0to1 (parameter->getValue());
    }
}

//==============================================================================
TEST (ParameterHandOff, EngineChangesActInTheirBlockAndReachListenersOnlyWhenDelivered)
{
    ProcessorRig rig;
    HostEar ear (rig, { "selected", "l3_mode", "midi0", "l2_level" });
    rig.set ("l2_level", 1.3f);
    rig.set ("sync", 0.0f);
    ear.heardInBlocks = 0;

    rig.post (Command::select (2));
    rig.post (Command::pedal (Action::morph));
    rig.post (Command::pedal (Action::morph));
    rig.processor.setLearnSlot (1);
    rig.sendMidi (juce::MidiMessage::controllerEvent (1, 21, 127), 10);
    rig.run (1);

    // The block read its own changes at once; nobody heard of them from inside it.
    EXPECT_EQ (ear.heardInBlocks, 0);
    EXPECT_EQ (rig.engine().getSelected(), 2);
    EXPECT_EQ (rig.processor.getLaneMode (2), toMorphMode (2));
    EXPECT_EQ (rig.processor.getMidiBinding (0), 21);
    EXPECT_TRUE (ear.heard ("selected").empty());
    EXPECT_EQ (treeValue (rig, "selected"), 0.0f);

    // The message thread tells each listener once, with the value the parameter holds.
    rig.processor.deliverParameterChanges();
    EXPECT_EQ (ear.heard ("selected"), std::vector<float> { 2.0f });
    EXPECT_EQ (ear.heard ("l3_mode"), std::vector<float> { 2.0f });
    EXPECT_EQ (ear.heard ("midi0"), std::vector<float> { 21.0f });
    EXPECT_EQ (treeValue (rig, "selected"), 2.0f);
    EXPECT_EQ (treeValue (rig, "l3_mode"), 2.0f);
    EXPECT_TRUE (rig.parameterXml().contains ("\"midi0\" value=\"21"));

    rig.processor.deliverParameterChanges();
    EXPECT_EQ (ear.heard ("selected").size(), 1u);

    // The knobs a clear's undo brings back go the same way.
    rig.post (Command::select (1));
    rig.run (1);
    rig.processor.deliverParameterChanges();
    recordSelectedLane (rig, 40, [] (juce::int64, int)
                        { return 0.25f; });
    ASSERT_GT (rig.lane (1).length(), 0);
    rig.post (Command::clear (1));
    rig.run (2);
    ASSERT_EQ (rig.lane (1).length(), 0);
    rig.set ("l2_level", 0.2f);
    rig.post (Command::undo (1));
    rig.run (1);
    EXPECT_NEAR (rig.value ("l2_level"), 1.3f, 1.0e-6f);
    EXPECT_NEAR (treeValue (rig, "l2_level"), 0.2f, 1.0e-6f);
    rig.processor.timerCallback();
    EXPECT_NEAR (treeValue (rig, "l2_level"), 1.3f, 1.0e-6f);
    EXPECT_NEAR (ear.heard ("l2_level").back(), 1.3f, 1.0e-6f);
    EXPECT_EQ (ear.heardInBlocks, 0);
}

TEST (ParameterHandOff, TheLastChangeWinsWhicheverSideMadeIt)
{
    enum class Order
    {
        engineThenHost,
        hostThenEngine,
        engineAgainDuringDelivery,
        hostEchoAfterTheEngineMovedOn,
        hostAfterTheEngineMovedOn
    };
    struct Case
    {
        Order order;
        const char* name;
        float expected;
    };
    const Case cases[] { { Order::engineThenHost, "the engine, then the host", 4.0f },
                         { Order::hostThenEngine, "the host, then the engine", 5.0f },
                         { Order::engineAgainDuringDelivery, "the engine again while the first is delivered", 2.0f },
                         { Order::hostEchoAfterTheEngineMovedOn, "the host sends the delivered value back after the engine moved on", 2.0f },
                         { Order::hostAfterTheEngineMovedOn, "the host sets another value after the engine moved on", 4.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ProcessorRig rig;
        HostEar ear (rig, { "l1_mode" });

        if (c.order == Order::hostThenEngine)
            rig.set ("l1_mode", 4.0f);

        rig.post (Command::pedal (Action::morph));
        rig.run (1);

        if (c.order == Order::engineThenHost)
            rig.set ("l1_mode", 4.0f);

        // A block that morphs again while the listeners hear of the first: the delivery
        // must not put the first back over it.
        if (c.order == Order::engineAgainDuringDelivery)
            ear.onNextChange = [&rig]
            {
                rig.post (Command::pedal (Action::morph));
                rig.run (1);
            };

        rig.processor.deliverParameterChanges();

        // The engine moves on before the host's answer to the delivery arrives.
        if (c.order == Order::hostEchoAfterTheEngineMovedOn || c.order == Order::hostAfterTheEngineMovedOn)
        {
            rig.post (Command::pedal (Action::morph));
            rig.run (1);
            rig.set ("l1_mode", c.order == Order::hostEchoAfterTheEngineMovedOn ? 1.0f : 4.0f);
            EXPECT_EQ (rig.value ("l1_mode"), c.expected);
        }

        rig.processor.deliverParameterChanges();
        rig.run (1);

        EXPECT_EQ (rig.value ("l1_mode"), c.expected);
        EXPECT_EQ (hostValue (rig, "l1_mode"), c.expected);
        EXPECT_EQ (treeValue (rig, "l1_mode"), c.expected);
        EXPECT_EQ (ear.heard ("l1_mode").back(), c.expected);
        EXPECT_EQ (rig.processor.getLaneMode (0), toMorphMode ((int) c.expected));
        EXPECT_FALSE (rig.processor.getNamedParameters().hasAudioChanges());
    }
}

TEST (ParameterHandOff, StatesSeeTheEngineChangesNotYetDelivered)
{
    ProcessorRig rig;
    rig.post (Command::pedal (Action::morph));
    rig.run (1);

    // Saved before any delivery: the state holds the morph.
    const auto state = rig.save();
    ProcessorRig other;
    other.load (state);
    EXPECT_EQ (other.value ("l1_mode"), 1.0f);

    // Loaded over a newer morph not yet delivered: the state's value wins, although the
    // tree still held that same value when the load began.
    rig.post (Command::pedal (Action::morph));
    rig.run (1);
    rig.load (state);
    rig.run (1);
    rig.processor.deliverParameterChanges();
    EXPECT_EQ (rig.value ("l1_mode"), 1.0f);
    EXPECT_EQ (hostValue (rig, "l1_mode"), 1.0f);
    EXPECT_EQ (treeValue (rig, "l1_mode"), 1.0f);
}
