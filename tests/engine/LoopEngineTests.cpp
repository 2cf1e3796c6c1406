/*
 * Drives a loop engine from outside, pressing actions and running samples through the fixture
 * helpers, then reads back lane views, published status and notices. Most tests build a fresh
 * engine with preparedEngine and record loops into it; the first loop to close sets the sync
 * period, so the order of recordings matters. Quantised actions are armed and run on the first
 * sample of the next period, which is why many tests step off a boundary first and then run to the
 * next one. The last part rewrites a lane's signal path plainly in ReferenceLane and compares the
 * engine with it sample by sample.
 */
#include "EngineFixtures.h"
#include "engine/LaneDsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
    constexpr double twoPi = 6.283185307179586;
    constexpr float quietNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();

    //==============================================================================
    /** The lane states a player can tell apart. */
    enum class Lane
    {
        empty,
        recording,
        playing,
        overdubbing,
        muted,
        receiving,
        mutedOverdub  // never valid: overdubbing into a lane nobody hears
    };

    Lane laneState (const LoopEngine& engine, int lane)
    {
        // The order of the checks matters. A lane receiving a clone has length 0 until the copy
        // completes, so it would pass for empty if the clone target were not looked at first. The
        // muted overdub is returned as a state of its own so that a failing test can name it.
        const auto t = engine.viewLane (lane);

        if (lane == engine.getCloneTarget())
            return Lane::receiving;

        if (t.isRecording())
            return Lane::recording;

        if (t.length() == 0)
            return Lane::empty;

        if (t.isOverdubbing())
            return t.isPlaying() ? Lane::overdubbing : Lane::mutedOverdub;

        return t.isPlaying() ? Lane::playing : Lane::muted;
    }

    const char* name (Lane state)
    {
        switch (state)
        {
            case Lane::empty: return "empty";
            case Lane::recording: return "recording";
            case Lane::playing: return "playing";
            case Lane::overdubbing: return "overdubbing";
            case Lane::muted: return "muted";
            case Lane::receiving: return "receiving";
            case Lane::mutedOverdub: return "muted but overdubbing";
        }

        return "?";
    }

    // The notice as a plain number, which the transition table can hold and a failed comparison
    // can print.
    int noticeOf (const LoopEngine& engine)
    {
        return (int) engine.getNotice();
    }

    /** The signal left in a lane buffer, sample by sample. */
    std::vector<float> laneAudio (const LoopEngine& engine, int lane, int count)
    {
        const auto t = engine.viewLane (lane);
        return t.left().copy (count);
    }

    /** Distance in units in the last place between two floats of the same sign range. */
    std::int64_t ulpDistance (float a, float b)
    {
        // Maps a float's bits to an integer that rises with its value. Positive floats already do
        // so; those with the sign bit set are mirrored below zero, so -0.0 and 0.0 both give 0 and
        // the smallest negative float gives -1. The result has 64 bits so that the difference of
        // two far-apart values can't overflow.
        const auto ordered = [] (float v)
        {
            std::int32_t bits;
            std::memcpy (&bits, &v, sizeof (bits));
            return bits < 0 ? (std::int64_t) std::numeric_limits<std::int32_t>::min() - bits : (std::int64_t) bits;
        };

        return std::abs (ordered (a) - ordered (b));
    }
}

