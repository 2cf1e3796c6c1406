/*
 * Checks how an imported clip gets into a lane: makeLaneAudio or readLaneAudio builds the buffers,
 * and installLane hands them to the engine, at once or armed for the next boundary. The first two
 * tests go through install(), which does both steps, and then look at the period, the layer
 * history and the neighbouring lanes. The third installs nothing and compares the two ways of
 * building buffers bit for bit.
 */
#include <gtest/gtest.h>

#include "EngineFixtures.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace
{
    constexpr double rate = 48000.0;

    /** A clip whose samples name their index, at the engine's rate. */
    Clip rampClip (int length)
    {
        Clip clip;

        for (int i = 0; i < length; ++i)
        {
            // Right is the negative of left, so swapped channels show up, and index 0 gives 0.0001
            // rather than 0, so the first sample differs from silence.
            clip.left.push_back (1.0e-4f * (float) (i + 1));
            clip.right.push_back (-1.0e-4f * (float) (i + 1));
        }

        return clip;
    }

    void install (LoopEngine& engine, int lane, const Clip& clip, bool quantise)
    {
        auto audio = engine.makeLaneAudio (clip, rate);
        engine.installLane (lane, audio, quantise);
    }
}

TEST (LaneInstall, StartsAtOnceOrOnTheNextBoundaryAndTakesThePeriodWhenNoneRuns)
{
    struct Case
    {
        const char* name;
        int runningLoop;  // 0: no loop plays yet
        bool quantise;
        bool waits;
    };

    const Case cases[] {
        { "first loop, sync on", 0, true, false },
        { "first loop, sync off", 0, false, false },
        { "beside a loop, sync on", 5000, true, true },
        { "beside a loop, sync off", 5000, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto engine = preparedEngine (rate, 1.0);

        if (c.runningLoop > 0)
        {
            // Closing the loop leaves the clock on a boundary, where a quantised install would not
            // have to wait. Running 1234 of the 5000 samples moves it off.
            recordLoop (*engine, 0, c.runningLoop);
            runSilence (*engine, 1234);
        }

        const auto clip = rampClip (3000);
        install (*engine, 2, clip, c.quantise);

        const auto t = engine->viewLane (2);
        ASSERT_EQ (t.length(), 3000);
        // Beside a running loop the period stays at 5000 although the clip has 3000 samples; with
        // none running the clip's own length becomes the period.
        EXPECT_EQ (engine->getSyncLength(), c.runningLoop > 0 ? c.runningLoop : 3000);
        EXPECT_EQ (clip.left, t.left().copy ((int) clip.left.size()));
        EXPECT_EQ (clip.right, t.right().copy ((int) clip.right.size()));
        EXPECT_EQ (t.isPlaying(), ! c.waits);
        EXPECT_EQ (t.armed(), c.waits ? LaneOp::playMute : LaneOp::none);

        // A waiting lane's head reaches the loop's start on the boundary.
        if (c.waits)
        {
            // This stops with the boundary sample still to be processed, so the lane is in place
            // but silent; the one sample after it runs the armed operation.
            runToBoundary (*engine);
            EXPECT_EQ (t.readPosition(), 0.0);
            runSilence (*engine, 1);
            EXPECT_TRUE (t.isPlaying());
        }
        else
        {
            EXPECT_EQ (t.readPosition(), 0.0);
        }
    }
}

TEST (LaneInstall, WaitsForACloneLeavesOtherLanesAndForgetsOnlyItsOwnHistory)
{
    auto engine = preparedEngine (rate, 1.0);
    recordLoop (*engine, 0, 4000, Ramp {});
    recordLoop (*engine, 1, 4000, Noise {});
    actOn (*engine, 1, Action::record);  // an overdub pass on lane 1, then off
    runSilence (*engine, 4000);
    actOn (*engine, 1, Action::record);
    // The take and the overdub pass count as one layer each.
    ASSERT_EQ (engine->getLayers().undoable (1), 2);

    // While lane 0 is copied into lane 2, neither can take an import.
    actOn (*engine, 0, Action::clone);
    ASSERT_EQ (engine->getCloneSource(), 0);
    EXPECT_FALSE (engine->canInstall (0));
    EXPECT_FALSE (engine->canInstall (engine->getCloneTarget()));
    EXPECT_TRUE (engine->canInstall (3));
    completeClone (*engine);
    EXPECT_TRUE (engine->canInstall (0));

    const auto laneZero = engine->viewLane (0).left().copy (4000);
    // The table's address tells whether the install brought in new buffers or wrote into the old
    // ones.
    const auto* const laneOneBuffer = &engine->viewLane (1).left().table();
    install (*engine, 1, rampClip (2500), false);

    EXPECT_EQ (engine->getLayers().undoable (1), 0);
    EXPECT_EQ (engine->getLayers().undoable (0), 1);
    EXPECT_NE (&engine->viewLane (1).left().table(), laneOneBuffer);
    EXPECT_EQ (laneZero, engine->viewLane (0).left().copy (4000));
    EXPECT_EQ (engine->viewLane (0).length(), 4000);

    // An empty clip empties the lane; with nothing left anywhere the period goes.
    auto empty = engine->makeLaneAudio (Clip {}, rate);
    EXPECT_FALSE (empty.holdsBuffers());

    // Lane 2 holds the finished clone, so all three lanes must be emptied before the period goes.
    // No sample is run before the checks: an empty clip acts at once even with quantise on.
    for (int lane = 0; lane < 3; ++lane)
    {
        auto none = engine->makeLaneAudio (Clip {}, rate);
        engine->installLane (lane, none, true);
    }

    EXPECT_EQ (engine->viewLane (1).length(), 0);
    EXPECT_EQ (engine->getSyncLength(), 0);
}

TEST (LaneInstall, AClipReadStraightIntoTablesIsTheClipConvertedWhole)
{
    constexpr auto chunk = ChunkedChannel::chunkSize;
    auto engine = preparedEngine (rate, 3.0);
    const auto capacity = engine->getCapacity();
    const auto inf = std::numeric_limits<float>::infinity();
    ASSERT_TRUE (engine->takesAsIs (rate));
    ASSERT_FALSE (engine->takesAsIs (44100.0));

    // Lengths about the pieces it reads and beyond the capacity, with what the conversion
    // clamps or silences (a sample beside a non-finite one goes silent too) on the pieces' edges.
    for (const auto length : { 1, 2, chunk - 1, chunk, chunk + 1, 2 * chunk + 5, capacity, capacity + 3 })
    {
        SCOPED_TRACE (length);
        auto clip = rampClip (length);

        for (const auto at : { 0, chunk - 1, chunk, 2 * chunk, length - 1 })
        {
            // Short clips lack some of these positions. Where two coincide, as 0 and length - 1 do
            // for one sample, the same values are written twice.
            if (at < 0 || at >= length)
                continue;

            clip.left[(size_t) at] = at == chunk ? inf : 7.0f;
            clip.right[(size_t) at] = at == chunk - 1 ? std::nanf ("") : -inf;
        }

        // The source delivers all of left, then all of right. Samples beyond the capacity must
        // therefore be read as well, or right would start in the wrong place; the cursor check
        // below proves it.
        std::vector<float> stored (clip.left);
        stored.insert (stored.end(), clip.right.begin(), clip.right.end());
        size_t cursor = 0;
        const LoopEngine::SampleSource source = [&] (float* into, int count)
        {
            if (cursor + (size_t) count > stored.size())
                return false;

            std::copy_n (stored.begin() + (std::ptrdiff_t) cursor, count, into);
            cursor += (size_t) count;
            return true;
        };

        const auto whole = engine->makeLaneAudio (clip, rate);
        const auto read = engine->readLaneAudio (length, source);
        ASSERT_TRUE (read.holdsBuffers());
        ASSERT_EQ (read.length, whole.length);
        EXPECT_EQ (cursor, stored.size());

        // Bits are compared because == would let -0.0 pass for 0.0.
        for (size_t ch = 0; ch < 2; ++ch)
            for (int i = 0; i < whole.length; ++i)
                ASSERT_EQ (std::bit_cast<std::uint32_t> (read.channels[ch]->load (i)), std::bit_cast<std::uint32_t> (whole.channels[ch]->load (i)))
                    << "channel " << ch << ", sample " << i;
    }

    // A source that fails part-way leaves nothing built.
    const LoopEngine::SampleSource failing = [calls = 0] (float* into, int count) mutable
    {
        std::fill_n (into, count, 0.5f);
        // The first call succeeds and later ones fail, so the longer request breaks off after it
        // has already received samples.
        return ++calls < 2;
    };
    EXPECT_FALSE (engine->readLaneAudio (2 * chunk + 1, failing).holdsBuffers());
    EXPECT_FALSE (engine->readLaneAudio (0, failing).holdsBuffers());
}
