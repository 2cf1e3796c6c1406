// A fixed busy session through the real processBlock, checked against checksums of its
// output. It guards refactors and speed-ups: any audible change, down to one bit of one
// sample, changes a checksum. TORVEL_WRITE_GOLDEN=1 rewrites the stored checksums; do
// that only for a change that is meant to be heard, and say why in its commit.

#include <gtest/gtest.h>

#include "ProcessorFixtures.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>

#ifndef TORVEL_TEST_DATA
#error "TORVEL_TEST_DATA must name the folder of the stored checksums"
#endif

namespace
{
    constexpr double goldenRate = 48000.0;
    constexpr int maxBlock = 512;

    // Lane outputs 1, 3 and 4 enabled and lane 2's not, so split outputs have both kinds.
    constexpr std::array<bool, LoopEngine::numLanes> enabledLanes { true, false, true, true, false, false };

    // The block sizes cycle through odd ones, so that nothing depends on a size.
    constexpr std::array<int, 7> blockSizes { 256, 97, 512, 1, 31, 300, 64 };

    constexpr auto nextLoop = Command::pedal (Action::next);
    constexpr auto recordOverdub = Command::pedal (Action::record);
    constexpr auto playMute = Command::pedal (Action::play);
    constexpr auto cloneLane = Command::pedal (Action::clone);
    constexpr auto morphLane = Command::pedal (Action::morph);

    /** FNV-1a over the bits of every sample. */
    struct Checksum
    {
        void add (float sample) noexcept
        {
            std::uint32_t bits;
            std::memcpy (&bits, &sample, sizeof (bits));

            for (int i = 0; i < 4; ++i)
            {
                hash ^= (bits >> (8 * i)) & 0xffu;
                hash *= 0x100000001b3ull;
            }
        }

        std::uint64_t hash = 0xcbf29ce484222325ull;
    };

    /** A guitar-like input: plucked partials that decay, a little noise, both sides apart. */
    class Guitar
    {
    public:
        float sample (juce::int64 n, int channel)
        {
            const auto t = (double) n / goldenRate;
            const auto sinceNote = std::fmod (t, 0.75);
            const auto pitch = 110.0 * std::pow (2.0, (double) ((n / 36000) % 5) / 12.0);
            const auto envelope = std::exp (-4.0 * sinceNote);
            auto x = 0.0;

            for (int partial = 1; partial <= 4; ++partial)
                x += std::sin (2.0 * juce::MathConstants<double>::pi * pitch * partial * t + channel) / partial;

            noise = noise * 1664525u + 1013904223u;
            return (float) (0.3 * envelope * x) + (float) ((int) (noise >> 9) - (1 << 22)) * 1.0e-9f;
        }

    private:
        std::uint32_t noise = 12345u;
    };

    //==============================================================================
    RigBuses goldenBuses()
    {
        RigBuses buses;

        for (size_t lane = 0; lane < enabledLanes.size(); ++lane)
            buses.lanes[lane] = enabledLanes[lane];

        return buses;
    }

    /** The rig's processor driven in blocks of cycling sizes, each a view of the rig's buffer. */
    class GoldenSession
    {
    public:
        GoldenSession()
        {
            sums.resize ((size_t) rig.buffer.getNumChannels());
        }

        /** Runs at least this many seconds of blocks, with MIDI events at their samples. */
        void run (double seconds, std::vector<std::pair<int, juce::MidiMessage>> events = {})
        {
            const auto end = position + (juce::int64) (seconds * goldenRate);
            auto& midi = rig.midi;

            while (position < end)
            {
                const auto size = blockSizes[(size_t) (blockIndex++ % (int) blockSizes.size())];
                juce::AudioBuffer<float> view (rig.buffer.getArrayOfWritePointers(), rig.buffer.getNumChannels(), size);

                for (int ch = 0; ch < view.getNumChannels(); ++ch)
                    for (int j = 0; j < size; ++j)
                        view.setSample (ch, j, ch < rig.numInputs ? input.sample (position + j, ch) : hostGarbage);

                midi.clear();

                for (const auto& [offset, message] : events)
                    if (offset < size)
                        midi.addEvent (message, offset);

                events.clear();
                processor.processBlock (view, midi);
                processor.refillMemory();  // the timer's memory filler, between blocks

                for (int ch = 0; ch < view.getNumChannels(); ++ch)
                    for (int j = 0; j < size; ++j)
                        sums[(size_t) ch].add (view.getSample (ch, j));

                position += size;
            }
        }

