#include <gtest/gtest.h>

#include "EngineFixtures.h"

namespace
{
    constexpr double rate = 48000.0;

    /** A clip whose samples name their index, at the engine's rate. */
    Clip rampClip (int length)
    {
        Clip clip;

        for (int i = 0; i < length; ++i)
        {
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
            recordLoop (*engine, 0, c.runningLoop);
            runSilence (*engine, 1234);
        }

        const auto clip = rampClip (3000);
        install (*engine, 2, clip, c.quantise);

        const auto t = engine->viewLane (2);
        ASSERT_EQ (t.length(), 3000);
        EXPECT_EQ (engine->getSyncLength(), c.runningLoop > 0 ? c.runningLoop : 3000);
        EXPECT_EQ (clip.left, t.left().copy ((int) clip.left.size()));
        EXPECT_EQ (clip.right, t.right().copy ((int) clip.right.size()));
        EXPECT_EQ (t.isPlaying(), ! c.waits);
        EXPECT_EQ (t.armed(), c.waits ? LaneOp::playMute : LaneOp::none);

        // A waiting lane's head reaches the loop's start on the boundary.
        if (c.waits)
        {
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

    for (int lane = 0; lane < 3; ++lane)
    {
        auto none = engine->makeLaneAudio (Clip {}, rate);
        engine->installLane (lane, none, true);
    }

    EXPECT_EQ (engine->viewLane (1).length(), 0);
    EXPECT_EQ (engine->getSyncLength(), 0);
}
