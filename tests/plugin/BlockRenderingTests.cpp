// The block rendering against the sample-by-sample reference: two processors, one driven
// through processBlock and one through processBlockSampleBySample, get the same input and
// the same seeded random events (pedal taps, MIDI pedals inside blocks, knob and switch
// changes across their ranges, lane commands, restores), and every output sample of the
// main mix and of each lane bus must match bit for bit.

#include <gtest/gtest.h>

#include "ProcessorFixtures.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace
{
    // Every rate is paired with every block size. Sizes 7 and 1000 are not powers of two, and 1
    // leaves a block no room to group samples.
    constexpr std::array<double, 3> rates { 44100.0, 48000.0, 96000.0 };
    constexpr std::array<int, 6> blockSizes { 1, 7, 64, 256, 1000, 4096 };
    /** 12 sessions per rate and block size; TORVEL_SESSIONS_PER_CASE asks for more, for a
        longer soak (scripts/soak-block-rendering.sh).
    */
    int sessionsPerCase()
    {
        // atoi gives 0 for text that is not a number, so an unset, malformed, zero or negative
        // value falls back to 12.
        const auto* asked = std::getenv ("TORVEL_SESSIONS_PER_CASE");
        return asked != nullptr && std::atoi (asked) > 0 ? std::atoi (asked) : 12;
    }

    constexpr double sessionSeconds = 2.0;
    constexpr double eventsPerSecond = 20.0;

    // MIDI pedals: next, record, play and clone on notes, morph on a controller.
    constexpr int firstNote = 60;
    constexpr int morphController = 20;

    /** What a session saw, so that a case can show it covered the ground. */
    struct Coverage
    {
        bool armed = false, cloning = false, overdub = false, scene = false, restored = false;
        std::array<bool, numMorphModes> modesPlayed {};

        // Flags are only ever switched on, so the merged result says whether at least one session
        // reached each state.
        void merge (const Coverage& other)
        {
            armed |= other.armed;
            cloning |= other.cloning;
            overdub |= other.overdub;
            scene |= other.scene;
            restored |= other.restored;

            for (size_t m = 0; m < modesPlayed.size(); ++m)
                modesPlayed[m] = modesPlayed[m] || other.modesPlayed[m];
        }
    };

    RigBuses randomBuses (std::mt19937& random)
    {
        // All draws come from the session's generator, so the same seed gives the same layout. One
        // session in eight is mono, and each lane bus is switched on with a chance of one in
        // three.
        RigBuses buses;
        buses.mono = random() % 8 == 0;

        for (auto& lane : buses.lanes)
            lane = random() % 3 == 0;

        return buses;
    }

    /** A small bank at one of the rates, so that a restore also converts. */
    LoopEngine::Snapshot randomBank (std::mt19937& random, int minimumClips = 0)
    {
        LoopEngine::Snapshot bank;
        bank.sampleRate = rates[random() % rates.size()];
        std::uniform_real_distribution<float> sample (-0.8f, 0.8f);

        for (size_t lane = 0; lane < bank.clips.size(); ++lane)
        {
            auto& clip = bank.clips[lane];

            // Lanes below minimumClips always get a clip and skip the second draw; the others stay
            // empty about half the time. With the default of 0 the whole bank can come out empty.
            if ((int) lane >= minimumClips && random() % 2 == 0)
                continue;

            // Between 0.05 and just under 0.65 seconds. A draw of 500 at 48000 Hz gives 48000 *
            // (0.05 + 0.3) = 16800 samples.
            const auto n = (size_t) (bank.sampleRate * (0.05 + 0.6 * (random() % 1000) / 1000.0));
            clip.left.resize (n);
            clip.right.resize (n);

            for (size_t i = 0; i < n; ++i)
            {
                clip.left[i] = sample (random);
                clip.right[i] = sample (random);
            }

            clip.playing = random() % 4 != 0;

            // The first filled clip sets the sync length, and later clips leave it alone.
            if (bank.syncLength == 0)
                bank.syncLength = (int) n;
        }

        return bank;
    }

    //==============================================================================
    /** Two processors under the same session: one renders blocks, the other the reference. */
    class Session
    {
    public:
        // Members are initialised in the order they are declared, not the order listed here. The
        // generator must exist before randomBuses draws from it, and the buses before either rig
        // is built on them.
        Session (unsigned seed, double rate, int blockSize)
            : random (seed),
              buses (randomBuses (random)),
              blocks (buses, rate, blockSize),
              reference (buses, rate, blockSize)
        {
            reference.sampleBySample = true;

            forBoth ([] (ProcessorRig& rig)
                     {
                rig.keepOutput = false;

                // Notes are written as 128 plus the note number, so the first four pedals get 188
                // to 191. The controller below goes in as its plain number.
                for (int pedal = 0; pedal < 4; ++pedal)
                    rig.set (Parameters::midiID (pedal), (float) (128 + firstNote + pedal));

                rig.set (Parameters::midiID (4), (float) morphController); });

            if (random() % 2 == 0)
                setBoth ("split", 1.0f);

            // Each lane starts in a mode of its own, so that whatever records plays them all.
            const auto firstMode = below (numMorphModes);

            // Neighbouring lanes get consecutive modes, wrapping past the last one back to 0.
            for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
                setBoth (Parameters::laneID (lane, "mode"), (float) ((firstMode + lane) % numMorphModes));
        }

        /** Runs the session; fails the test at the first sample that differs. */
        Coverage run (double seconds)
        {
            // Rounded up, so the session is never shorter than asked: 2 seconds at 44100 Hz in
            // blocks of 4096 is 21.5 blocks, run as 22.
            const auto numBlocks = (int) std::ceil (seconds * blocks.sampleRate / blocks.blockSize);

            for (int b = 0; b < numBlocks; ++b)
            {
                // Events go in before the input is filled and both rigs render, so they take
                // effect in the same block on both sides. The states are observed before the
                // comparison, so a block that differs is still counted in the coverage.
                addEvents();
                fillInput();
                blocks.process();
                reference.process();
                observe();

                if (! sameOutput (b))
                    break;
            }

            return coverage;
        }

        /** Runs until the reference has recorded a first pass to the 30-second limit. */
        /** Runs, comparing, until the restore in flight is in. */
        void finishRestore()
        {
            // Both rigs are polled, since one could finish its restore before the other. No events
            // are sent meanwhile, but the blocks are still compared, so the moment the new bank
            // comes in is checked too.
            for (int b = 0; reference.isRestoreInFlight() || blocks.isRestoreInFlight(); ++b)
            {
                fillInput();
                blocks.process();
                reference.process();

                if (! sameOutput (b))
                    return;
            }
        }

        void recordToTheLimit (int lane)
        {
            // The restore has to be in before the pedal is pressed, and the lane selected before
            // the record command that is meant for it.
            finishRestore();
            post (Command::select (lane));
            post (Command::pedal (Action::record));
            // Fetched once and polled after each block below, so this relies on the view showing
            // the lane's current state.
            const auto view = reference.lane (lane);

            // The bound of 40 seconds, 1764000 samples at 44100 Hz, lies above the recording
            // limit, so a pass that never ends becomes a failure instead of an endless loop.
            for (int b = 0; reference.position < 40 * (juce::int64) blocks.sampleRate; ++b)
            {
                // Only lane knobs move here. Pedal or clear events could end the pass before it
                // reaches the limit.
                if (random() % 3 == 0)
                    changeKnob();

                fillInput();
                blocks.process();
                reference.process();

                if (! sameOutput (b))
                    return;

                // Both conditions are needed: a lane that stopped early is shorter than the
                // capacity, and one still recording has not yet handled the limit.
                if (! view.isRecording() && view.length() == reference.engine().getCapacity())
                    return;
            }

            // FAIL returns from this function only, and needs it to return void; the calling test
            // carries on.
            FAIL() << "the first pass never reached the limit";
        }

        void install (const LoopEngine::Snapshot& bank)
        {
            forBoth ([&] (ProcessorRig& rig)
                     { rig.install (bank); });
            coverage.restored = true;
        }

        void post (Command command)
        {
            forBoth ([&] (ProcessorRig& rig)
                     { rig.post (command); });
        }

        // Public because the tests draw their banks from it, which keeps a whole session
        // repeatable from its one seed. It must stay declared ahead of the buses and rigs.
        std::mt19937 random;

    private:
        // The function runs twice, so random values must be drawn before the call. A draw inside
        // it would give the two rigs different values and shift every later draw.
        template <typename Function>
        void forBoth (Function&& f)
        {
            f (blocks);
            f (reference);
        }

        void setBoth (const juce::String& id, float plain)
        {
            forBoth ([&] (ProcessorRig& rig)
                     { rig.set (id, plain); });
        }

        // Takes a position from 0 to 1 in the parameter's range, where setBoth takes the plain
        // value.
        void setNormalised (const juce::String& id, float normalised)
        {
            forBoth ([&] (ProcessorRig& rig)
                     { rig.processor.getValueTree().getParameter (id)->setValueNotifyingHost (normalised); });
        }

        // Both ends can come up, since the remainder runs from 0 to 100000, so parameters also
        // reach their exact minimum and maximum.
        float unit() { return (float) (random() % 100001) / 100000.0f; }
        int below (int n) { return (int) (random() % (unsigned) n); }

        void changeKnob()
        {
            const auto lane = below (LoopEngine::numLanes);
            const auto stem = Parameters::laneParameters[(size_t) below (Parameters::numLaneParameters)].stem;
            setNormalised (Parameters::laneID (lane, stem), unit());
        }

        void sendMidi (juce::MidiMessage press, juce::MidiMessage release)
        {
            const auto at = below (blocks.blockSize);
            // The release comes at most 63 samples after the press and is held inside the block:
            // in a 64-sample block, a press at 60 with a draw of 10 releases at 63, not 70. In a
            // one-sample block both land on sample 0, press first.
            const auto releaseAt = std::min (blocks.blockSize - 1, at + below (64));

            forBoth ([&] (ProcessorRig& rig)
                     {
                rig.sendMidi (press, at);
                rig.sendMidi (release, releaseAt); });
        }

        void addEvents()
        {
            // The fraction is settled by chance, so the average rate holds at any block size. At
            // 44100 Hz, 4096 samples expect about 1.86 events: one for certain and a second with a
            // chance of 0.86. Single-sample blocks mostly get none.
            const auto expected = eventsPerSecond * blocks.blockSize / blocks.sampleRate;
            auto count = (int) expected + (unit() < expected - (int) expected ? 1 : 0);

            for (; count > 0; --count)
            {
                // The limits below are cumulative percentages: under 30 is 30% pedal commands,
                // under 45 another 15% MIDI notes, and so on down to 1% for a restore. That
                // restore is not waited for, so later events fall while it is in flight.
                const auto kind = below (100);

                if (kind < 30)
                    post (Command::pedal ((Action) below (numActions)));
                else if (kind < 45)
                {
                    const auto note = firstNote + below (4);
                    sendMidi (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), juce::MidiMessage::noteOff (1, note));
                }
                else if (kind < 50)
                    sendMidi (juce::MidiMessage::controllerEvent (1, morphController, 127),
                              juce::MidiMessage::controllerEvent (1, morphController, 0));
                else if (kind < 75)
                    changeKnob();
                else if (kind < 83)
                {
                    // Drawn one after the other: the order of a call's arguments is the compiler's.
                    const auto* const id = std::array<const char*, 3> { "sync", "scene", "split" }[(size_t) below (3)];
                    setNormalised (id, unit());
                }
                else if (kind < 88)
                {
                    const auto* const id = below (2) == 0 ? "dry" : "output";
                    setNormalised (id, unit());
                }
                else if (kind < 93)
                    post (Command::select (below (LoopEngine::numLanes)));
                else if (kind < 97)
                    post (Command::clear (below (LoopEngine::numLanes)));
                else if (kind < 99)
                    post (Command::muteAll());
                else
                    install (randomBank (random));
            }
        }

        void fillInput()
        {
            const auto rate = blocks.sampleRate;
            const auto special = below (400) == 0;

            // The phase is drawn once, when the lambda is made, so both rigs get the same signal.
            // It changes with each block, so the tone can jump at block boundaries.
            const auto signal = [&, phase = 0.001 * below (1000)] (juce::int64 n, int channel)
            {
                const auto t = (double) n / rate;
                const auto tone = 0.4 * std::sin (6.283185307179586 * (196.0 + 50.0 * channel) * t + phase);
                // Noise computed from the sample number and channel alone, without touching the
                // generator. The remainder, 0 to 2000, maps to -1 to 1 and is scaled to 0.05, so
                // the input stays within about 0.45.
                const auto hash = (std::uint32_t) (n * 2654435761u) ^ ((std::uint32_t) channel * 40503u);
                return (float) tone + 0.05f * ((float) (hash % 2001) / 1000.0f - 1.0f);
            };

            forBoth ([&] (ProcessorRig& rig)
                     { rig.fill (signal); });

            // Now and then a host hands over something that is not a number.
            if (special)
            {
                // Written after the fill, which would otherwise overwrite it, and at the same
                // sample of the first channel in both rigs.
                const auto value = below (2) == 0 ? std::numeric_limits<float>::quiet_NaN()
                                                  : std::numeric_limits<float>::infinity();
                const auto at = below (blocks.blockSize);
                forBoth ([&] (ProcessorRig& rig)
                         { rig.buffer.setSample (0, at, value); });
            }
        }

        void observe()
        {
            // Only the reference is looked at; the block renderer is judged by its output alone.
            const auto& engine = reference.engine();
            coverage.cloning |= engine.getCloneTarget() >= 0;
            coverage.scene |= reference.processor.isSceneOn();

            for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
            {
                const auto t = engine.viewLane (lane);
                coverage.armed |= t.armed() != LaneOp::none;
                coverage.overdub |= t.isOverdubbing();

                // A mode counts only when the lane has content and is playing, since a mode set on
                // an empty or stopped lane exercises nothing.
                if (t.length() > 0 && t.isPlaying())
                    coverage.modesPlayed[(size_t) reference.processor.getLaneMode (lane)] = true;
            }
        }

        bool sameOutput (int block)
        {
            for (int ch = 0; ch < blocks.buffer.getNumChannels(); ++ch)
            {
                const auto* a = blocks.buffer.getReadPointer (ch);
                const auto* b = reference.buffer.getReadPointer (ch);

                // Comparing bytes is stricter than == in telling 0.0 from -0.0, and it lets
                // identical NaNs match, which == would report as different.
                if (std::memcmp (a, b, sizeof (float) * (size_t) blocks.blockSize) != 0)
                {
                    int j = 0;

                    // Needs no bound: the comparison above has already found a difference within
                    // the block.
                    while (std::memcmp (a + j, b + j, sizeof (float)) == 0)
                        ++j;

                    // Records the failure without leaving the function, so the false below can
                    // tell the caller to stop.
                    ADD_FAILURE() << "block " << block << ", channel " << ch << ", sample " << j << ": "
                                  << a[j] << " against the reference's " << b[j];
                    return false;
                }
            }

            return true;
        }

        RigBuses buses;
        ProcessorRig blocks, reference;
        Coverage coverage;
    };

    //==============================================================================
    struct RenderCase
    {
        double rate;
        int blockSize;
    };

    class BlockRendering : public ::testing::TestWithParam<RenderCase>
    {
    };

    std::vector<RenderCase> allCases()
    {
        std::vector<RenderCase> cases;

        for (const auto rate : rates)
            for (const auto size : blockSizes)
                cases.push_back ({ rate, size });

        return cases;
    }
}

