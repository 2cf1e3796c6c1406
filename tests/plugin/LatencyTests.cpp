#include <gtest/gtest.h>

#include "ProcessorFixtures.h"
#include "engine/LaneDsp.h"

#include <cmath>
#include <cstring>

// Latency compensation through the real processor: its main output goes through a "device"
// that hands it back to the input a known round trip later, as a player playing along with
// what they hear would. A click the loop plays at position p then arrives p + round trip
// samples into the loop; compensated by the same offset, an overdub or a first recording
// holds it where it was heard.

namespace
{
    constexpr double rate = 48000.0;
    constexpr int roundTrip = 480;  // 10 ms at 48 kHz: longer than a block, as a real one is
    constexpr float roundTripMs = 10.0f;
    constexpr int loopLength = 24000;
    constexpr int clickAt = 12000;

    /** A rig whose input is its own main output `roundTrip` samples before, with the live
        guitar turned down so that nothing goes round twice, and sync off so that each press
        acts at the start of the next block.
    */
    struct Device
    {
        Device()
        {
            rig.set ("sync", 0.0f);
            rig.set ("dry", 0.0f);
            heard = [this] (juce::int64 sample, int)
            {
                const auto source = sample - roundTrip;
                return source >= 0 && source < (juce::int64) rig.output[0].size() ? rig.output[0][(size_t) source] : 0.0f;
            };
        }

        /** Lane 1 holds a loop of silence with one click, playing from its start. */
        void installClickLoop()
        {
            LoopEngine::Snapshot bank;
            bank.sampleRate = rate;
            auto& clip = bank.clips[0];
            clip.left.assign ((size_t) loopLength, 0.0f);
            clip.right.assign ((size_t) loopLength, 0.0f);
            clip.left[(size_t) clickAt] = clip.right[(size_t) clickAt] = 0.9f;
            clip.playing = true;
            rig.install (std::move (bank));
            rig.restore();
        }

        /** Posts a command, which acts at the start of the next block; returns that block's first sample. */
        juce::int64 act (Command command)
        {
            rig.post (command);
            const auto at = rig.position;
            rig.run (1, heard);
            return at;
        }

        void run (int samples) { rig.run ((samples + rig.blockSize - 1) / rig.blockSize, heard); }

        std::vector<float> lane (int k) { return rig.processor.capture().clips[(size_t) k].left; }

        /** The first sample of the main output after `from` that is not silent: when the click is heard. */
        juce::int64 firstHeardAfter (juce::int64 from) const
        {
            for (auto t = from; t < (juce::int64) rig.output[0].size(); ++t)
                if (std::abs (rig.output[0][(size_t) t]) > 1.0e-6f)
                    return t;

            return -1;
        }

        ProcessorRig rig { {}, rate };
        Signal heard;
    };

    /** Where a lane's audio first differs from what it was, and where it differs most. */
    struct Landing
    {
        int first = -1, loudest = -1;
    };

    Landing whereAdded (const std::vector<float>& before, const std::vector<float>& after)
    {
        Landing result;
        auto largest = 0.0f;

        for (size_t i = 0; i < std::min (before.size(), after.size()); ++i)
        {
            const auto d = std::abs (after[i] - before[i]);

            if (d > 1.0e-6f && result.first < 0)
                result.first = (int) i;

            if (d > largest)
            {
                largest = d;
                result.loudest = (int) i;
            }
        }

        return result;
    }

    bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
    {
        return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
    }

    /** How the offset is given: the plug-in's parameter, or the desktop app's setter, which
        replaces the parameter.
    */
    enum class Source
    {
        none,
        parameter,
        app,
        appOverParameter
    };

    void setOffset (ProcessorRig& rig, Source source)
    {
        if (source == Source::parameter)
            rig.set (Parameters::latencyID, roundTripMs);

        if (source == Source::appOverParameter)
            rig.set (Parameters::latencyID, 73.0f);

        if (source == Source::app || source == Source::appOverParameter)
            rig.processor.setAppLatency (roundTrip);
    }

    struct Case
    {
        const char* name;
        Source source;
        int expectedShift;  // where the click lands, after where it was heard
    };

    const Case cases[] { { "no offset", Source::none, roundTrip },
                         { "the parameter", Source::parameter, 0 },
                         { "the app's setter", Source::app, 0 },
                         { "the app's setter over the parameter", Source::appOverParameter, 0 } };
}