        void post (Command command) { ASSERT_TRUE (processor.enqueue (command)); }
        void set (const juce::String& id, float value) { processor.setParameterValue (id, value); }

        /** The checksums so far, then a fresh start for the next phase. */
        void endPhase (const juce::String& name)
        {
            for (size_t ch = 0; ch < sums.size(); ++ch)
                results[name + " ch" + juce::String ((int) ch)] = juce::String::toHexString ((juce::int64) sums[ch].hash);

            sums.assign (sums.size(), {});
        }

        ProcessorRig rig { goldenBuses(), goldenRate, maxBlock };
        TorvelProcessor& processor { rig.processor };
        std::map<juce::String, juce::String> results;

    private:
        Guitar input;
        std::vector<Checksum> sums;
        juce::int64 position = 0;
        int blockIndex = 0;
    };

    void playSession (GoldenSession& s)
    {
        const auto cc = [] (int number, int value)
        { return juce::MidiMessage::controllerEvent (1, number, value); };
        const auto note = [] (int number, bool on)
        { return on ? juce::MidiMessage::noteOn (2, number, (juce::uint8) 100)
                    : juce::MidiMessage::noteOff (2, number); };

        // Record lane 1 from the Record pedal parameter, close it, overdub it.
        s.run (0.2);
        s.set ("pedal1", 1.0f);
        s.run (0.01);
        s.set ("pedal1", 0.0f);
        s.run (1.6);
        s.post (recordOverdub);
        s.run (0.5);
        s.post (recordOverdub);
        s.run (1.1);
        s.post (recordOverdub);
        s.run (0.4);
        s.endPhase ("record and overdub");

        // Lane 2 waits for the first loop's boundary, then records for two periods.
        s.post (nextLoop);
        s.post (recordOverdub);
        s.run (2.7);
        s.post (recordOverdub);
        s.set ("l2_echo", 0.6f);
        s.set ("l2_slice", 0.8f);
        s.run (2.0);
        s.endPhase ("synced second lane");

        // Clone lane 1 into lane 3 and morph the clone through all six modes, turning its
        // knobs as it goes.
        s.post (Command::select (0));
        s.post (cloneLane);
        s.run (0.6);

        const std::array<std::pair<const char*, float>, 6> turns { { { "l3_rate", 1.5f }, { "l3_dirt", 0.7f }, { "l3_tone", 0.3f }, { "l3_slice", 0.1f }, { "l3_pan", -0.8f }, { "l3_level", 1.3f } } };

        for (const auto& [id, value] : turns)
        {
            s.post (morphLane);
            s.set (id, value);
            s.run (0.45);
        }

        s.endPhase ("clone and morph");

        // MIDI: learn a controller for Morph and a note for Record inside blocks, then play
        // them at their samples.
        s.processor.setLearnSlot (5);
        s.run (0.02, { { 17, cc (20, 127) } });
        s.run (0.05, { { 40, cc (20, 0) } });
        s.processor.setLearnSlot (2);
        s.run (0.02, { { 5, note (60, true) }, { 6, note (60, false) } });
        s.post (Command::select (1));
        s.run (0.3, { { 80, cc (20, 127) }, { 90, cc (20, 0) } });
        s.run (0.3, { { 3, note (60, true) } });
        s.run (0.7, { { 11, note (60, false) } });
        s.run (0.2, { { 200, note (60, true) } });
        s.run (0.5, { { 0, note (60, false) } });

        // Lane 4 records from the learned note while lane 2 keeps overdubbing.
        s.post (Command::select (3));
        s.run (2.0, { { 150, note (60, true) }, { 151, note (60, false) } });
        s.run (2.0, { { 7, note (60, true) }, { 8, note (60, false) } });
        s.endPhase ("midi learn and play");

        // Scene take, split outputs, mute all and back.
        s.set ("scene", 1.0f);
        s.post (Command::select (2));
        s.post (playMute);
        s.run (1.5);
        s.set ("split", 1.0f);
        s.set ("dry", 0.4f);
        s.set ("output", -2.0f);
        s.run (1.0);
        s.set ("scene", 0.0f);
        s.post (Command::muteAll());
        s.run (0.4);
        s.post (Command::select (0));
        s.post (playMute);
        s.run (0.6);
        s.endPhase ("scene, split and mute");

        // Save the state, change things, restore it and hear it come back.
        juce::MemoryBlock state;
        s.processor.getStateInformation (state);
        s.post (Command::clear (1));
        s.set ("l1_level", 0.2f);
        s.run (0.5);
        s.processor.setStateInformation (state.getData(), (int) state.getSize());
        s.run (3.0);
        s.processor.timerCallback();
        s.endPhase ("state save and restore");

        // Overdubs that act on the press, at feedback 0.5 and 0: their punch-ins and
        // punch-outs crossfade. The last is taken back and put back.
        s.set ("sync", 0.0f);
        s.post (Command::select (0));
        s.set ("l1_feedback", 0.5f);
        s.post (recordOverdub);
        s.run (0.8);
        s.post (recordOverdub);
        s.run (0.3);
        s.set ("l1_feedback", 0.0f);
        s.post (recordOverdub);
        s.run (0.4);
        s.post (recordOverdub);
        s.run (0.5);
        s.post (Command::undo (0));
        s.run (0.3);
        s.post (Command::redo (0));
        s.run (0.6);
        s.endPhase ("overdub punches");
    }