// Each session gets fresh processors and its own seed, and the first failing session ends the
// case. Coverage is gathered over all sessions and checked at the end.
TEST_P (BlockRendering, RandomSessionsMatchTheReferenceBitForBit)
{
    const auto [rate, blockSize] = GetParam();
    Coverage seen;

    const auto sessions = sessionsPerCase();
    int matched = 0;

    for (int s = 0; s < sessions && ! HasFailure(); ++s)
    {
        SCOPED_TRACE ("session " + std::to_string (s));
        // The seed depends only on rate, block size and session number, so a failure can be
        // repeated: size 64, session 3 at 44100 Hz gives 64003 ^ 44100 = 22087.
        Session session ((unsigned) (1000 * blockSize + s) ^ (unsigned) rate, rate, blockSize);

        // Each session starts from a bank with lanes playing, and every third one restores
        // another while it plays.
        // Its sync period is long, so that what a pedal arms waits across blocks of any size.
        auto bank = randomBank (session.random, 3);
        // 57600 samples for a bank at 48000 Hz, many times the largest block.
        bank.syncLength = (int) (1.2 * bank.sampleRate);
        session.install (bank);
        session.finishRestore();

        // Sessions 1, 4, 7 and 10 of twelve. The second restore is still in flight when the main
        // run starts, and the coverage of this short run is kept in the session and returned by
        // the next.
        if (s % 3 == 1)
        {
            session.run (0.4);
            session.install (randomBank (session.random));
        }

        seen.merge (session.run (sessionSeconds));

        if (! HasFailure())
            ++matched;
    }

    std::printf ("%d Hz, %d-sample blocks: %d sessions matched the reference bit for bit\n", (int) rate, blockSize, matched);

    // The suite's sessions are meant to reach these; a change that stopped them would test less.
    if (sessions < 12)
        return;

    // Checked over the case as a whole, as a single session may well miss some of these. With
    // fewer than twelve sessions a miss could be mere chance, so the checks are left out.
    EXPECT_TRUE (seen.armed);
    EXPECT_TRUE (seen.cloning);
    EXPECT_TRUE (seen.overdub);
    EXPECT_TRUE (seen.scene);

    for (size_t m = 0; m < seen.modesPlayed.size(); ++m)
        EXPECT_TRUE (seen.modesPlayed[m]) << "morph mode " << m << " never played";
}