//==============================================================================
TEST (LatencyCompensation, AnOverdubbedClickLandsWhereTheLoopPlayedIt)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Device device;
        device.installClickLoop();
        setOffset (device.rig, c.source);
        device.run (4000);
        const auto before = device.lane (0);

        // Half a loop of overdub around the click; the tail written after the end is waited for.
        device.act (Command::pedal (Action::record));
        device.run (loopLength / 2);
        device.act (Command::pedal (Action::record));
        device.run (2 * roundTrip);

        ASSERT_EQ (device.rig.engine().viewLane (0).isWriting(), false);
        const auto landed = whereAdded (before, device.lane (0));
        EXPECT_EQ (landed.first, clickAt + c.expectedShift);
        EXPECT_EQ (landed.loudest, clickAt + c.expectedShift);
    }
}

TEST (LatencyCompensation, AFirstRecordingHoldsTheClickAsLongAfterItsStartAsThePlayerHeardIt)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Device device;
        device.installClickLoop();
        setOffset (device.rig, c.source);
        device.run (6000);

        // Lane 2 records from a press before the click to a close after it, with the
        // click's echo through the device still to come for the offset's worth.
        device.act (Command::select (1));
        const auto press = device.act (Command::pedal (Action::record));
        device.run (8000);
        const auto heardAt = device.firstHeardAfter (press);
        ASSERT_GT (heardAt, press + 1000);
        ASSERT_LT (heardAt, press + 7000);
        const auto close = device.act (Command::pedal (Action::record));
        device.run (2 * roundTrip);

        const auto recorded = device.lane (1);
        ASSERT_EQ ((juce::int64) recorded.size(), close - press);
        const auto landed = whereAdded (std::vector<float> (recorded.size(), 0.0f), recorded);
        EXPECT_EQ (landed.first, (int) (heardAt - press) + c.expectedShift);
        EXPECT_EQ (landed.loudest, (int) (heardAt - press) + c.expectedShift);
    }
}

TEST (LatencyCompensation, UndoOfAShiftedPassGivesTheEarlierLoopBitForBit)
{
    struct Pass
    {
        const char* name;
        int length;
        bool undoInTail;
    };
    const Pass passes[] { { "half a loop, undone after its tail", loopLength / 2, false },
                          { "half a loop, undone during its tail", loopLength / 2, true },
                          { "a loop and a half, undone after its tail", 3 * loopLength / 2, false },
                          { "on for one block, shorter than the offset, undone during its tail", 0, true } };

    for (const auto& pass : passes)
    {
        SCOPED_TRACE (pass.name);
        Device device;
        device.installClickLoop();
        setOffset (device.rig, Source::parameter);
        device.run (4000);

        // Some noise of the device's own as well, so that every position the pass writes changes.
        const auto heardOnly = device.heard;
        device.heard = [&heardOnly] (juce::int64 sample, int channel)
        {
            return heardOnly (sample, channel) + 0.01f * (float) ((sample * 7919) % 13 - 6);
        };

        const auto before = device.lane (0);
        device.act (Command::pedal (Action::record));
        device.run (pass.length);
        device.act (Command::pedal (Action::record));

        if (! pass.undoInTail)
            device.run (2 * roundTrip);

        const auto view = device.rig.engine().viewLane (0);
        ASSERT_EQ (view.isWriting(), pass.undoInTail);
        const auto after = device.lane (0);
        const auto cut = view.headPosition();
        EXPECT_FALSE (sameBits (before, after));

        device.act (Command::undo (0));
        device.run (loopLength);  // an undo of a partial pass completes its layer over a few blocks
        EXPECT_TRUE (sameBits (device.lane (0), before));

        // A pass stopped in its tail ends with a punch-out ramp over what it wrote last;
        // the rest is the pass as it stood. Undo and redo then give each side exactly.
        device.act (Command::redo (0));
        const auto redone = device.lane (0);
        auto expected = after;

        if (pass.undoInTail)
            for (int j = 1; j <= LaneDsp::punchLength (rate); ++j)
                expected[(size_t) WriteHead::behind (cut, j, view.length())] = redone[(size_t) WriteHead::behind (cut, j, view.length())];

        EXPECT_TRUE (sameBits (redone, expected));
        device.act (Command::undo (0));
        device.run (loopLength);
        EXPECT_TRUE (sameBits (device.lane (0), before));
        device.act (Command::redo (0));
        EXPECT_TRUE (sameBits (device.lane (0), redone));
    }
}