    juce::File goldenFile()
    {
        return juce::File (TORVEL_TEST_DATA).getChildFile ("golden-session.txt");
    }
}

//==============================================================================
TEST (GoldenSession, OutputMatchesTheStoredChecksumsBitForBit)
{
    GoldenSession session;
    playSession (session);
    ASSERT_FALSE (HasFatalFailure());

    // The session did what it says, so the checksums cover busy lanes.
    const auto& engine = session.processor.getEngine();

    for (int lane = 0; lane < 4; ++lane)
        EXPECT_GT (engine.getStatus (lane).length.load(), 0) << lane;

    EXPECT_EQ (engine.getStatus (2).cloneOf.load(), 0);
    EXPECT_EQ (engine.getLayers().undoable (0), 2) << "the two overdub passes";
    EXPECT_EQ (session.processor.getValueTree().getRawParameterValue ("l3_mode")->load(), 0.0f);
    EXPECT_EQ (session.processor.getValueTree().getRawParameterValue ("midi4")->load(), 20.0f);
    EXPECT_EQ (session.processor.getValueTree().getRawParameterValue ("midi1")->load(), 188.0f);

    juce::StringArray lines;

    for (const auto& [name, hash] : session.results)
        lines.add (name + " = " + hash);

    if (std::getenv ("TORVEL_WRITE_GOLDEN") != nullptr)
    {
        ASSERT_TRUE (goldenFile().replaceWithText (lines.joinIntoString ("\n") + "\n"));
        GTEST_SKIP() << "wrote " << goldenFile().getFullPathName();
    }

    juce::StringArray stored;
    stored.addLines (goldenFile().loadFileAsString());
    stored.removeEmptyStrings();
    ASSERT_FALSE (stored.isEmpty()) << "no checksums in " << goldenFile().getFullPathName();

    for (const auto& line : stored)
    {
        const auto name = line.upToFirstOccurrenceOf (" = ", false, false);
        SCOPED_TRACE (name);
        ASSERT_TRUE (session.results.count (name) == 1);
        EXPECT_EQ (session.results[name], line.fromFirstOccurrenceOf (" = ", false, false));
    }

    EXPECT_EQ (stored.size(), (int) session.results.size());
}