//==============================================================================
TEST (LoopEnginePrepare, SizesLaneBuffersAndEchoLinesForTheRate)
{
    struct Case
    {
        double rate;
        int capacity;
        size_t echoSize;
        int minimum;
    };
    // Worked out for 44100 Hz: 30 seconds make 1323000 samples, the echo line takes 0.8 seconds
    // plus two samples, 35280 + 2, and the minimum phrase is 0.025 seconds, 1102.5 cut down to
    // 1102.
    const Case cases[] { { 44100.0, 1323000, 35282, 1102 },
                         { 48000.0, 1440000, 38402, 1200 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        const auto engine = preparedEngine (c.rate);

        EXPECT_EQ (engine->getCapacity(), c.capacity);
        EXPECT_EQ (engine->minimumPhrase(), c.minimum);
        EXPECT_EQ (engine->getPublishedRate(), c.rate);
        // One-pole smoothing with time constants of 8 ms and 80 ms. At 48 kHz the fast one covers
        // about 1/384 of the remaining distance per sample, the slow one about 1/3840.
        EXPECT_FLOAT_EQ (engine->getFastCoeff(), (float) (1.0 - std::exp (-1.0 / (c.rate * 0.008))));
        EXPECT_FLOAT_EQ (engine->getSlowCoeff(), (float) (1.0 - std::exp (-1.0 / (c.rate * 0.08))));

        for (int lane = 0; lane < numLanes; ++lane)
        {
            const auto t = engine->viewLane (lane);
            EXPECT_EQ (t.left().chunks() + t.right().chunks(), 0) << "an empty lane holds no memory";
            EXPECT_EQ (t.echoLine (0).size(), c.echoSize);
            EXPECT_EQ (t.echoLine (1).size(), c.echoSize);
            // A position within the capacity can be read even though the lane holds no chunk
            // there; it gives silence.
            EXPECT_EQ (t.left()[(size_t) c.capacity - 1], 0.0f);
        }
    }
}

TEST (LoopEnginePrepare, SameRateAgainChangesNothingEvenWithOtherSeconds)
{
    auto engine = preparedEngine (48000.0);
    recordLoop (*engine, 0, 2000, Ramp {});
    recordLoop (*engine, 2, 3000, Ramp {});
    // Selection, notice and clock are all moved away from their starting values, so that a reset
    // would show.
    engine->setSelected (2);
    engine->setNotice (Notice::cleared);
    runSilence (*engine, 123);

    const auto* buffer = &engine->viewLane (0).left().table();
    const auto readPos = engine->viewLane (0).readPosition();
    const auto clock = engine->getClock();

    // At this rate 5 seconds would mean 240000 samples. The capacity stays at 1440000 and the
    // tables keep their addresses, so a repeated rate leaves the loops alone whatever length is
    // asked for.
    engine->prepare (48000.0, 5.0);

    EXPECT_EQ (engine->getCapacity(), 1440000);
    EXPECT_EQ (&engine->viewLane (0).left().table(), buffer);
    EXPECT_EQ (engine->viewLane (0).length(), 2000);
    EXPECT_EQ (engine->viewLane (2).length(), 3000);
    EXPECT_EQ (engine->viewLane (0).readPosition(), readPos);
    EXPECT_EQ (engine->viewLane (0).left()[1999], Ramp {}(1999)[0]);
    EXPECT_EQ (engine->getSyncLength(), 2000);
    EXPECT_EQ (engine->getClock(), clock);
    EXPECT_EQ (engine->getSelected(), 2);
    EXPECT_EQ (noticeOf (*engine), (int) Notice::cleared);
}

TEST (LoopEnginePrepare, VeryLowRateStillGivesAtLeast128SamplesAndRuns)
{
    struct Case
    {
        double rate;
        double seconds;
    };
    // Rate times seconds gives 30, 50 and 120 samples, all of them under the floor of 128.
    const Case cases[] { { 1.0, 30.0 }, { 100.0, 0.5 }, { 4.0, 30.0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        auto engine = preparedEngine (c.rate, c.seconds);
        EXPECT_GE (engine->getCapacity(), 128);
        // The echo line has no such floor: at 1 Hz it is ceil (0.8) + 2 = 3 samples long, at 4 Hz
        // 4 + 2 = 6.
        EXPECT_EQ (engine->viewLane (0).echoLine (0).size(), (size_t) std::ceil (c.rate * 0.8) + 2);

        // Loops, echo lines of a few samples and every mode must stay in bounds.
        recordLoop (*engine, 0, 100, Noise {});
        auto knobs = busyKnobs();

        for (int mode = 0; mode < 6; ++mode)
        {
            knobs[0].mode = toMorphMode (mode);
            runSamples (*engine, 300, Noise {}, knobs);
        }

        EXPECT_EQ (engine->viewLane (0).length(), 100);
    }
}

TEST (LoopEnginePrepare, NewRateEmptiesEveryLaneAndResetsTheSharedState)
{
    auto engine = preparedEngine (48000.0);
    // The set-up leaves something behind in every place the new rate has to clean: audio, a
    // half-done clone, an armed lane, a moved selection and a drawn overview. The two assertions
    // before prepare confirm that the overview and the armed operation are really there, since the
    // checks for zero would otherwise prove nothing.
    recordLoop (*engine, 0, 48000, Constant { 0.7f, 0.7f });
    recordLoop (*engine, 1, 20000, Noise {});
    actOn (*engine, 0, Action::clone);  // a clone in progress into lane 2
    runSilence (*engine, 100);
    actOn (*engine, 1, Action::record, true);  // armed overdub
    engine->setSelected (4);
    engine->setScene (true);
    refreshOverview (*engine);
    ASSERT_GT (engine->getStatus (0).overview[10].load(), 0.0f);
    ASSERT_NE (engine->viewLane (1).armed(), LaneOp::none);

    engine->prepare (44100.0, 30.0);

    EXPECT_EQ (engine->getCapacity(), 1323000);
    EXPECT_EQ (engine->getSampleRate(), 44100.0);
    EXPECT_EQ (engine->getPublishedRate(), 44100.0);
    EXPECT_EQ (engine->getSyncLength(), 0);
    EXPECT_EQ (engine->getPublishedSyncLength(), 0);
    EXPECT_EQ (engine->getClock(), 0u);
    EXPECT_EQ (engine->getCloneSource(), -1);
    EXPECT_EQ (engine->getCloneTarget(), -1);
    EXPECT_EQ (engine->getSelected(), 0);
    EXPECT_EQ (noticeOf (*engine), (int) Notice::ready);
    // The scene switch is the one thing set above that survives a new rate.
    EXPECT_TRUE (engine->isScene());

    for (int lane = 0; lane < numLanes; ++lane)
    {
        SCOPED_TRACE (lane);
        const auto t = engine->viewLane (lane);
        const auto& s = engine->getStatus (lane);
        EXPECT_EQ (laneState (*engine, lane), Lane::empty);
        EXPECT_EQ (t.armed(), LaneOp::none);
        EXPECT_EQ (t.cloneOf(), -1);
        EXPECT_EQ (t.left()[0], 0.0f);
        EXPECT_EQ (s.length.load(), 0);
        EXPECT_EQ (s.state.load(), LaneActivity::idle);
        EXPECT_EQ (s.cloneOf.load(), -1);

        for (const auto& point : s.overview)
            EXPECT_EQ (point.load(), 0.0f);
    }
}

TEST (LoopEngineResetLane, GivesTheAudioBackAndTheNextRecordingStartsOnSilence)
{
    auto engine = preparedEngine (48000.0);
    recordLoop (*engine, 0, 3000, Ramp {});
    refreshOverview (*engine);
    const auto t = engine->viewLane (0);
    // 3000 samples fit in one chunk per channel, which makes two.
    ASSERT_EQ (t.left().chunks() + t.right().chunks(), 2);

    engine->resetLane (0);

    EXPECT_EQ (laneState (*engine, 0), Lane::empty);
    EXPECT_EQ (t.left().chunks() + t.right().chunks(), 0);
    EXPECT_EQ (t.left()[0], 0.0f);
    EXPECT_EQ (t.right()[2999], 0.0f);

    // Once the filler has run, the engine owns no more than its reserve.
    engine->refillMemory();
    EXPECT_EQ (engine->getPool().available(), engine->getReserveTarget());
    EXPECT_EQ (engine->getPool().ownedChunks(), engine->getReserveTarget());
    EXPECT_EQ (engine->getSyncLength(), 3000);  // engine-wide state is not the lane's to reset

    for (const auto& point : engine->getStatus (0).overview)
        EXPECT_EQ (point.load(), 0.0f);

    // Shorter than the first take on purpose: sample 1500 lay inside the old ramp, so it reads as
    // silence only if the old audio has really gone.
    recordLoop (*engine, 0, 1500, Constant { -0.25f, 0.25f });
    EXPECT_EQ (t.length(), 1500);
    EXPECT_EQ (t.left()[0], -0.25f);
    EXPECT_EQ (t.left()[1499], -0.25f);
    EXPECT_EQ (t.left()[1500], 0.0f);
}

//==============================================================================
TEST (LoopEngineCloneCopy, DoesNothingWithoutARunningClone)
{
    auto engine = preparedEngine (48000.0);
    recordLoop (*engine, 0, 5000, Ramp {});
    engine->setNotice (Notice::cleared);

    // With no clone running the copy step must leave the notice, the lanes and the copy position
    // as they are, since it is called at the start of blocks whether or not there is work.
    engine->beginBlock (blockCopy);

    EXPECT_EQ (noticeOf (*engine), (int) Notice::cleared);
    EXPECT_EQ (engine->viewLane (1).length(), 0);
    EXPECT_EQ (engine->getClonePosition(), 0);
}

TEST (LoopEngineCloneCopy, TenThousandSamplesCompleteInTheThirdBlockAndOnlyThenGetALength)
{
    auto engine = preparedEngine (48000.0);
    recordLoop (*engine, 0, 10000, Ramp {});
    runSilence (*engine, 777);
    actOn (*engine, 0, Action::clone);

    ASSERT_EQ (engine->getCloneTarget(), 1);
    EXPECT_EQ (engine->getSelected(), 1);
    EXPECT_EQ (noticeOf (*engine), (int) Notice::working);
    EXPECT_EQ (engine->getStatus (1).state.load(), LaneActivity::copying);

    // Each call copies 4096 samples, so 10000 need three: 4096, 8192 and then the remaining 1808.
    // Until the last one the target keeps length 0 and can't be played half filled.
    const int expectedCopied[] { 4096, 8192 };

    for (const auto copied : expectedCopied)
    {
        engine->beginBlock (blockCopy);
        EXPECT_EQ (engine->getClonePosition(), copied);
        EXPECT_EQ (engine->viewLane (1).length(), 0);
        EXPECT_EQ (engine->getCloneTarget(), 1);
        EXPECT_EQ (engine->getStatus (1).length.load(), 0);
        EXPECT_EQ (engine->getStatus (1).state.load(), LaneActivity::copying);
        // Samples run between the copy steps move the source's heads but not the copy position,
        // which advances in beginBlock.
        runSilence (*engine, 512);
    }

    engine->beginBlock (blockCopy);

    const auto source = engine->viewLane (0);
    const auto target = engine->viewLane (1);
    EXPECT_EQ (engine->getCloneTarget(), -1);
    EXPECT_EQ (engine->getCloneSource(), -1);
    EXPECT_EQ (target.length(), 10000);
    // The source has played 1024 samples since the clone began. The target takes over the heads as
    // they stand at completion, not at the start, so the two lanes run in step.
    EXPECT_EQ (target.readPosition(), source.readPosition());
    EXPECT_EQ (target.writePosition(), source.writePosition());
    EXPECT_EQ (target.cloneOf(), 0);
    // The clone starts at zero gain and fades in through the normal smoothing, so it doesn't enter
    // with a click.
    EXPECT_EQ (target.gain(), 0.0f);
    EXPECT_EQ (laneState (*engine, 1), Lane::playing);
    EXPECT_EQ (laneAudio (*engine, 1, 10000), laneAudio (*engine, 0, 10000));
    EXPECT_EQ (target.right().copy (10000), source.right().copy (10000));
    EXPECT_EQ (noticeOf (*engine), (int) Notice::cloneReady);
    EXPECT_EQ (engine->getStatus (1).length.load(), 10000);
    EXPECT_EQ (engine->getStatus (1).state.load(), LaneActivity::idle);
    EXPECT_EQ (engine->getStatus (1).cloneOf.load(), 0);
}

TEST (LoopEngineCloneCopy, FinishedCloneIsMutedWhenSceneIsOnOrTheSourceWasMuted)
{
    struct Case
    {
        bool scene;
        bool muteSource;
        Lane expected;
    };
    const Case cases[] { { false, false, Lane::playing },
                         { true, false, Lane::muted },
                         { false, true, Lane::muted } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "scene " << c.scene << ", source muted " << c.muteSource);
        auto engine = preparedEngine (48000.0);
        recordLoop (*engine, 3, 6000, Noise {});

        if (c.muteSource)
            actOn (*engine, 3, Action::play);

        actOn (*engine, 3, Action::clone);
        // Scene is switched on after the copy has started, so this checks that its value at
        // completion decides.
        engine->setScene (c.scene);
        // 6000 samples take two steps, 4096 and 1904.
        EXPECT_EQ (completeClone (*engine), 2);
        EXPECT_EQ (laneState (*engine, 4), c.expected);
    }
}

//==============================================================================
namespace
{
    // Starting points for the transition table. Each is reached by engineWithSubject through real
    // actions, not by setting fields, so a row begins in a state that the engine itself produced.
    enum class From
    {
        empty,
        recording,
        shortRecording,
        playing,
        overdubbing,
        muted,
        receiving,
        receivingFromMuted
    };
    enum class Event
    {
        record,
        play,
        clone,
        clear,
        muteAll,
        fillBuffer,
        completeCopy
    };

    // The low rate keeps the row that fills a whole buffer quick.
    constexpr double tableRate = 8000.0;  // minimum phrase 200 samples, capacity 240000
    constexpr int phrase = 400;
    constexpr int shortPhrase = 100;
    constexpr int subject = 0;     // the selected lane whose transitions are checked
    constexpr int bystander = 3;   // a playing lane that scene takes and mute all reach
    constexpr int sourceLane = 5;  // source of the clone that lane 0 receives

    std::unique_ptr<LoopEngine> engineWithSubject (From from)
    {
        auto engine = preparedEngine (tableRate);
        auto& e = *engine;
        // The bystander's loop closes first and sets the period, so the subject's own phrases are
        // recorded beside a running loop. The actions in this table are unquantised and don't wait
        // for its boundaries.
        recordLoop (e, bystander, phrase, Noise {});

        switch (from)
        {
            case From::empty:
                break;

            case From::recording:
            case From::shortRecording:
                actOn (e, subject, Action::record);
                runSamples (e, from == From::recording ? phrase : shortPhrase, Noise {});
                break;

            case From::playing:
            case From::overdubbing:
            case From::muted:
                recordLoop (e, subject, phrase, Noise {});

                if (from == From::overdubbing)
                    actOn (e, subject, Action::record);

                if (from == From::muted)
                    actOn (e, subject, Action::play);

                break;

            case From::receiving:
            case From::receivingFromMuted:
                recordLoop (e, sourceLane, phrase, Noise {});

                if (from == From::receivingFromMuted)
                    actOn (e, sourceLane, Action::play);

                // The search for a free lane goes upwards from the source and wraps round, so from
                // lane 5 the first candidate is lane 0.
                actOn (e, sourceLane, Action::clone);  // lands in lane 0 and selects it
                break;
        }

        // action() works on the selected lane, and the set-up above has worked on others, so the
        // subject is selected last.
        e.setSelected (subject);
        return engine;
    }

    void apply (LoopEngine& e, Event event)
    {
        switch (event)
        {
            case Event::record: e.action (Action::record, false); break;
            case Event::play: e.action (Action::play, false); break;
            case Event::clone: e.action (Action::clone, false); break;
            case Event::clear: e.clear (subject); break;
            case Event::muteAll: e.muteAll(); break;
            // Runs exactly what is still free: after a phrase of 400 samples that is 240000 - 400
            // = 239600, and the last of them closes the take.
            case Event::fillBuffer: runSamples (e, e.getCapacity() - e.viewLane (subject).recordPosition(), Noise {}); break;
            case Event::completeCopy: completeClone (e); break;
        }
    }
}

TEST (LoopEngineLanes, EveryTransitionOfTheLaneTableLandsInItsStateWithItsNotice)
{
    struct Case
    {
        const char* what;
        From from;
        Event event;
        bool scene;
        Lane expected;
        // Notices appear here by number: 0 ready, 1 empty, 3 working, 4 too short, 5 clone ready,
        // 6 cleared and 7 limit.
        int notice;
        // Rows that leave out the last two fields expect the bystander to go on playing and the
        // selection to stay on lane 0.
        Lane expectedBystander = Lane::playing;
        int expectedSelected = subject;
    };

    constexpr auto P = Lane::playing;
    constexpr auto M = Lane::muted;

    // Some rows differ from what one might expect. With scene on, Play on a recording lane is
    // refused with notice 1 and the take goes on. Mute all keeps a long enough take as a muted
    // loop, but drops a short one with notice 0 instead of 4. Clone on a recording or overdubbing
    // lane changes nothing but the notice, and on a finished loop it moves the selection to lane
    // 1, the next free one.
    const Case cases[] {
        { "Empty, Record", From::empty, Event::record, false, Lane::recording, 0 },
        { "Empty, Play", From::empty, Event::play, false, Lane::empty, 1 },
        { "Empty, Clone", From::empty, Event::clone, false, Lane::empty, 1 },
        { "Recording, Record", From::recording, Event::record, false, Lane::playing, 0 },
        { "Recording too short, Record", From::shortRecording, Event::record, false, Lane::empty, 4 },
        { "Recording, Play", From::recording, Event::play, false, Lane::playing, 0 },
        { "Recording too short, Play", From::shortRecording, Event::play, false, Lane::empty, 4 },
        { "Recording, Play with scene on", From::recording, Event::play, true, Lane::recording, 1 },
        { "Recording, buffer full", From::recording, Event::fillBuffer, false, Lane::playing, 7 },
        { "Recording, mute all", From::recording, Event::muteAll, false, Lane::muted, 0, M },
        { "Recording too short, mute all", From::shortRecording, Event::muteAll, false, Lane::empty, 0, M },
        { "Recording, Clone", From::recording, Event::clone, false, Lane::recording, 3 },
        { "Playing, Record", From::playing, Event::record, false, Lane::overdubbing, 0 },
        { "Playing, Play", From::playing, Event::play, false, Lane::muted, 0 },
        { "Overdubbing, Play", From::overdubbing, Event::play, false, Lane::muted, 0 },
        { "Overdubbing, Record", From::overdubbing, Event::record, false, Lane::playing, 0 },
        { "Muted, Record", From::muted, Event::record, false, Lane::overdubbing, 0 },
        { "Muted, Play", From::muted, Event::play, false, Lane::playing, 0 },
        { "Playing, Play with scene on", From::playing, Event::play, true, Lane::playing, 0, M },
        { "Overdubbing, Play with scene on", From::overdubbing, Event::play, true, Lane::playing, 0, M },
        { "Muted, Play with scene on", From::muted, Event::play, true, Lane::playing, 0, M },
        { "Playing, Clone", From::playing, Event::clone, false, Lane::playing, 3, P, 1 },
        { "Muted, Clone", From::muted, Event::clone, false, Lane::muted, 3, P, 1 },
        { "Overdubbing, Clone", From::overdubbing, Event::clone, false, Lane::overdubbing, 3 },
        { "Recording, clear", From::recording, Event::clear, false, Lane::empty, 6 },
        { "Playing, clear", From::playing, Event::clear, false, Lane::empty, 6 },
        { "Overdubbing, clear", From::overdubbing, Event::clear, false, Lane::empty, 6 },
        { "Muted, clear", From::muted, Event::clear, false, Lane::empty, 6 },
        { "Receiving a clone, clear", From::receiving, Event::clear, false, Lane::receiving, 3 },
        { "Empty, mute all", From::empty, Event::muteAll, false, Lane::empty, 0, M },
        { "Playing, mute all", From::playing, Event::muteAll, false, Lane::muted, 0, M },
        { "Overdubbing, mute all", From::overdubbing, Event::muteAll, false, Lane::muted, 0, M },
        { "Receiving a clone, copy complete", From::receiving, Event::completeCopy, false, Lane::playing, 5 },
        { "Receiving from a muted source, copy", From::receivingFromMuted, Event::completeCopy, false, Lane::muted, 5 },
        { "Receiving with scene on, copy", From::receiving, Event::completeCopy, true, Lane::muted, 5 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto engine = engineWithSubject (c.from);
        // Scene is switched on after the set-up, because with it on the Play actions used there
        // would be takes instead of mutes.
        engine->setScene (c.scene);

        apply (*engine, c.event);

        // Comparing names makes a failure read as two states rather than two numbers.
        EXPECT_STREQ (name (laneState (*engine, subject)), name (c.expected));
        EXPECT_EQ (noticeOf (*engine), c.notice);
        EXPECT_STREQ (name (laneState (*engine, bystander)), name (c.expectedBystander));
        EXPECT_EQ (engine->getSelected(), c.expectedSelected);

        if (c.expectedSelected != subject)
        {
            EXPECT_STREQ (name (laneState (*engine, c.expectedSelected)), name (Lane::receiving));
        }

        // Holds for all lanes after any row: a lane that isn't playing must not be overdubbing,
        // since nobody would hear what it takes in.
        for (int lane = 0; lane < numLanes; ++lane)
            EXPECT_FALSE (engine->viewLane (lane).isOverdubbing() && ! engine->viewLane (lane).isPlaying());
    }
}

TEST (LoopEngineLanes, SceneTakeMutesEveryOtherLaneAndANewTakeCancelsAPendingOne)
{
    auto engine = preparedEngine (tableRate);
    auto& e = *engine;
    recordLoop (e, 0, 1000, Noise {});
    recordLoop (e, 1, 1000, Noise {});
    recordLoop (e, 3, 1000, Noise {});
    actOn (e, 3, Action::play);
    actOn (e, 1, Action::record);  // lane 1 overdubs
    e.setScene (true);

    // Lane 3 was muted and lane 1 was overdubbing, so this one unquantised take has to start a
    // silent lane, mute a playing one and end an overdub.
    actOn (e, 3, Action::play);

    EXPECT_EQ (laneState (e, 0), Lane::muted);
    EXPECT_EQ (laneState (e, 1), Lane::muted);
    EXPECT_EQ (laneState (e, 3), Lane::playing);
    EXPECT_EQ (noticeOf (e), 0);

    // Quantised: a take armed on lane 0 gives way to one armed on lane 3.
    runSilence (e, 10);
    // The three loops of 1000 samples left the clock on a boundary, where a quantised take would
    // run at once. The ten samples before this line make it wait.
    actOn (e, 0, Action::play, true);
    ASSERT_EQ (e.viewLane (0).armed(), LaneOp::take);
    actOn (e, 3, Action::play, true);
    EXPECT_EQ (e.viewLane (0).armed(), LaneOp::none);
    EXPECT_EQ (e.viewLane (3).armed(), LaneOp::take);

    // Lane 0 was muted before its take was armed. If the cancelled take still ran, it would sound
    // after the boundary.
    runToBoundary (e);
    runSilence (e, 1);
    EXPECT_EQ (laneState (e, 0), Lane::muted);
    EXPECT_EQ (laneState (e, 3), Lane::playing);
    EXPECT_EQ (e.viewLane (3).armed(), LaneOp::none);
}

TEST (LoopEngineLanes, NextSelectsTheFollowingLaneAndMorphChangesNothing)
{
    auto engine = preparedEngine (tableRate);
    recordLoop (*engine, 4, 1000, Noise {});
    engine->setNotice (Notice::cleared);
    // Lane 4 was recorded last and is selected, so six steps pass the end of the lanes, wrap to 0
    // and come back to 4.
    const int expected[] { 5, 0, 1, 2, 3, 4 };

    for (const auto lane : expected)
    {
        engine->action (Action::next, true);
        EXPECT_EQ (engine->getSelected(), lane);
    }

    engine->action (Action::morph, true);

    EXPECT_EQ (engine->getSelected(), 4);
    EXPECT_EQ (laneState (*engine, 4), Lane::playing);
    EXPECT_EQ (engine->viewLane (4).armed(), LaneOp::none);
    EXPECT_EQ (noticeOf (*engine), (int) Notice::cleared);
}

TEST (LoopEngineLanes, MuteAllDropsWhatWasArmedForTheNextBoundary)
{
    auto engine = preparedEngine (tableRate);
    auto& e = *engine;
    recordLoop (e, 0, 1000, Noise {});
    recordLoop (e, 1, 1000, Noise {});
    runSilence (e, 10);
    actOn (e, 1, Action::play, true);
    actOn (e, 2, Action::record, true);

    e.muteAll();

    EXPECT_EQ (e.viewLane (1).armed(), LaneOp::none);
    EXPECT_EQ (e.viewLane (2).armed(), LaneOp::none);
    EXPECT_EQ (e.getStatus (2).armed.load(), LaneOp::none);

    // Crossing the boundary shows that the armed operations are gone and not merely hidden: a
    // surviving Play would toggle lane 1 back to playing, and a surviving Record would start lane
    // 2.
    runToBoundary (e);
    runSilence (e, 1);
    EXPECT_EQ (laneState (e, 0), Lane::muted);
    EXPECT_EQ (laneState (e, 1), Lane::muted);
    EXPECT_EQ (laneState (e, 2), Lane::empty);
}

//==============================================================================
TEST (LoopEngineSync, FirstPhraseIsImmediateWithSyncOnAndDefinesThePeriod)
{
    auto engine = preparedEngine (tableRate);
    auto& e = *engine;

    // With no period running there is no boundary to wait for, so both the start and the close run
    // at once even though they ask for quantising. The loop keeps exactly the 1000 samples that
    // were played.
    actOn (e, 0, Action::record, true);
    EXPECT_TRUE (e.viewLane (0).isRecording());
    runSamples (e, 1000, Noise {});
    actOn (e, 0, Action::record, true);

    EXPECT_EQ (laneState (e, 0), Lane::playing);
    EXPECT_EQ (e.getSyncLength(), 1000);
    EXPECT_EQ (e.getPublishedSyncLength(), 1000);
    EXPECT_EQ (e.getClock(), 0u);

    // Right after the close the clock sits on a boundary, so the next action runs at once.
    actOn (e, 1, Action::record, true);
    EXPECT_TRUE (e.viewLane (1).isRecording());
    EXPECT_EQ (e.viewLane (1).armed(), LaneOp::none);
}

TEST (LoopEngineSync, ArmedRecordingStartsOnTheBoundaryAndClosesOnAWholeMultiple)
{
    auto engine = preparedEngine (tableRate);
    auto& e = *engine;
    recordLoop (e, 0, 1000, Noise {});
    runSilence (e, 10);

    actOn (e, 1, Action::record, true);
    EXPECT_EQ (e.viewLane (1).armed(), LaneOp::startRecord);
    EXPECT_EQ (e.getStatus (1).armed.load(), LaneOp::startRecord);
    EXPECT_EQ (laneState (e, 1), Lane::empty);

    // Ten of the 1000 samples have been run, which leaves 990. runToBoundary stops just before the
    // boundary sample, so the lane is still waiting.
    EXPECT_EQ (runToBoundary (e), 990);
    EXPECT_FALSE (e.viewLane (1).isRecording());

    // The boundary sample itself is the first one recorded.
    processOne (e, { 0.125f, -0.125f }, defaultKnobs());
    EXPECT_TRUE (e.viewLane (1).isRecording());
    EXPECT_EQ (e.viewLane (1).armed(), LaneOp::none);
    EXPECT_EQ (e.viewLane (1).left()[0], 0.125f);

    // With the boundary sample the lane now holds 1501 samples. The armed close waits 499 more,
    // until the next boundary, and the loop ends up 2000 long, twice the period.
    runSamples (e, 1500, Noise {});
    actOn (e, 1, Action::record, true);
    EXPECT_EQ (e.viewLane (1).armed(), LaneOp::closePhrase);
    EXPECT_TRUE (e.viewLane (1).isRecording());

    runToBoundary (e);
    runSilence (e, 1);

    EXPECT_EQ (laneState (e, 1), Lane::playing);
    EXPECT_EQ (e.viewLane (1).length(), 2000);
    EXPECT_EQ (e.viewLane (1).length() % e.getSyncLength(), 0);
    // A later loop leaves the period alone, even when it is longer.
    EXPECT_EQ (e.getSyncLength(), 1000);
}

TEST (LoopEngineSync, SecondActionBeforeTheBoundaryOnlyCancels)
{
    struct Case
    {
        const char* what;
        bool subjectHasLoop;
        Action first, second;
        LaneOp armedAfterFirst;
        Lane expected;
    };
    // The third row shows that the second action doesn't have to be the same as the first. Play on
    // a lane with an armed overdub takes the overdub back and does not mute the lane as well.
    const Case cases[] {
        { "Record then Record on an empty lane", false, Action::record, Action::record, LaneOp::startRecord, Lane::empty },
        { "Play then Play on a playing lane", true, Action::play, Action::play, LaneOp::playMute, Lane::playing },
        { "Record then Play on a playing lane", true, Action::record, Action::play, LaneOp::toggleOverdub, Lane::playing },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto engine = preparedEngine (tableRate);
        auto& e = *engine;
        recordLoop (e, 0, 1000, Noise {});

        if (c.subjectHasLoop)
            recordLoop (e, 1, 1000, Noise {});

        // Off the boundary, so that the first action is armed instead of run.
        runSilence (e, 10);
        actOn (e, 1, c.first, true);
        EXPECT_EQ (e.viewLane (1).armed(), c.armedAfterFirst);
        actOn (e, 1, c.second, true);
        EXPECT_EQ (e.viewLane (1).armed(), LaneOp::none);
        EXPECT_EQ (e.getStatus (1).armed.load(), LaneOp::none);

        runToBoundary (e);
        runSilence (e, 5);
        EXPECT_EQ (laneState (e, 1), c.expected);
    }
}

TEST (LoopEngineSync, PlayOnAnEmptyArmedLaneKeepsTheArmedRecording)
{
    auto engine = preparedEngine (tableRate);
    auto& e = *engine;
    recordLoop (e, 0, 1000, Noise {});
    runSilence (e, 10);
    actOn (e, 1, Action::record, true);

    // Play finds no loop in this lane, so it is answered with the notice and doesn't count as the
    // second action that would cancel. The recording armed before it still starts on the boundary.
    actOn (e, 1, Action::play, true);

    EXPECT_EQ (noticeOf (e), (int) Notice::empty);
    EXPECT_EQ (e.viewLane (1).armed(), LaneOp::startRecord);

    runToBoundary (e);
    runSilence (e, 1);
    EXPECT_EQ (laneState (e, 1), Lane::recording);
}

TEST (LoopEngineSync, ArmedOperationsRunInLaneOrderAtTheBoundary)
{
    // A phrase started unquantised just before the boundary is too short when its armed
    // close fires (notice 4); an armed start stores notice 0. The notice left after the
    // boundary tells which of the two lanes went last.
    struct Case
    {
        int shortCloseLane;
        int startLane;
        int expectedNotice;
    };
    const Case cases[] { { 1, 4, (int) Notice::ready }, { 4, 1, (int) Notice::tooShort } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "short close on " << c.shortCloseLane << ", start on " << c.startLane);
        auto engine = preparedEngine (tableRate);
        auto& e = *engine;
        recordLoop (e, 0, 1000, Noise {});
        // The unquantised phrase starts at 950 and has 40 samples when its close is armed at 990.
        // The boundary at 1000 closes it with 50, well under the minimum of 200.
        runSilence (e, 950);

        actOn (e, c.shortCloseLane, Action::record, false);
        runSamples (e, 40, Noise {});
        actOn (e, c.shortCloseLane, Action::record, true);
        actOn (e, c.startLane, Action::record, true);
        ASSERT_EQ (e.viewLane (c.shortCloseLane).armed(), LaneOp::closePhrase);
        ASSERT_EQ (e.viewLane (c.startLane).armed(), LaneOp::startRecord);

        runToBoundary (e);
        runSilence (e, 1);

        EXPECT_EQ (laneState (e, c.shortCloseLane), Lane::empty);
        EXPECT_EQ (laneState (e, c.startLane), Lane::recording);
        EXPECT_EQ (noticeOf (e), c.expectedNotice);
    }
}

TEST (LoopEngineSync, ClearingTheLastLoopResetsThePeriodAndArmedLanesWaitUntilCancelled)
{
    auto engine = preparedEngine (tableRate);
    auto& e = *engine;
    recordLoop (e, 0, 1000, Noise {});
    runSilence (e, 10);
    actOn (e, 1, Action::record, true);

    // Lane 0 held the only loop, so clearing it takes the period and the clock with it, while the
    // operation armed on lane 1 stays.
    e.clear (0);

    EXPECT_EQ (e.getSyncLength(), 0);
    EXPECT_EQ (e.getClock(), 0u);
    EXPECT_EQ (e.getPublishedSyncLength(), 0);
    EXPECT_EQ (noticeOf (e), (int) Notice::cleared);

    // Without a period no boundary comes, so even several former periods of running don't start
    // the armed lane.
    runSilence (e, 5000);
    EXPECT_EQ (e.viewLane (1).armed(), LaneOp::startRecord);
    EXPECT_FALSE (e.viewLane (1).isRecording());

    // Record on the armed lane first cancels, as it would with a period running. The next Record
    // finds nothing armed and no period, and so starts at once.
    actOn (e, 1, Action::record, true);
    EXPECT_EQ (e.viewLane (1).armed(), LaneOp::none);
    EXPECT_FALSE (e.viewLane (1).isRecording());

    actOn (e, 1, Action::record, true);
    EXPECT_TRUE (e.viewLane (1).isRecording());
}

//==============================================================================
TEST (LoopEngineClose, KeepsPhraseOfMinimumLengthAndRejectsOneSampleLess)
{
    struct Case
    {
        double rate;
        int recorded;
        int expectedLength;
        int expectedNotice;
    };
    // The limit is 0.025 seconds cut to whole samples: 1200 at 48000 Hz and 1102 at 44100 Hz. A
    // phrase of exactly that length is kept.
    const Case cases[] { { 48000.0, 1200, 1200, 0 }, { 48000.0, 1199, 0, 4 }, { 44100.0, 1102, 1102, 0 }, { 44100.0, 1101, 0, 4 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, " << c.recorded << " samples");
        auto engine = preparedEngine (c.rate);
        recordLoop (*engine, 0, c.recorded);

        EXPECT_EQ (engine->viewLane (0).length(), c.expectedLength);
        EXPECT_EQ (noticeOf (*engine), c.expectedNotice);
        EXPECT_FALSE (engine->viewLane (0).isRecording());
        // The kept phrase is the first loop and so sets the period; a rejected one must leave the
        // period at 0.
        EXPECT_EQ (engine->getSyncLength(), c.expectedLength);
    }
}

TEST (LoopEngineClose, RejectedPhraseLeavesTheLaneForAFreshRecordingFromTheStart)
{
    auto engine = preparedEngine (48000.0);
    // Half the minimum of 1200 samples. Its level differs from the ramp's, so leftovers or a
    // record head that didn't return to 0 would show in the first sample of the next take.
    recordLoop (*engine, 0, 600, Constant { 0.9f, 0.9f });
    ASSERT_EQ (noticeOf (*engine), (int) Notice::tooShort);

    recordLoop (*engine, 0, 1500, Ramp {});

    EXPECT_EQ (engine->viewLane (0).length(), 1500);
    EXPECT_EQ (engine->viewLane (0).left()[0], Ramp {}(0)[0]);
    EXPECT_EQ (engine->viewLane (0).left()[1499], Ramp {}(1499)[0]);
    EXPECT_EQ (engine->getSyncLength(), 1500);
}

TEST (LoopEngineClose, FullBufferClosesItselfPlaysAndDefinesThePeriod)
{
    auto engine = preparedEngine (48000.0);
    auto& e = *engine;
    const auto capacity = e.getCapacity();
    actOn (e, 2, Action::record);

    // One sample short of full, the lane must still be recording and no limit may be reported.
    runSamples (e, capacity - 1, Ramp { 1.0e-6f });
    EXPECT_TRUE (e.viewLane (2).isRecording());
    EXPECT_EQ (noticeOf (e), (int) Notice::ready);

    // The last sample has a value of its own in each channel, which shows that the final slot was
    // filled before the take closed.
    processOne (e, { 0.75f, -0.75f }, defaultKnobs());

    const auto t = e.viewLane (2);
    EXPECT_EQ (laneState (e, 2), Lane::playing);
    EXPECT_EQ (t.length(), capacity);
    EXPECT_EQ (t.left()[(size_t) capacity - 1], 0.75f);
    EXPECT_EQ (t.right()[(size_t) capacity - 1], -0.75f);
    EXPECT_EQ (noticeOf (e), (int) Notice::limit);
    EXPECT_EQ (e.getSyncLength(), capacity);
    EXPECT_EQ (e.getStatus (2).length.load(), capacity);
    EXPECT_EQ (e.getStatus (2).state.load(), LaneActivity::idle);
    EXPECT_TRUE (e.getStatus (2).playing.load());

    // Playing from here on, never recording past the buffer.
    runSamples (e, 1000, Noise {});
    // The lane now plays, so new input must move neither the length nor the record head.
    EXPECT_EQ (t.length(), capacity);
    EXPECT_EQ (t.recordPosition(), capacity);
}

TEST (LoopEngineClose, ArmedCloseOfAPhraseThatFilledItsLaneLeavesTheLoopRunning)
{
    // 1000 Hz and 2 seconds give a lane of 2000 samples, small enough to fill in a few periods of
    // 300.
    auto engine = preparedEngine (1000.0, 2.0);
    auto& e = *engine;
    const auto capacity = e.getCapacity();
    const auto period = 300;
    const auto beforeFull = 5;

    recordLoop (e, 0, period);
    runToBoundary (e);
    actOn (e, 1, Action::record);
    runSamples (e, capacity - beforeFull, Noise {});

    // Armed between boundaries, then overtaken by the limit.
    actOn (e, 1, Action::record, true);
    ASSERT_EQ (e.viewLane (1).armed(), LaneOp::closePhrase);
    // Recording began on a boundary, so after 1995 samples the clock is 195 into a period and 105
    // samples remain. The lane is full after 5 of them, well before the armed close can run.
    ASSERT_GT (samplesToBoundary (e), beforeFull);
    runSilence (e, beforeFull);
    ASSERT_EQ (e.viewLane (1).length(), capacity);
    ASSERT_EQ (noticeOf (e), (int) Notice::limit);

    // The sample that filled the lane already played its first loop sample.
    const auto played = 1 + runToBoundary (e) + 1;
    // The lane filled at 200 into the period, so 100 samples lead to the boundary and this one
    // crosses it. With the one played on filling, the head has moved 102 samples.
    runSilence (e, 1);

    const auto t = e.viewLane (1);
    EXPECT_EQ (t.armed(), LaneOp::none);
    EXPECT_TRUE (t.isPlaying());
    EXPECT_EQ (t.length(), capacity);
    EXPECT_DOUBLE_EQ (t.readPosition(), (double) played);
    // A close that really acted would have stored its own notice. Limit still stands, so the armed
    // close found the phrase already finished and left the loop running.
    EXPECT_EQ (noticeOf (e), (int) Notice::limit);
}

//==============================================================================
TEST (LoopEngineClone, PicksTheNextFreeLaneAfterTheSourceAndSelectsIt)
{
    struct Case
    {
        const char* what;
        int source;
        std::vector<int> loops;
        int recordingLane;
        int armedLane;
        int expectedTarget;
    };
    // In the first row lanes 5 and 0 are both free and 5 wins, being next after the source. In the
    // second the search wraps from 5 to 0. In the third lane 1 is recording, lane 2 is armed and
    // lane 3 holds a loop, which leaves lane 4.
    const Case cases[] {
        { "from 4 with 5 and 0 free", 4, { 1, 2, 3, 4 }, -1, -1, 5 },
        { "from 5 with only 0 free", 5, { 1, 2, 3, 4, 5 }, -1, -1, 0 },
        { "from 0 past an armed and a recording", 0, { 0, 3 }, 1, 2, 4 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto engine = preparedEngine (tableRate);
        auto& e = *engine;

        for (const auto lane : c.loops)
            recordLoop (e, lane, 1000, Noise {});

        if (c.armedLane >= 0)
        {
            // Moves the clock off the boundary; otherwise the quantised Record would start at once
            // and the lane would not be an armed one.
            runSilence (e, 10);
            actOn (e, c.armedLane, Action::record, true);
        }

        if (c.recordingLane >= 0)
            actOn (e, c.recordingLane, Action::record);

        actOn (e, c.source, Action::clone);

        EXPECT_EQ (e.getCloneSource(), c.source);
        EXPECT_EQ (e.getCloneTarget(), c.expectedTarget);
        EXPECT_EQ (e.getSelected(), c.expectedTarget);
        EXPECT_EQ (e.viewLane (c.expectedTarget).cloneOf(), c.source);
        EXPECT_EQ (noticeOf (e), (int) Notice::working);
    }
}

TEST (LoopEngineClone, RefusesWithNotice2WhenEveryOtherLaneHoldsAudioRecordsOrIsArmed)
{
    auto engine = preparedEngine (tableRate);
    auto& e = *engine;

    for (const auto lane : { 0, 1, 2, 5 })
        recordLoop (e, lane, 1000, Noise {});

    runSilence (e, 10);
    actOn (e, 4, Action::record, true);  // armed
    actOn (e, 3, Action::record);        // recording, unquantised

    // The five other lanes are ruled out for three different reasons: 1, 2 and 5 hold loops, 3 is
    // recording and 4 is armed. The refusal must leave the selection and those lanes as they were.
    actOn (e, 0, Action::clone);

    EXPECT_EQ (noticeOf (e), (int) Notice::full);
    EXPECT_EQ (e.getCloneTarget(), -1);
    EXPECT_EQ (e.getSelected(), 0);
    EXPECT_EQ (laneState (e, 3), Lane::recording);
    EXPECT_EQ (e.viewLane (4).armed(), LaneOp::startRecord);
    EXPECT_EQ (laneState (e, 4), Lane::empty);
}

TEST (LoopEngineClone, BothCloneLanesRefuseEveryChangeWithNotice3WhileTheCopyRuns)
{
    using Act = void (*) (LoopEngine&);
    // Play on the source is missing from the rows because it is allowed: the next test mutes the
    // source during the copy. The actions here either change audio, would need a second copy or
    // touch the unfinished target.
    struct Case
    {
        const char* what;
        bool armOverdubOnSource;
        Act act;
    };

    // Lane 0 (a 10000-sample ramp) is being cloned into lane 1; lane 2 holds a loop.
    const Case cases[] {
        { "clear the source", false, [] (LoopEngine& e)
          { e.clear (0); } },
        { "clear the target", false, [] (LoopEngine& e)
          { e.clear (1); } },
        { "Record on the target", false, [] (LoopEngine& e)
          { actOn (e, 1, Action::record); } },
        { "Play on the target", false, [] (LoopEngine& e)
          { actOn (e, 1, Action::play); } },
        { "Record on the source", false, [] (LoopEngine& e)
          { actOn (e, 0, Action::record); } },
        { "Record on the source, sync", false, [] (LoopEngine& e)
          { actOn (e, 0, Action::record, true); } },
        { "Clone the source again", false, [] (LoopEngine& e)
          { actOn (e, 0, Action::clone); } },
        { "Clone another lane", false, [] (LoopEngine& e)
          { actOn (e, 2, Action::clone); } },
        { "armed overdub fires on the source", true, [] (LoopEngine& e)
          { runToBoundary (e); runSamples (e, 1, Noise {}); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto engine = preparedEngine (48000.0);
        auto& e = *engine;
        recordLoop (e, 0, 10000, Ramp {});
        recordLoop (e, 2, 3000, Noise {});
        runSilence (e, 10);

        if (c.armOverdubOnSource)
            actOn (e, 0, Action::record, true);

        actOn (e, 0, Action::clone);
        ASSERT_EQ (e.getCloneTarget(), 1);
        // One step copies 4096 of the 10000 samples, so the action comes when the target holds
        // part of the loop.
        e.beginBlock (blockCopy);

        // The last row reaches its refusal differently: the overdub was armed before the clone
        // began and is turned down when the boundary tries to run it.
        c.act (e);

        EXPECT_EQ (noticeOf (e), (int) Notice::working);
        EXPECT_EQ (e.getCloneSource(), 0);
        EXPECT_EQ (e.getCloneTarget(), 1);
        EXPECT_EQ (laneState (e, 0), Lane::playing);
        EXPECT_EQ (laneState (e, 1), Lane::receiving);
        EXPECT_EQ (laneState (e, 2), Lane::playing);
        EXPECT_EQ (e.viewLane (0).length(), 10000);

        completeClone (e);
        EXPECT_EQ (laneState (e, 1), Lane::playing);

        // Both lanes must still hold the plain ramp. If an overdub had got into the source
        // mid-copy, the clone would mix samples from before and after it.
        for (const auto lane : { 0, 1 })
        {
            const auto audio = laneAudio (e, lane, 10000);

            for (int i = 0; i < 10000; ++i)
                ASSERT_EQ (audio[(size_t) i], Ramp {}(i)[0]) << "lane " << lane << " sample " << i;
        }
    }
}

TEST (LoopEngineClone, MutingTheSourceDuringTheCopyLeavesTheFinishedCloneMuted)
{
    auto engine = preparedEngine (48000.0);
    auto& e = *engine;
    recordLoop (e, 0, 10000, Noise {});
    actOn (e, 0, Action::clone);
    e.beginBlock (blockCopy);

    // Muting doesn't alter the audio being copied, so it goes through at once with notice 0.
    actOn (e, 0, Action::play);
    EXPECT_EQ (laneState (e, 0), Lane::muted);
    EXPECT_EQ (noticeOf (e), (int) Notice::ready);

    completeClone (e);
    // The finished clone follows the source's state at the end of the copy; when the clone was
    // asked for, the source was still playing.
    EXPECT_EQ (laneState (e, 1), Lane::muted);
    EXPECT_EQ (noticeOf (e), (int) Notice::cloneReady);
}

TEST (LoopEngineClone, TargetStaysSilentUntilTheCopyCompletesWhileTheSourceSounds)
{
    auto engine = preparedEngine (48000.0);
    auto& e = *engine;
    recordLoop (e, 0, 20000, Noise {});
    actOn (e, 0, Action::clone);

    float sourcePeak = 0.0f;
    int blocks = 0;

    while (e.getCloneTarget() >= 0)
    {
        e.beginBlock (blockCopy);
        ++blocks;

        // After the last copy step the target is a playing lane, so the checks for silence no
        // longer apply to it.
        if (e.getCloneTarget() < 0)
            break;

        runSamples (e, 512, Silence {}, defaultKnobs(), [&] (int, const LoopEngine::Frame& frame)
                    {
            EXPECT_EQ (frame.lanes[1][0], 0.0f);
            EXPECT_EQ (frame.lanes[1][1], 0.0f);
            sourcePeak = std::max (sourcePeak, std::abs (frame.lanes[0][0])); });
    }

    // 20000 samples at 4096 per step take four full steps and one of 3616.
    EXPECT_EQ (blocks, 5);
    EXPECT_GT (sourcePeak, 0.05f);

    float clonePeak = 0.0f;
    // 2000 samples are about five time constants of the fast smoothing, enough for the clone's
    // fade-in to become clearly audible.
    runSamples (e, 2000, Silence {}, defaultKnobs(), [&] (int, const LoopEngine::Frame& frame)
                { clonePeak = std::max (clonePeak, std::abs (frame.lanes[1][0])); });
    EXPECT_GT (clonePeak, 0.05f);
}

//==============================================================================
TEST (LoopEnginePlayback, MutedLaneKeepsItsPhaseAndResumesWhereItWouldHaveBeen)
{
    // An odd rate, mode 5 and echo give the lane plenty of running state. A muted lane that
    // skipped any of its processing would drift away from the steady one.
    auto knobs = defaultKnobs();
    knobs[0].rate = 0.83f;
    knobs[0].mode = toMorphMode (5);
    knobs[0].echo = 0.5f;

    auto steady = preparedEngine (48000.0);
    auto muted = preparedEngine (48000.0);

    for (auto* e : { steady.get(), muted.get() })
        recordLoop (*e, 0, 4800, Noise {});

    runSilence (*steady, 1000, knobs);
    runSilence (*muted, 1000, knobs);
    actOn (*muted, 0, Action::play);

    float mutedTail = 0.0f;

    runSilence (*steady, 6000, knobs);
    runSamples (*muted, 6000, Silence {}, knobs, [&] (int i, const LoopEngine::Frame& frame)
                {
        // By then the gain has decayed over 5000 samples, some 13 time constants of 384, to
        // roughly two millionths of its level.
        if (i >= 5000)
            mutedTail = std::max (mutedTail, std::abs (frame.lanes[0][0])); });

    EXPECT_LT (mutedTail, 1.0e-3f);
    // Exact equality is possible because muting works through the output gain; the read head, the
    // tone filter and the echo line run on as if the lane were heard.
    EXPECT_EQ (muted->viewLane (0).readPosition(), steady->viewLane (0).readPosition());
    EXPECT_EQ (muted->viewLane (0).toneMemory (0), steady->viewLane (0).toneMemory (0));
    EXPECT_EQ (muted->viewLane (0).echoLine (0), steady->viewLane (0).echoLine (0));

    actOn (*muted, 0, Action::play);

    // Once the fade-in has settled, the two lanes sound alike sample for sample.
    std::vector<float> expected;
    runSamples (*steady, 20000, Silence {}, knobs, [&] (int, const LoopEngine::Frame& f)
                { expected.push_back (f.lanes[0][0]); });
    runSamples (*muted, 20000, Silence {}, knobs, [&] (int i, const LoopEngine::Frame& f)
                {
        // The fade-in is given 10000 samples, about 26 time constants, before the two outputs are
        // compared.
        if (i >= 10000)
        {
            ASSERT_NEAR (f.lanes[0][0], expected[(size_t) i], 1.0e-5f) << "sample " << i;
        } });
}

TEST (LoopEnginePlayback, ReverseWrapsBelowZeroToJustUnderTheLength)
{
    constexpr int length = 4800;
    auto engine = preparedEngine (48000.0);
    recordLoop (*engine, 0, length, Noise {});

    auto knobs = defaultKnobs();
    knobs[0].mode = toMorphMode (1);
    const auto t = engine->viewLane (0);

    // The speed glides from 1 to -1, which costs the head about 2 × 384 = 768 samples of backward
    // travel. Over 14400 samples it therefore ends near -13632, having passed 0, -4800 and -9600:
    // three wraps for a loop of 4800.
    double previous = t.readPosition();
    int wraps = 0;

    // One sample per block, so that the head can be watched after every sample.
    for (int i = 0; i < 3 * length; ++i)
    {
        processOne (*engine, { 0.0f, 0.0f }, knobs);
        ASSERT_GE (t.readPosition(), 0.0);
        ASSERT_LT (t.readPosition(), (double) length);

        // In reverse the position falls, and early in the glide it rises by at most one sample, so
        // a larger rise can only be a wrap.
        if (t.readPosition() > previous + 1.0)
        {
            ++wraps;
            EXPECT_LT (previous, 1.0);
            EXPECT_GT (t.readPosition(), length - 1.0);
        }

        previous = t.readPosition();
    }

    EXPECT_EQ (wraps, 3);
    EXPECT_LT (t.speed(), -0.99f);
}

TEST (LoopEnginePlayback, SeamFadeAttenuatesBothEndsOfTheLoopInEitherDirection)
{
    // A loop of constant level read without dirt: the tone filter's input is
    // tanh (0.5 × fade), recovered from the filter state sample by sample.
    constexpr int length = 4800;
    // The fade is the smaller of 0.002 seconds and a tenth of the loop. Here that is 96 samples
    // against 480.
    constexpr double seam = 96.0;  // 0.002 s at 48 kHz

    for (const auto mode : { 0, 1 })
    {
        SCOPED_TRACE (mode == 0 ? "forward" : "reverse");
        auto engine = preparedEngine (48000.0);
        recordLoop (*engine, 0, length, Constant { 0.5f, 0.5f });

        auto knobs = defaultKnobs();
        knobs[0].mode = toMorphMode (mode);
        runSilence (*engine, 2 * length, knobs);  // the speed has settled

        const auto t = engine->viewLane (0);
        int checked = 0, attenuated = 0;

        for (int i = 0; i < 2 * length; ++i)
        {
            const auto position = t.readPosition();
            const auto before = t.toneMemory (0);
            processOne (*engine, { 0.0f, 0.0f }, knobs);
            // Undoes one step of the tone filter. The filter moves by coefficient × (input -
            // memory), so the change divided by the coefficient, added to the old memory, gives
            // back the input.
            const auto input = before + (t.toneMemory (0) - before) / t.toneCoeff();
            const auto fade = std::atanh ((double) input) / 0.5;
            // The distance to the nearer end of the loop, over the fade length: at position 48,
            // and again at 4752, the fade is 0.5. Using the nearer end makes the result the same
            // in both directions.
            const auto expected = std::clamp (std::min (position, length - position) / seam, 0.0, 1.0);

            ASSERT_NEAR (fade, expected, 2.0e-4) << "read position " << position;
            ++checked;

            if (expected < 1.0)
                ++attenuated;
        }

        EXPECT_EQ (checked, 2 * length);
        // Two ends of 96 samples, passed twice, make 384. The margin covers a head that stands
        // between whole samples.
        EXPECT_NEAR (attenuated, 2 * 2 * (int) seam, 4);  // both ends, twice round the loop
    }
}

TEST (LoopEnginePlayback, StutterCapturesAFreshSliceOnEntryAndAfterFourSlices)
{
    struct Case
    {
        float motion;
        double slice;
    };
    // The slice lasts 0.018 + 0.32 × (1 - motion) seconds. For 0.35 that is 0.226 seconds, or
    // 10848 samples; for 1 it is 0.018 seconds, or 864.
    const Case cases[] { { 0.35f, 10848.0 }, { 1.0f, 864.0 }, { 0.0f, 16224.0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.motion);
        auto engine = preparedEngine (48000.0);
        recordLoop (*engine, 0, 96000, Noise {});
        auto knobs = defaultKnobs();
        knobs[0].rate = 0.9f;
        knobs[0].motion = c.motion;
        runSilence (*engine, 1234, knobs);

        const auto t = engine->viewLane (0);
        knobs[0].mode = toMorphMode (4);
        std::vector<int> captures;

        // Nine slices hold captures at 0, 4 and 8 slices, and the next at 12 is out of reach.
        for (int i = 0; i < 9 * (int) c.slice; ++i)
        {
            const auto position = t.readPosition();
            processOne (*engine, { 0.0f, 0.0f }, knobs);

            // A capture sets the count to 0 and the same sample then adds 1, so a count of 1 marks
            // the sample that captured. The slice has to begin where the read head stood before
            // that sample.
            if (t.stutterCount() == 1.0)
            {
                EXPECT_EQ (t.stutterStart(), position);
                captures.push_back (i);
            }
        }

        ASSERT_EQ (captures.size(), 3u);
        EXPECT_EQ (captures[0], 0);
        // One sample of slack, as four slices needn't come out as a whole number once motion has
        // been rounded to a float.
        EXPECT_NEAR (captures[1] - captures[0], 4.0 * c.slice, 1.0);
        EXPECT_NEAR (captures[2] - captures[1], 4.0 * c.slice, 1.0);

        // Leaving stutter for a moment and coming back captures again at once.
        runSilence (*engine, 100, knobs);
        knobs[0].mode = toMorphMode (0);
        // Ten samples in another mode are enough: entry is recognised by the mode of the sample
        // before, not by how long stutter was off.
        runSilence (*engine, 10, knobs);
        knobs[0].mode = toMorphMode (4);
        const auto position = t.readPosition();
        processOne (*engine, { 0.0f, 0.0f }, knobs);
        EXPECT_EQ (t.stutterCount(), 1.0);
        EXPECT_EQ (t.stutterStart(), position);
    }
}

TEST (LoopEngineEffects, EchoTapArrivesExactlyTheDelayLater)
{
    struct Case
    {
        double rate;
        float motion;
        int delay;
    };
    // The delay is 0.08 + 0.54 × motion seconds, cut to whole samples. For 0.35 that would be
    // 12912, but 0.35 as a float lies slightly below 0.35, so the product falls just short and is
    // cut to 12911.
    const Case cases[] { { 48000.0, 0.35f, 12911 }, { 48000.0, 0.0f, 3840 }, { 44100.0, 1.0f, 27342 } };
    constexpr int impulseAt = 200;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, motion " << c.motion);
        auto dry = preparedEngine (c.rate);
        auto wet = preparedEngine (c.rate);
        const auto impulse = [] (int i)
        { return i == impulseAt ? StereoSample { 0.5f, 0.5f } : StereoSample { 0.0f, 0.0f }; };

        // The loop is longer than the impulse position plus the longest delay, 27542 samples, so
        // the impulse doesn't come round again before its first echo.
        for (auto* e : { dry.get(), wet.get() })
            recordLoop (*e, 0, 40000, impulse);

        auto dryKnobs = defaultKnobs();
        dryKnobs[0].motion = c.motion;
        auto wetKnobs = dryKnobs;
        wetKnobs[0].echo = 0.5f;

        int firstDifference = -1;

        for (int i = 0; i < 35000 && firstDifference < 0; ++i)
            if (processOne (*dry, { 0.0f, 0.0f }, dryKnobs).lanes[0] != processOne (*wet, { 0.0f, 0.0f }, wetKnobs).lanes[0])
                firstDifference = i;

        // The two engines differ in the echo knob alone, so the first sample where they part is
        // the first tap of the impulse.
        EXPECT_EQ (firstDifference, impulseAt + c.delay);
    }
}

TEST (LoopEngineEffects, EchoLeftInALaneByAnEarlierLoopIsNeverHeard)
{
    auto knobs = defaultKnobs();
    knobs[0].echo = 0.85f;
    knobs[0].motion = 0.0f;

    auto reused = preparedEngine (48000.0);
    recordLoop (*reused, 0, 9000, Constant { 0.9f, -0.9f });
    runSilence (*reused, 45000, knobs);  // longer than the echo line
    // The old echo must really be in the line when the lane is cleared, otherwise the comparison
    // below would prove nothing.
    ASSERT_NE (reused->viewLane (0).echoLine (0).back(), 0.0f);
    reused->clear (0);

    auto fresh = preparedEngine (48000.0);

    for (auto* e : { reused.get(), fresh.get() })
        recordLoop (*e, 0, 5000, Noise {});

    // 12000 samples span more than three echo delays of 3840. The reused lane must match the fresh
    // one exactly, so a tap may not sound before the current loop has written that far into the
    // line.
    for (int i = 0; i < 12000; ++i)
        ASSERT_EQ (processOne (*reused, { 0.0f, 0.0f }, knobs).lanes[0], processOne (*fresh, { 0.0f, 0.0f }, knobs).lanes[0])
            << "sample " << i;
}

TEST (LoopEngineEffects, ToneCoefficientFollowsTheCappedCutoff)
{
    struct Case
    {
        double rate;
        float tone;
        double cutoff;
    };
    // The cutoff is 180 × 85^tone, from 180 Hz to 15300 Hz, capped at 0.43 of the rate. At 44100
    // Hz the cap of 18963 doesn't matter; at 22050 Hz it is 9481.5 and takes over.
    const Case cases[] { { 44100.0, 1.0f, 15300.0 }, { 22050.0, 1.0f, 9481.5 }, { 48000.0, 0.0f, 180.0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, tone " << c.tone);
        auto engine = preparedEngine (c.rate);
        recordLoop (*engine, 0, 2000, Noise {});
        auto knobs = defaultKnobs();
        knobs[0].tone = c.tone;

        runSilence (*engine, 1, knobs);

        EXPECT_EQ (engine->viewLane (0).toneKnob(), c.tone);
        EXPECT_FLOAT_EQ (engine->viewLane (0).toneCoeff(), (float) (1.0 - std::exp (-twoPi * c.cutoff / c.rate)));
    }
}

//==============================================================================
TEST (LoopEngineInput, NonFiniteInputCountsAsSilenceAndStoredAudioStaysWithinFour)
{
    const float recorded[] { quietNaN, infinity, -infinity, 10.0f, -10.0f, 0.25f };
    const float recordedAs[] { 0.0f, 0.0f, 0.0f, 4.0f, -4.0f, 0.25f };
    // Added to a loop at 3: 3 + 3 = 6 is held to 4, a non-finite value adds nothing and leaves 3,
    // and 3 - 10 = -7 is held to -4. The last shows that the sum is limited and not the input
    // beforehand, which would have given 3 - 4 = -1.
    const float overdubbed[] { 3.0f, quietNaN, infinity, -10.0f, -infinity, 0.5f };
    const float overdubbedAs[] { 4.0f, 3.0f, 3.0f, -4.0f, 3.0f, 3.5f };
    constexpr int count = 6;

    auto engine = preparedEngine (48000.0);
    const auto stereo = [] (const float* values, float rest)
    {
        // The arrays are captured by pointer, which is fine here because they outlive the lambdas
        // made from them.
        return [values, rest] (int i)
        { return i < count ? StereoSample { values[i], values[i] } : StereoSample { rest, rest }; };
    };

    recordLoop (*engine, 0, 1200, stereo (recorded, 0.25f));
    recordLoop (*engine, 1, 1200, Constant { 3.0f, 3.0f });

    // The overdub's values come after its punch-in ramp, where the input lands whole.
    const auto punch = LaneDsp::punchLength (48000.0);
    actOn (*engine, 1, Action::record);
    // The overdub begins at the start of the loop, so after this run the write head stands at
    // punch, the offset used in the checks below.
    runSilence (*engine, punch);
    runSamples (*engine, count, stereo (overdubbed, 0.0f));

    for (int i = 0; i < count; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (engine->viewLane (0).left()[(size_t) i], recordedAs[i]);
        EXPECT_EQ (engine->viewLane (0).right()[(size_t) i], recordedAs[i]);
        EXPECT_EQ (engine->viewLane (1).left()[(size_t) (punch + i)], overdubbedAs[i]);
        EXPECT_EQ (engine->viewLane (1).right()[(size_t) (punch + i)], overdubbedAs[i]);
    }

    // The lanes keep sounding finite after all that.
    runSamples (*engine, 2000, stereo (recorded, quietNaN), busyKnobs(), [] (int, const LoopEngine::Frame& f)
                { ASSERT_TRUE (std::isfinite (f.mix[0]) && std::isfinite (f.mix[1])); });
}

TEST (LoopEngineOverdub, LandsOneSamplePerSampleWhateverTheSpeed)
{
    struct Case
    {
        float rate;
        int mode;
    };
    // Slow, fast and reversed, stuttering and double-speed reading: none of them may change how
    // input is written.
    const Case cases[] { { 0.5f, 0 }, { 2.0f, 1 }, { 1.3f, 4 }, { 0.25f, 3 } };
    constexpr int length = 4800;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "rate " << c.rate << ", mode " << c.mode);
        auto engine = preparedEngine (48000.0);
        auto knobs = defaultKnobs();
        knobs[0].rate = c.rate;
        knobs[0].mode = toMorphMode (c.mode);
        // A silent loop makes the stored result equal to the overdubbed input, so gaps and doubled
        // samples can be seen directly.
        recordLoop (*engine, 0, length, Silence {});
        runSilence (*engine, 1000, knobs);

        const auto start = engine->viewLane (0).writePosition();
        actOn (*engine, 0, Action::record);
        runSamples (*engine, length, Ramp {}, knobs);
        actOn (*engine, 0, Action::record);

        // One loop length of input brings the write head exactly once round, however far the read
        // head went meanwhile.
        EXPECT_EQ (engine->viewLane (0).writePosition(), start);

        // Past the punch-in ramp the input lands as it came (the punch-out ramp is still to come).
        for (int j = LaneDsp::punchLength (48000.0); j < length; ++j)
            ASSERT_EQ (engine->viewLane (0).left()[(size_t) ((start + j) % length)], Ramp {}(j)[0]) << "sample " << j;
    }
}

//==============================================================================
TEST (LoopEnginePublish, OverviewOfATenSampleLoopNeverProbesPastItsEnd)
{
    // At 400 Hz the minimum phrase is 10 samples; the buffer beyond holds an older,
    // louder recording that a probe past the end would show.
    auto engine = preparedEngine (400.0);
    // 400 Hz × 0.025 seconds.
    ASSERT_EQ (engine->minimumPhrase(), 10);
    recordLoop (*engine, 0, 500, Constant { 4.0f, 4.0f });
    engine->clear (0);

    const auto tenth = [] (int i)
    { return StereoSample { 0.1f * (float) (i + 1), 0.0f }; };
    recordLoop (*engine, 0, 10, tenth);
    ASSERT_EQ (engine->viewLane (0).length(), 10);
    refreshOverview (*engine);

    const auto& overview = engine->getStatus (0).overview;

    // The loop climbs from 0.1 to 1.0, so points must lie in that range and may not fall from one
    // to the next. A value of 4 would come from the older recording.
    for (int j = 0; j < LaneStatus::overviewPoints; ++j)
    {
        SCOPED_TRACE (j);
        const auto point = overview[(size_t) j].load();
        EXPECT_LE (point, tenth (9)[0]);
        EXPECT_GE (point, tenth (0)[0]);

        if (j > 0)
        {
            EXPECT_GE (point, overview[(size_t) j - 1].load());
        }
    }

    EXPECT_EQ (overview[0].load(), tenth (0)[0]);
    // With more points than samples, several points share one: 95 × 10 / 96 is 9.9, which lies in
    // sample 9, the last.
    EXPECT_EQ (overview[95].load(), tenth (9)[0]);
}

TEST (LoopEnginePublish, RecordingLaneShowsSamplesSoFarAndAnOverviewThatRescales)
{
    auto engine = preparedEngine (48000.0);
    actOn (*engine, 0, Action::record);
    runSamples (*engine, 1200, Constant { 1.0f, 1.0f });
    refreshOverview (*engine);

    const auto& s = engine->getStatus (0);
    EXPECT_EQ (s.length.load(), 1200);
    EXPECT_EQ (s.state.load(), LaneActivity::recording);
    // A recording lane has no loop to be somewhere in, so its position stays at 0 while its length
    // grows.
    EXPECT_EQ (s.position.load(), 0.0f);
    EXPECT_EQ (s.overview[95].load(), 1.0f);

    runSamples (*engine, 1200, Silence {});
    refreshOverview (*engine);

    EXPECT_EQ (s.length.load(), 2400);
    EXPECT_EQ (s.overview[0].load(), 1.0f);
    // 2400 samples over 96 points are 25 per point. Point 47 covers samples 1175 to 1199, the last
    // loud ones, and point 48 begins at 1200 with the silence.
    EXPECT_EQ (s.overview[47].load(), 1.0f);
    EXPECT_EQ (s.overview[48].load(), 0.0f);
    EXPECT_EQ (s.overview[95].load(), 0.0f);
}

TEST (LoopEnginePublish, ArmedMutedLaneAndClearedLaneShowWhatTheyAre)
{
    auto engine = preparedEngine (tableRate);
    auto& e = *engine;
    recordLoop (e, 0, 1000, Constant { 0.5f, 0.5f });
    recordLoop (e, 1, 1000, Noise {});
    actOn (e, 1, Action::play);
    runSilence (e, 250);
    // The armed overdub is on a muted lane, so the status must show three things at once: idle,
    // not playing, and an operation waiting.
    actOn (e, 1, Action::record, true);
    e.publish();

    EXPECT_EQ (e.getStatus (1).state.load(), LaneActivity::idle);
    EXPECT_FALSE (e.getStatus (1).playing.load());
    EXPECT_EQ (e.getStatus (1).armed.load(), LaneOp::toggleOverdub);
    // The position is published as a fraction of the loop, here 250 / 1000 = 0.25.
    EXPECT_FLOAT_EQ (e.getStatus (0).position.load(), (float) (e.viewLane (0).readPosition() / 1000.0));
    EXPECT_GT (e.getStatus (0).position.load(), 0.2f);

    refreshOverview (e);
    ASSERT_EQ (e.getStatus (0).overview[50].load(), 0.5f);

    // clear publishes by itself: the status is checked without a publish or a block in between,
    // and the overview must be gone too.
    e.clear (0);

    EXPECT_EQ (e.getStatus (0).length.load(), 0);
    EXPECT_EQ (e.getStatus (0).state.load(), LaneActivity::idle);
    EXPECT_EQ (e.getStatus (0).position.load(), 0.0f);

    for (const auto& point : e.getStatus (0).overview)
        EXPECT_EQ (point.load(), 0.0f);
}

TEST (LoopEnginePublish, SyncPeriodAndTheWaitToTheNextBoundaryFollowTheClock)
{
    auto engine = preparedEngine (tableRate);
    auto& e = *engine;
    e.publish();
    EXPECT_EQ (e.getPublishedSyncLength(), 0);
    EXPECT_EQ (e.getPublishedSamplesToBoundary(), 0);

    // A phrase still being recorded sets no period yet.
    actOn (e, 0, Action::record, true);
    runSamples (e, 600, Noise {});
    e.publish();
    EXPECT_EQ (e.getPublishedSyncLength(), 0);
    EXPECT_EQ (e.getPublishedSamplesToBoundary(), 0);

    runSamples (e, 400, Noise {});
    actOn (e, 0, Action::record, true);
    e.publish();
    EXPECT_EQ (e.getPublishedSyncLength(), 1000);
    // Right after the close the clock is on a boundary, which counts as 0 samples away, not as a
    // full period.
    EXPECT_EQ (e.getPublishedSamplesToBoundary(), 0);

    // Samples run since the close, cumulated, and what is left to the next boundary.
    struct Step
    {
        int run;
        int left;
    };
    // The clock after each step is 1, 250, 999, 1000, 1001 and 2500. At 1000 nothing is left to
    // wait, at 1001 the count is back to 999, and 2500 is halfway through the third period.
    const Step steps[] { { 1, 999 }, { 249, 750 }, { 749, 1 }, { 1, 0 }, { 1, 999 }, { 1499, 500 } };

    for (const auto& s : steps)
    {
        runSilence (e, s.run);
        e.publish();
        EXPECT_EQ (e.getPublishedSamplesToBoundary(), s.left) << "after " << e.getClock();
        EXPECT_EQ (e.getPublishedSyncLength(), 1000);
    }

    // A longer second loop keeps the first loop's period.
    actOn (e, 1, Action::record, true);
    // The clock goes from 2500 to 3000, where recording starts. After 2000 samples it stands at
    // 5000, again on a boundary, so the close needs no wait; one more sample leaves 999.
    runToBoundary (e);
    runSamples (e, 2000, Noise {});
    actOn (e, 1, Action::record, true);
    runToBoundary (e);
    runSilence (e, 1);
    e.publish();
    ASSERT_EQ (e.viewLane (1).length(), 2000);
    EXPECT_EQ (e.getPublishedSyncLength(), 1000);
    EXPECT_EQ (e.getPublishedSamplesToBoundary(), 999);

    // An armed lane waits exactly the published samples: its operation runs on the next one.
    runSilence (e, 300);
    actOn (e, 1, Action::play, true);
    e.publish();
    const auto wait = e.getPublishedSamplesToBoundary();
    // 301 samples past the boundary leave 1000 - 301 = 699.
    ASSERT_EQ (wait, 699);
    runSilence (e, wait);
    EXPECT_EQ (e.viewLane (1).armed(), LaneOp::playMute);
    runSilence (e, 1);
    EXPECT_EQ (e.viewLane (1).armed(), LaneOp::none);
    EXPECT_FALSE (e.viewLane (1).isPlaying());

    // Clearing every loop forgets the period.
    e.clear (0);
    // After the first clear lane 1 still holds a loop; it takes this second one to empty the
    // engine and drop the period.
    e.clear (1);
    EXPECT_EQ (e.getPublishedSyncLength(), 0);
    EXPECT_EQ (e.getPublishedSamplesToBoundary(), 0);
}

TEST (LoopEnginePublish, OverviewIsRedrawnOnlyAfterTheLanesAudioChanged)
{
    auto engine = preparedEngine (48000.0);
    auto& e = *engine;
    recordLoop (e, 0, 4800, Constant { 0.5f, 0.5f });
    refreshOverview (e);

    // The version counts redraws, so comparing it before and after tells whether the overview was
    // drawn again, even if it came out the same.
    const auto& version = e.getStatus (0).overviewVersion;
    const auto settled = version.load();
    runSilence (e, 2000);
    refreshOverview (e);
    EXPECT_EQ (version.load(), settled) << "a playing lane whose audio is unchanged keeps its overview";

    actOn (e, 0, Action::record);  // overdub on
    runSamples (e, 4800, Constant { 0.5f, 0.5f });
    refreshOverview (e);
    EXPECT_GT (version.load(), settled);
    // 0.5 laid over 0.5. The overdub starts about 2000 samples into the loop, so its punch-in ramp
    // falls near point 40, and point 10, from sample 500 on, gets the input whole.
    EXPECT_EQ (e.getStatus (0).overview[10].load(), 1.0f);

    runSamples (e, 100, Constant { 0.1f, 0.1f });
    const auto duringOverdub = version.load();
    actOn (e, 0, Action::record);  // overdub off: drawn once more, at the publish that says so
    EXPECT_EQ (version.load(), duringOverdub + 1);

    // Then once more after the punch-out ramp the head writes on for, and no more.
    runSilence (e, LaneDsp::punchLength (48000.0));
    refreshOverview (e);
    const auto afterRamp = version.load();
    // The ramp's tail changes audio after the overdub has been switched off, so one more redraw is
    // allowed for it. After that the version must stand still.
    EXPECT_LE (afterRamp, duringOverdub + 2);
    runSilence (e, 10);
    refreshOverview (e);
    EXPECT_EQ (version.load(), afterRamp);
}

TEST (LoopEnginePublish, OverviewFollowsTheLeftChannelOnly)
{
    auto engine = preparedEngine (48000.0);
    // Left is silent and right is loud, so any trace of the right channel would lift the points
    // above 0.
    recordLoop (*engine, 0, 4800, Constant { 0.0f, 1.0f });
    refreshOverview (*engine);

    for (const auto& point : engine->getStatus (0).overview)
        EXPECT_EQ (point.load(), 0.0f);
}

//==============================================================================
TEST (LoopEngineMaths, FastTanhStaysWithinTwoUlpOfStdTanh)
{
    // Every 127th float up to 12 in magnitude (tanh is exactly ±1 beyond 9.011); the
    // full set of finite floats was checked once the same way, also 2 ulp at most.
    constexpr std::uint32_t stride = 127;
    const auto top = []
    { const float limit = 12.0f; std::uint32_t bits; std::memcpy (&bits, &limit, 4); return bits; }();

    std::int64_t worst = 0;
    float worstInput = 0.0f;

    // Positive floats are ordered like their bit patterns, so stepping through the patterns visits
    // every exponent up to 12, some 8.6 million values, and not just evenly spaced numbers.
    for (std::uint32_t bits = 0; bits <= top; bits += stride)
    {
        for (const auto sign : { 0u, 0x80000000u })
        {
            // Setting the top bit gives the same magnitude with a minus sign.
            const auto pattern = bits | sign;
            float x;
            std::memcpy (&x, &pattern, 4);
            const auto distance = ulpDistance (LoopEngine::fastTanh (x), std::tanh (x));

            if (distance > worst)
            {
                worst = distance;
                worstInput = x;
            }
        }
    }

    EXPECT_LE (worst, 2) << "at " << worstInput;

    for (const auto x : { 0.0f, -0.0f, 1.0e-30f, 0.5f, 9.03f, 20.0f, -1.0e30f, infinity, -infinity })
    {
        SCOPED_TRACE (x);
        EXPECT_LE (ulpDistance (LoopEngine::fastTanh (x), std::tanh (x)), 2);
        // ulpDistance treats 0.0 and -0.0 as equal, so the sign is checked separately.
        EXPECT_EQ (std::signbit (LoopEngine::fastTanh (x)), std::signbit (x));
    }
}

TEST (LoopEngineMaths, EveryTanhKernelGivesTheScalarBits)
{
    // Every 251st bit pattern of all floats, NaNs and infinities included, through the pair,
    // the SSE2 run and (where this processor has them) the AVX2 and AVX-512 runs.
    constexpr std::uint64_t stride = 251;
    constexpr size_t chunk = 4099;  // not a multiple of any vector width: the tails run too
    // The outputs have room for one batch. inputs is checked and emptied as soon as it reaches
    // that size, so the kernels don't write past them.
    std::vector<float> inputs, viaSse2 (chunk), viaAvx2 (chunk), viaAvx512 (chunk);
    std::int64_t compared = 0;

    // Compared as bits, a NaN can equal a NaN and -0.0 differs from 0.0; with floats both would
    // come out the other way round.
    const auto bitsOf = [] (float x)
    { std::uint32_t b; std::memcpy (&b, &x, 4); return b; };

    const auto check = [&]
    {
        // Runs the gathered inputs through the kernels as whole arrays, compares them with the
        // scalar version one by one, and empties the batch. The wider kernels are called, and
        // their results looked at, just where the processor supports them.
        LaneDsp::fastTanhSse2 (inputs.data(), viaSse2.data(), (int) inputs.size());

        if (LaneDsp::hasAvx2())
            LaneDsp::fastTanhAvx2 (inputs.data(), viaAvx2.data(), (int) inputs.size());

        if (LaneDsp::hasAvx512())
            LaneDsp::fastTanhAvx512 (inputs.data(), viaAvx512.data(), (int) inputs.size());

        for (size_t i = 0; i < inputs.size(); ++i)
        {
            const auto expected = bitsOf (LaneDsp::fastTanh (inputs[i]));
            const auto pair = LaneDsp::fastTanh (LaneDsp::Pair::of (inputs[i], 0.0f)).first();
            ASSERT_EQ (bitsOf (pair), expected) << "pair, at bits " << bitsOf (inputs[i]);
            ASSERT_EQ (bitsOf (viaSse2[i]), expected) << "SSE2, at bits " << bitsOf (inputs[i]);

            if (LaneDsp::hasAvx2())
            {
                ASSERT_EQ (bitsOf (viaAvx2[i]), expected) << "AVX2, at bits " << bitsOf (inputs[i]);
            }

            if (LaneDsp::hasAvx512())
            {
                ASSERT_EQ (bitsOf (viaAvx512[i]), expected) << "AVX-512, at bits " << bitsOf (inputs[i]);
            }

            ++compared;
        }

        inputs.clear();
    };

    // The counter has 64 bits because a 32-bit one would wrap before it could exceed 0xffffffff,
    // and the loop would not end.
    for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += stride)
    {
        const auto pattern = (std::uint32_t) bits;
        float x;
        std::memcpy (&x, &pattern, 4);
        inputs.push_back (x);

        if (inputs.size() == chunk)
        {
            check();

            // A failed ASSERT inside the lambda leaves the lambda and not the test, so the test
            // has to ask and stop here itself.
            if (HasFatalFailure())
                return;
        }
    }

    // About 17.1 million patterns don't divide evenly by 4099; this checks the 2198 left over at
    // the end.
    check();
    EXPECT_GT (compared, 17000000);
}

namespace
{
    /** One lane's per-sample path written out plainly, with the standard library's tanh,
        fmod and floor: overdub, smoothing, morph, read, gate, dirt, tone, echo, output.
    */
    struct ReferenceLane
    {
        std::vector<float> left, right, echoLeft, echoRight;
        int length = 0, writePos = 0, echoWrite = 0, echoFill = 0, lastMode = 0;
        double readPos = 0, driftPhase = 0, stutterStart = 0, stutterCount = 0;
        float gain = 0, speed = 1, toneKnob = -1, toneCoeff = 0, lowLeft = 0, lowRight = 0;

        // Copies the lane's state at one moment, so that both continue from the same sample.
        // Afterwards render changes these copies alone. The punch ramp isn't part of the view and
        // starts at 0 here, so the copy has to be made before an overdub has run any samples.
        explicit ReferenceLane (LoopEngine::LaneView t)
            : left (t.left().copy (t.length())),
              right (t.right().copy (t.length())),
              echoLeft (t.echoLine (0)),
              echoRight (t.echoLine (1)),
              length (t.length()),
              writePos (t.writePosition()),
              echoWrite (t.echoWrite()),
              echoFill (t.echoFill()),
              lastMode ((int) t.lastMode()),
              readPos (t.readPosition()),
              driftPhase (t.driftPhase()),
              stutterStart (t.stutterStart()),
              stutterCount (t.stutterCount()),
              gain (t.gain()),
              speed (t.speed()),
              toneKnob (t.toneKnob()),
              toneCoeff (t.toneCoeff()),
              lowLeft (t.toneMemory (0)),
              lowRight (t.toneMemory (1))
        {
        }

        static double wrap (double t, int L)
        {
            // fmod keeps the sign, so a negative remainder is lifted by one length: -1 in a loop
            // of 4800 becomes 4799. A tiny negative one can round to exactly 4800 when lifted, and
            // the last line turns that into 0, so the result stays below the length.
            auto p = std::fmod (t, (double) L);
            p += p < 0.0 ? L : 0.0;
            return p >= L ? 0.0 : p;
        }

        // The overdub's punch ramps: up over its first samples, down over as many after its end.
        int rampStep = 0, rampTail = 0;
        bool wasOverdubbing = false;

        // Advances the lane by one sample and returns its output. The overdub is written before
        // the loop is read, and the heads move at the end, so all reads use the positions from
        // before this sample. The playing and overdubbing flags are those in force for this
        // sample; c is the smoothing coefficient.
        StereoSample render (const LoopEngine::Knobs& k, float inL, float inR, bool playing, bool overdubbing,
                             float c, double sr)
        {
            const auto L = length;
            const auto F = (int) std::lround (0.005 * sr);

            // The tail begins on the first sample after the overdub ends, and a new overdub drops
            // what is left of an old tail.
            if (wasOverdubbing && ! overdubbing)
                rampTail = F;
            else if (overdubbing)
                rampTail = 0;

            wasOverdubbing = overdubbing;

            if (overdubbing || rampTail > 0)
            {
                // While overdubbing the step climbs to F + 1, at 48 kHz 241, where the gain is 1.
                // In the tail it is also held under a countdown from 240 to 1. An overdub of just
                // 50 samples therefore goes on rising until it meets the countdown, so the gain
                // doesn't jump.
                rampStep = std::min ({ rampStep + 1, F + 1, overdubbing ? F + 1 : rampTail-- });
                const auto x = (float) rampStep / (float) (F + 1);
                // A smooth S-curve with flat ends: x = 0.25 gives 0.15625, x = 0.5 gives 0.5, and
                // the full step is set to exactly 1 so that input then lands unchanged.
                const auto g = rampStep > F ? 1.0f : x * x * (3.0f - 2.0f * x);
                left[(size_t) writePos] = std::clamp (left[(size_t) writePos] + g * inL, -4.0f, 4.0f);
                right[(size_t) writePos] = std::clamp (right[(size_t) writePos] + g * inR, -4.0f, 4.0f);
            }

            const double modeFactor = (int) k.mode == 1 ? -1.0 : (int) k.mode == 2 ? 0.5
                                                             : (int) k.mode == 3   ? 2.0
                                                                                   : 1.0;
            // Gain and speed glide with the same coefficient, so switching scene on slows both
            // mutes and speed changes by a factor of about ten.
            gain += c * ((playing ? k.level : 0.0f) - gain);
            speed += c * ((float) (k.rate * modeFactor) - speed);

            double t = readPos, X = 1.0, S = 0.0;

            if ((int) k.mode == 5)
            {
                // Makes the read step sway around 1: at full motion between 0.86 and 1.14 of the
                // speed. The phase turns 0.19 times a second, a little over five seconds per
                // swing.
                X = 1.0 + 0.14 * k.motion * std::sin (twoPi * driftPhase);
            }
            else if ((int) k.mode == 4)
            {
                S = std::max (sr * (0.018 + 0.32 * (1.0 - k.motion)), 32.0);

                // Capture on entering stutter and again after the slice has been repeated four
                // times. The read head keeps moving underneath, so the new slice starts where the
                // loop would have been by then.
                if (lastMode != 4 || stutterCount >= 4.0 * S)
                {
                    stutterStart = readPos;
                    stutterCount = 0.0;
                }

                // Within the slice the reading goes forward one sample at a time, whatever the
                // speed. The sum can run past the end of the loop and is wrapped.
                t = wrap (stutterStart + std::fmod (stutterCount, S), L);
                // Counted before the gate below looks at it, so the gate sees 1 on a slice's first
                // sample and not 0.
                stutterCount += 1.0;
            }

            lastMode = (int) k.mode;

            // The coefficient depends on the knob and the rate, so it is worked out again when the
            // knob moves and kept otherwise.
            if (k.tone != toneKnob)
            {
                toneKnob = k.tone;
                const auto fc = std::min (180.0 * std::pow (85.0, (double) k.tone), 0.43 * sr);
                toneCoeff = (float) (1.0 - std::exp (-twoPi * fc / sr));
            }

            // Fades both ends of the loop over 0.002 seconds, or over a tenth of the loop if that
            // is shorter, which at 48 kHz is so below 960 samples. t is the slice position in
            // stutter, so a slice crossing the seam is faded too.
            const auto fade = (float) std::clamp (std::min (t, L - t) / std::min (0.1 * L, 0.002 * sr), 0.0, 1.0);
            const auto p = wrap (t, L);
            const auto i0 = (int) p;
            // The last sample is interpolated towards the first, so the read doesn't leave the
            // loop.
            const auto i1 = (i0 + 1) % L;
            const auto f = (float) (p - i0);
            float gate = 1.0f;

            if ((int) k.mode == 4)
            {
                const auto q = std::fmod (stutterCount, S);
                // Closes at both ends of a slice so that the jump back isn't heard as a click. A
                // slice of 864 samples gets ramps of 86.4, one of 10848 the full 128.
                gate = (float) std::clamp (std::min (S - q, q) / std::min (0.1 * S, 128.0), 0.0, 1.0);
            }

            const auto drive = 1.0f + 13.0f * k.dirt;
            const auto K = (int) echoLeft.size();
            const auto D = std::clamp ((int) (sr * (0.08 + 0.54 * k.motion)), 1, K - 1);
            // K is added first so that the index can't go negative: at write index 100 with K =
            // 38402 and D = 3840 the tap is at 34662.
            const auto r = (echoWrite + K - D) % K;

            const auto channel = [&] (const std::vector<float>& audio, float& low, std::vector<float>& line, float balance)
            {
                // Order of the path: interpolated and faded sample, gate, dirt, tone, echo,
                // output. Moving a stage would change the sound, since the tanh isn't linear and
                // the filter and the echo have memory.
                auto a = (audio[(size_t) i0] * (1.0f - f) + audio[(size_t) i1] * f) * fade;
                a *= gate;
                a = std::tanh (drive * a) / std::sqrt (drive);
                low += toneCoeff * (a - low);
                // Until more than D samples have been written, the slot still holds what an
                // earlier loop left there, so it counts as silence.
                const auto tap = echoFill > D ? line[(size_t) r] : 0.0f;
                const auto y = low + k.echo * tap;
                // The repeats are fed back through tanh, which keeps the line within ±1 at high
                // echo settings. Gain comes after this, so a muted lane's echo and filter go on
                // unchanged.
                line[(size_t) echoWrite] = std::tanh (y);
                return balance * y * gain;
            };

            // Balance, not a constant-power pan: in the middle both sides are at 1, and at pan 1
            // the left is at 0 while the right stays at 1.
            const StereoSample out { channel (left, lowLeft, echoLeft, std::min (1.0f - k.pan, 1.0f)),
                                     channel (right, lowRight, echoRight, std::min (1.0f + k.pan, 1.0f)) };

            echoWrite = (echoWrite + 1) % K;
            echoFill = std::min (echoFill + 1, K);
            // The read head moves by speed and sway, the write head by exactly one sample; that is
            // why overdubs land unstretched at any speed.
            readPos = wrap (readPos + speed * X, L);
            writePos = (writePos + 1) % L;
            // The phase advances in every mode, so mode 5 picks it up wherever it has got to.
            driftPhase += 0.19 / sr;
            driftPhase -= std::floor (driftPhase);
            return out;
        }
    };
}

TEST (LoopEngineMaths, BusySessionSoundsLikeThePlainReference)
{
    auto engine = preparedEngine (48000.0);
    auto& e = *engine;

    for (int lane = 0; lane < numLanes; ++lane)
        recordLoop (e, lane, 24000 + 7919 * lane, Noise { 0.5f, 100u + (std::uint32_t) lane });

    // The overdub is switched on after the last recording and before the copies are made, with no
    // sample in between, so the lane and its reference start the punch-in ramp together.
    e.execute (0, LaneOp::toggleOverdub);

    std::vector<ReferenceLane> reference;

    for (int lane = 0; lane < numLanes; ++lane)
        reference.emplace_back (e.viewLane (lane));

    auto knobs = busyKnobs();
    knobs[2].dirt = 1.0f;
    knobs[2].echo = 0.85f;
    knobs[3].pan = 1.0f;
    knobs[4].motion = 1.0f;  // short stutter slices: many recaptures and gate ramps

    Noise input { 0.4f, 9u };
    double worst = 0.0;

    for (int i = 0; i < 150000; ++i)
    {
        // A scripted performance: knob moves, mode changes, mutes and a scene glide.
        if (i == 20000)
            e.execute (2, LaneOp::playMute);
        if (i == 40000)
            e.execute (2, LaneOp::playMute);
        if (i == 50000)
        {
            knobs[1].mode = toMorphMode (4);
            knobs[4].mode = toMorphMode (1);
            knobs[3].rate = 2.0f;
        }
        // From here to sample 110000 gains and speeds glide with the slow coefficient, and two of
        // the mode changes fall into that stretch.
        if (i == 70000)
            e.setScene (true);
        if (i == 90000)
        {
            knobs[5].mode = toMorphMode (4);
            knobs[0].mode = toMorphMode (3);
            // Ends the overdub, which brings the punch-out tail into the comparison.
            e.execute (0, LaneOp::toggleOverdub);
        }
        if (i == 110000)
        {
            e.setScene (false);
            knobs[1].mode = toMorphMode (5);
        }
        // The tone knob moves on each of these samples, so both sides keep recomputing the
        // coefficient, from 0.2 up to about 0.8.
        if (i > 60000 && i < 80000)
            knobs[4].tone = 0.2f + 3.0e-5f * (float) (i - 60000);

        const auto in = input (i);
        // The engine goes first and the reference then takes the flags from its view. Operations
        // are run between samples here, so the flags read afterwards are the ones the engine used.
        const auto frame = processOne (e, in, knobs);
        const auto c = e.isScene() ? e.getSlowCoeff() : e.getFastCoeff();

        for (int lane = 0; lane < numLanes; ++lane)
        {
            const auto t = e.viewLane (lane);
            const auto expected = reference[(size_t) lane].render (knobs[(size_t) lane], in[0], in[1], t.isPlaying(), t.isOverdubbing(), c, 48000.0);

            for (size_t ch = 0; ch < 2; ++ch)
                worst = std::max (worst, (double) std::abs (frame.lanes[(size_t) lane][ch] - expected[ch]));
        }

        // worst keeps the largest difference so far. Asserting inside the loop stops at the first
        // sample that strays, with its index, which points at the scripted change behind it.
        ASSERT_LT (worst, 1.0e-5) << "sample " << i;
    }

    // Everything the lanes read is identical; only the rounding of tanh differs.
    EXPECT_EQ (laneAudio (e, 0, e.viewLane (0).length()), reference[0].left);
    // Positions are compared exactly: the reference must follow the same additions and wraps as
    // the engine, because even a tiny difference in rounding would add up over 150000 samples.
    EXPECT_EQ (e.viewLane (4).readPosition(), reference[4].readPos);
    // Tighter than the limit in the loop, which is there to stop a run that has gone wrong.
    EXPECT_LT (worst, 1.0e-6);
}