INSTANTIATE_TEST_SUITE_P (RatesAndBlockSizes, BlockRendering, ::testing::ValuesIn (allCases()),
                          [] (const ::testing::TestParamInfo<RenderCase>& testCase)
                          {
                              // Gives names such as 44100Hz_64. The cast to int matters: a double
                              // would print with a decimal point, which GoogleTest does not accept
                              // in a test name.
                              return std::to_string ((int) testCase.param.rate) + "Hz_" + std::to_string (testCase.param.blockSize);
                          });

TEST (BlockRenderingLimit, AFirstPassThatReachesTheLimitWhileLanesPlayMatchesTheReference)
{
    Session session (77u, 44100.0, 1000);

    // Two lanes play from a restored bank while lane 4 records to the limit, then the
    // session goes on with every kind of event.
    LoopEngine::Snapshot bank;
    // Differs from the session's 44100 Hz, so the restore has to convert the clips.
    bank.sampleRate = 48000.0;
    bank.syncLength = 24000;

    for (size_t lane = 0; lane < 2; ++lane)
    {
        auto& clip = bank.clips[lane];
        clip.playing = true;

        // The clips last one and two sync periods, 24000 and 48000 samples, or half a second and
        // one second at the bank's rate.
        for (int i = 0; i < 24000 * (int) (lane + 1); ++i)
        {
            clip.left.push_back (0.3f * (float) std::sin (0.01 * i * (double) (lane + 1)));
            clip.right.push_back (0.3f * (float) std::cos (0.013 * i));
        }
    }

    session.install (bank);
    // Lanes count from 0, so 3 is lane 4. The call first waits for the restore just installed, so
    // the two clips are in before recording starts.
    session.recordToTheLimit (3);
    session.run (1.0);
}
