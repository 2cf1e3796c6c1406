#include <gtest/gtest.h>

#include "StateFixtures.h"
#include "engine/LaneDsp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

using namespace torvel::state;

namespace
{
    /** Runs the processor's block callback in a loop on a thread of its own, as a host does. */
    class AudioThread
    {
    public:
        AudioThread (Rig& rigToRun, float inputLevel)
            : rig (rigToRun),
              input (inputLevel),
              thread ([this]
                      { run(); })
        {
        }

        // A failed ASSERT leaves the test early, and destroying a std::thread that is still
        // joinable ends the program. The rig must be declared before this object so that it
        // outlives the loop.
        ~AudioThread()
        {
            stop();
        }

        void stop()
        {
            running.store (false);

            if (thread.joinable())
                thread.join();
        }

        int blocks() const noexcept { return count.load(); }

        /** From now on runs only as many blocks as runAllowed() has allowed in all, as real
            time paces a host's blocks against the message thread's timer.
        */
        void pace() noexcept { allowed.store (count.load()); }

        /** Allows `more` blocks and waits until the audio thread has run them all. */
        void runAllowed (int more) noexcept
        {
            const auto until = allowed.fetch_add (more) + more;

            while (blocks() < until)
                std::this_thread::yield();
        }

        /** Waits until the audio thread has run `more` further blocks. */
        void waitBlocks (int more) const
        {
            const auto target = blocks() + more;

            while (blocks() < target)
                std::this_thread::yield();
        }

    private:
        void run()
        {
            while (running.load())
            {
                if (count.load() >= allowed.load())
                {
                    std::this_thread::yield();
                    continue;
                }

                rig.block (input);
                count.fetch_add (1);
            }
        }

        Rig& rig;
        const float input;
        std::atomic<bool> running { true };
        std::atomic<int> count { 0 };
        std::atomic<int> allowed { std::numeric_limits<int>::max() };
        std::thread thread;
    };

    template <typename Condition>
    bool waitFor (Condition condition, std::chrono::seconds limit = std::chrono::seconds (30))
    {
        const auto end = std::chrono::steady_clock::now() + limit;

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;

            std::this_thread::yield();
        }

        return true;
    }

    /** True when a sample is a whole number of input passes: k × 0.25 with 1 <= k <= 16. */
    bool isWholePasses (float v)
    {
        return v > 0.0f && v <= 4.0f && std::floor (v * 4.0f) == v * 4.0f;
    }

    /** True when every sample is, but for those at the positions `skipped` marks. */
    bool holdsOnlyWholePasses (const std::vector<float>& samples, const std::vector<bool>& skipped)
    {
        for (size_t i = 0; i < samples.size(); ++i)
            if (! (i < skipped.size() && skipped[i]) && ! isWholePasses (samples[i]))
                return false;

        return true;
    }
}

//==============================================================================
TEST (ThreadedCapture, CaptureWhileTheAudioThreadRecordsAndOverdubsCopiesOnlyWrittenSamples)
{
    constexpr float input = 0.25f;
    Rig rig (48000.0);
    auto& p = rig.processor;
    const auto& lane = p.getEngine().getStatus (0);
    p.setParameterValue ("sync", 0.0f);

    AudioThread audio (rig, input);
    p.enqueue (Command::pedal (Action::record));
    ASSERT_TRUE (waitFor ([&]
                          { return lane.state.load() == LaneActivity::recording; }));

    // First pass: the copy grows and holds the input, whatever moment it is taken at.
    size_t previous = 0;
    int captures = 0;

    while (lane.length.load() < 24000)
    {
        const auto bank = p.capture();
        const auto& clip = bank.clips[0];
        ASSERT_GE (clip.left.size(), previous);
        ASSERT_EQ (clip.left.size(), clip.right.size());
        ASSERT_TRUE (std::all_of (clip.left.begin(), clip.left.end(), [] (float v)
                                  { return v == input; }));
        ASSERT_TRUE (std::all_of (clip.right.begin(), clip.right.end(), [] (float v)
                                  { return v == input; }));
        previous = clip.left.size();
        ++captures;
    }

    p.enqueue (Command::pedal (Action::record));
    ASSERT_TRUE (waitFor ([&]
                          { return lane.state.load() == LaneActivity::idle && lane.playing.load(); }));
    const auto length = (size_t) lane.length.load();

    p.enqueue (Command::pedal (Action::record));
    ASSERT_TRUE (waitFor ([&]
                          { return lane.state.load() == LaneActivity::overdubbing; }));

    // The pass's punch-in ramp adds fractions of the input, which stay where it wrote
    // them: once it is written, those few positions are left out of the checks.
    const auto ramp = (size_t) LaneDsp::punchLength (48000.0);
    audio.waitBlocks ((int) ramp / testBlockSize + 2);
    const auto rampAudio = p.capture().clips[0].left;
    std::vector<bool> inRamp (rampAudio.size());
    std::transform (rampAudio.begin(), rampAudio.end(), inRamp.begin(), [] (float v)
                    { return ! isWholePasses (v); });
    ASSERT_EQ (rampAudio.size(), length);
    ASSERT_LE ((size_t) std::count (inRamp.begin(), inRamp.end(), true), ramp);

    // Overdubbing: every sample holds a whole number of passes, while the passes go on.
    // Captured until both the passes and enough captures are done, however the two threads
    // happen to be scheduled on a loaded machine.
    constexpr int minimumCaptures = 12;
    const auto passes = (int) (3 * length / (size_t) testBlockSize);
    const auto end = audio.blocks() + passes;

    while (audio.blocks() < end || captures < minimumCaptures)
    {
        const auto bank = p.capture();
        ASSERT_EQ (bank.clips[0].left.size(), length);
        ASSERT_TRUE (holdsOnlyWholePasses (bank.clips[0].left, inRamp));
        ASSERT_TRUE (holdsOnlyWholePasses (bank.clips[0].right, inRamp));
        ++captures;

        const auto state = readState (rig.save());
        ASSERT_TRUE (state.ok);
        ASSERT_EQ (state.bank.clips[0].left.size(), length);
        ASSERT_TRUE (holdsOnlyWholePasses (state.bank.clips[0].left, inRamp));
    }

    p.enqueue (Command::pedal (Action::record));
    audio.stop();
    EXPECT_GT (captures, 10);
}

TEST (ThreadedMemory, RecordingAndPassesAcrossChunksWhileTheTimerRefillsAndSavesRead)
{
    // The audio thread takes chunks from the reserve as the first pass and then its passes'
    // layers reach them, well beyond what it held at the start; the timer on this thread
    // refills it, a timer's period of blocks at a time, and captures read the lane.
    constexpr float input = 0.25f;
    constexpr int blocksPerTick = 25;  // 33 ms of 64-sample blocks at 48 kHz
    const auto chunks = 12 * ChunkedChannel::chunkSize + 1000;
    Rig rig (48000.0);
    rig.refillMemory = false;  // only the timer below refills
    auto& p = rig.processor;
    const auto& lane = p.getEngine().getStatus (0);
    p.setParameterValue ("sync", 0.0f);
    ASSERT_LT (p.getEngine().getReserveTarget(), 2 * 12);

    AudioThread audio (rig, input);
    audio.pace();
    const auto tick = [&]
    {
        p.timerCallback();
        audio.runAllowed (blocksPerTick);
    };

    p.enqueue (Command::pedal (Action::record));
    ASSERT_TRUE (waitFor ([&]
                          {
                              tick();
                              return lane.state.load() == LaneActivity::recording; }));

    for (int ticks = 0; lane.length.load() < chunks && lane.state.load() == LaneActivity::recording; ++ticks)
    {
        tick();

        if (ticks % 20 == 0)
        {
            const auto bank = p.capture();
            ASSERT_TRUE (std::all_of (bank.clips[0].left.begin(), bank.clips[0].left.end(), [] (float v)
                                      { return v == input; }));
        }
    }

    p.enqueue (Command::pedal (Action::record));
    ASSERT_TRUE (waitFor ([&]
                          {
                              tick();
                              return lane.state.load() == LaneActivity::idle && lane.playing.load(); }));
    const auto length = (size_t) lane.length.load();
    ASSERT_GE (length, (size_t) chunks);
    ASSERT_NE (p.getEngine().getNotice(), Notice::memoryLow);

    // A pass once round and a little more, then its undo, while the timer and saves go on.
    p.enqueue (Command::pedal (Action::record));
    ASSERT_TRUE (waitFor ([&]
                          {
                              tick();
                              return lane.state.load() == LaneActivity::overdubbing; }));

    for (int ticks = 0; ticks < (int) length / (blocksPerTick * testBlockSize) + 4; ++ticks)
    {
        tick();

        if (ticks % 20 == 0)
        {
            ASSERT_EQ (p.capture().clips[0].left.size(), length);
        }
    }

    p.enqueue (Command::pedal (Action::record));
    ASSERT_TRUE (waitFor ([&]
                          {
                              tick();
                              return lane.state.load() == LaneActivity::idle; }));
    ASSERT_NE (p.getEngine().getNotice(), Notice::memoryLow);
    p.enqueue (Command::undo (0));
    ASSERT_TRUE (waitFor ([&]
                          {
                              tick();
                              return lane.undoLayers.load() == 1 && lane.redoLayers.load() == 1; }));

    audio.stop();
    const auto bank = p.capture();
    EXPECT_EQ (bank.clips[0].left.size(), length);
    EXPECT_TRUE (std::all_of (bank.clips[0].left.begin(), bank.clips[0].left.end(), [] (float v)
                              { return v == input; }));
    EXPECT_TRUE (std::all_of (bank.clips[0].right.begin(), bank.clips[0].right.end(), [] (float v)
                              { return v == input; }));
}

TEST (ThreadedRestore, StateReadWhileTheAudioThreadImportsIsWhatCaptureReturnsAtOnce)
{
    Rig rig (48000.0);
    auto& p = rig.processor;
    const auto xml = defaultParameterXml();

    // Banks of one to four blocks of import, so installs land at every point of an import.
    std::vector<LoopEngine::Snapshot> banks;
    std::vector<juce::MemoryBlock> states;

    for (int i = 0; i < 12; ++i)
    {
        banks.push_back (patternBank (48000.0, { 1500 + 1111 * i, 0, 0, 2 + i, 0, 0 }, 1500 + 1111 * i));
        states.push_back (writeState (fieldsOf (banks.back(), xml)));
    }

    std::vector<std::weak_ptr<const LoopEngine::Snapshot>> installed;
    AudioThread audio (rig, 0.0f);
    int mismatches = 0;

    for (int round = 0; round < 400; ++round)
    {
        const auto which = (size_t) round % banks.size();
        rig.load (states[which]);
        installed.push_back (p.getRestoreHandOff().getHeldSnapshot());

        if (! sameBank (p.capture(), banks[which]))
            ++mismatches;

        if (round % 7 == 0)
            p.timerCallback();

        if (round % 3 == 0)
            audio.waitBlocks (1 + round % 4);
    }

    audio.stop();
    EXPECT_EQ (mismatches, 0);
    EXPECT_EQ (p.getRejectedStates(), 0);

    rig.restore();
    EXPECT_EQ (firstLaneDiffering (p.getEngine(), banks[399 % banks.size()]), -1);

    p.timerCallback();
    EXPECT_EQ (p.getRestoreHandOff().getRetiredPackets(), nullptr);
    EXPECT_EQ (p.getRestoreHandOff().getHeldSnapshot(), nullptr);
    EXPECT_TRUE (std::all_of (installed.begin(), installed.end(), [] (const auto& w)
                              { return w.expired(); }));
}

TEST (ThreadedRestore, InstallLandingAsAnImportFinishesIsStillWhatCaptureReturns)
{
    Rig rig (48000.0);
    auto& p = rig.processor;

    // Banks of exactly one block of import: every import finishes in the block that takes
    // it, so installs keep landing while the audio thread is completing the previous one.
    std::vector<LoopEngine::Snapshot> banks;

    for (int i = 0; i < 6; ++i)
        banks.push_back (patternBank (48000.0, { RestoreHandOff::importBudget - i, 0, 0, i, 0, 0 }, RestoreHandOff::importBudget - i));

    AudioThread audio (rig, 0.0f);
    int mismatches = 0;
    int rounds = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (3);

    for (int round = 0; std::chrono::steady_clock::now() < end; ++round, ++rounds)
    {
        const auto& bank = banks[(size_t) round % banks.size()];
        rig.install (bank);

        if (! sameBank (p.capture(), bank))
            ++mismatches;

        if (round % 16 == 0)
            p.timerCallback();

        for (int k = 0; k < round % 40; ++k)
            std::this_thread::yield();
    }

    audio.stop();
    EXPECT_EQ (mismatches, 0) << "of " << rounds << " installs";

    rig.restore();
    EXPECT_EQ (firstLaneDiffering (p.getEngine(), banks[(size_t) (rounds - 1) % banks.size()]), -1);
}

TEST (ThreadedRestore, TimerFreesEveryPacketTheAudioThreadRetires)
{
    Rig rig (48000.0);
    auto& p = rig.processor;
    std::vector<std::weak_ptr<const LoopEngine::Snapshot>> installed;

    AudioThread audio (rig, 0.0f);

    for (int round = 0; round < 2000; ++round)
    {
        rig.install (patternBank (48000.0, { round % 5 == 0 ? 5000 : 0, 0, 0, 0, round % 3, 0 }, 0));
        installed.push_back (p.getRestoreHandOff().getHeldSnapshot());
        p.timerCallback();

        if (round % 2 == 0)
            std::this_thread::yield();
    }

    audio.stop();
    rig.restore();
    p.timerCallback();

    EXPECT_EQ (p.getRestoreHandOff().getRetiredPackets(), nullptr);
    EXPECT_EQ (p.getRestoreHandOff().getPendingPacket(), nullptr);
    EXPECT_EQ (p.getRestoreHandOff().getActivePacket(), nullptr);
    EXPECT_TRUE (std::all_of (installed.begin(), installed.end(), [] (const auto& w)
                              { return w.expired(); }));
}

TEST (ThreadedRestore, RetiredListTakesConcurrentPushesWhileTheTimerDrainsIt)
{
    TorvelProcessor processor;
    const auto marker = std::make_shared<const LoopEngine::Snapshot>();
    constexpr int producers = 4;
    constexpr int perProducer = 20000;
    std::atomic<int> started { 0 };
    std::vector<std::thread> threads;

    for (int t = 0; t < producers; ++t)
    {
        threads.emplace_back ([&processor, &marker, &started]
                              {
            std::vector<RestoreHandOff::Packet*> packets;

            for (int i = 0; i < perProducer; ++i)
                packets.push_back (new RestoreHandOff::Packet { marker, 0, 0, nullptr });

            started.fetch_add (1);

            for (auto* packet : packets)
                processor.retire (packet); });
    }

    while (started.load() < producers || marker.use_count() > 1)
        processor.timerCallback();

    for (auto& t : threads)
        t.join();

    processor.timerCallback();
    EXPECT_EQ (marker.use_count(), 1);
    EXPECT_EQ (processor.getRestoreHandOff().getRetiredPackets(), nullptr);
}

TEST (ThreadedParameters, EngineAndHostChangesSettleOnOneValueHeardOnlyOnTheMessageThread)
{
    Rig rig (48000.0);
    auto& p = rig.processor;
    p.setParameterValue ("sync", 0.0f);

    // Every change of every parameter, and whether it was heard on another thread than this one.
    struct Ear : public juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int, float) override
        {
            heard.fetch_add (1);

            if (std::this_thread::get_id() != messageThread)
                elsewhere.fetch_add (1);
        }

        void parameterGestureChanged (int, bool) override {}

        const std::thread::id messageThread = std::this_thread::get_id();
        std::atomic<int> heard { 0 }, elsewhere { 0 };
    } ear;

    for (auto* parameter : p.getParameters())
        parameter->addListener (&ear);

    {
        AudioThread audio (rig, 0.25f);

        for (int round = 0; round < 600; ++round)
        {
            p.enqueue (Command::pedal (Action::morph));
            p.enqueue (Command::select (round % LoopEngine::numLanes));

            if (round % 5 == 0)
                p.setParameterValue (Parameters::laneID (round % LoopEngine::numLanes, "mode"), (float) (round % numMorphModes));

            if (round % 3 == 0)
                p.timerCallback();

            if (round % 4 == 0)
                audio.waitBlocks (1);
        }

        audio.waitBlocks (2);
    }

    p.timerCallback();

    for (auto* parameter : p.getParameters())
        parameter->removeListener (&ear);

    EXPECT_GT (ear.heard.load(), 600);
    EXPECT_EQ (ear.elsewhere.load(), 0);

    // Quiet again, the audio thread, the host and the tree agree on every parameter.
    for (auto* parameter : p.getParameters())
    {
        auto* const ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        SCOPED_TRACE (ranged->paramID);
        const auto hostValue = ranged->convertFrom0to1 (ranged->getValue());
        EXPECT_EQ (rig.raw (ranged->paramID).load(), hostValue);
        EXPECT_EQ (p.getValueTree().getRawParameterValue (ranged->paramID)->load(), hostValue);
    }
}

//==============================================================================
namespace
{
    // Lanes of 30 s at a low rate, full as a player's longest loops are, in blocks long
    // enough that a restore's wait for each lane (a few blocks' time) has room on a loaded
    // machine.
    constexpr double laneByLaneRate = 8000.0;
    constexpr int laneByLaneBlock = 4096;
    constexpr int fullLane = (int) (laneByLaneRate * maxLoopSeconds);

    /** Six full lanes: the pattern bank, or with `mirrored` each lane holding the pattern
        of its mirror lane and the other lanes playing, so that no lane matches the first.
    */
    LoopEngine::Snapshot fullBank (bool mirrored)
    {
        auto bank = patternBank (laneByLaneRate, { fullLane, fullLane, fullLane, fullLane, fullLane, fullLane }, fullLane);

        if (mirrored)
        {
            std::reverse (bank.clips.begin(), bank.clips.end());
            bank.clips[2].cloneOf = 4;
        }

        return bank;
    }

    int lanesHolding (const LoopEngine& engine)
    {
        int count = 0;

        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
            count += engine.viewLane (lane).length() > 0 ? 1 : 0;

        return count;
    }

    /** Blocks on a thread of their own for as long as `allow` says, and which counts of
        filled lanes they saw while a restore was in flight.
    */
    class WatchingAudioThread
    {
    public:
        WatchingAudioThread (Rig& rigToRun, std::function<bool()> allowToRun)
            : rig (rigToRun),
              allow (std::move (allowToRun)),
              thread ([this]
                      { run(); })
        {
        }

        ~WatchingAudioThread() { stop(); }

        void stop()
        {
            running.store (false);

            if (thread.joinable())
                thread.join();
        }

        int blocks() const noexcept { return count.load(); }
        bool sawDuringRestore (int lanes) const noexcept { return (seen.load() & (1u << lanes)) != 0; }

    private:
        void run()
        {
            while (running.load())
            {
                if (! allow())
                {
                    std::this_thread::yield();
                    continue;
                }

                rig.block();
                count.fetch_add (1);

                if (rig.processor.isRestoring())
                    seen.fetch_or (1u << lanesHolding (rig.processor.getEngine()));
            }
        }

        Rig& rig;
        const std::function<bool()> allow;
        std::atomic<bool> running { true };
        std::atomic<int> count { 0 };
        std::atomic<unsigned> seen { 0 };
        std::thread thread;
    };
}

TEST (LaneByLaneRestore, ABankOverSixFullLanesGoesInALaneAtATimeAndIsExactlyTheBank)
{
    Rig rig (laneByLaneRate, laneByLaneBlock);
    auto& p = rig.processor;
    const auto before = fullBank (false);
    const auto bank = fullBank (true);
    const auto state = writeState (fieldsOf (bank, defaultParameterXml()));

    rig.install (before);
    rig.restore();
    ASSERT_EQ (firstLaneDiffering (p.getEngine(), before), -1);

    WatchingAudioThread audio (rig, []
                               { return true; });
    ASSERT_TRUE (waitFor ([&]
                          { return audio.blocks() > 0; }));

    rig.load (state);
    ASSERT_TRUE (waitFor ([&]
                          { return ! p.isRestoring(); }));
    audio.stop();

    EXPECT_EQ (p.getRejectedStates(), 0);
    EXPECT_EQ (firstLaneDiffering (p.getEngine(), bank), -1);
    EXPECT_EQ (p.getEngine().getSyncLength(), fullLane);
    EXPECT_TRUE (sameBank (readState (rig.save()).bank, bank));

    // The lanes were emptied first, then each came in on a block of its own.
    for (int lanes = 0; lanes < LoopEngine::numLanes; ++lanes)
        EXPECT_TRUE (audio.sawDuringRestore (lanes)) << lanes << " lanes in";

    // Nothing of the restore is left once the timer has run.
    p.timerCallback();
    EXPECT_EQ (p.getRestoreHandOff().getRetiredPackets(), nullptr);
    EXPECT_EQ (p.getRestoreHandOff().getPendingPacket(), nullptr);

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        EXPECT_EQ (p.getRestoreHandOff().getPendingPart (lane), nullptr);
}

TEST (LaneByLaneRestore, EachLoopComesBackToItsPlaceInTheSong)
{
    Rig rig (laneByLaneRate, laneByLaneBlock);
    auto& p = rig.processor;
    auto bank = fullBank (true);

    for (size_t k = 0; k < bank.clips.size(); ++k)
        bank.clips[k].anchorBar = 3 + (std::int64_t) k;

    juce::MemoryBlock state;
    StateFormat::write (state, bank, p.getValueTree().copyState());

    WatchingAudioThread audio (rig, []
                               { return true; });
    ASSERT_TRUE (waitFor ([&]
                          { return audio.blocks() > 0; }));

    rig.load (state);
    ASSERT_TRUE (waitFor ([&]
                          { return ! p.isRestoring(); }));
    audio.stop();

    ASSERT_EQ (firstLaneDiffering (p.getEngine(), bank), -1);

    for (int k = 0; k < LoopEngine::numLanes; ++k)
        EXPECT_EQ (p.getEngine().viewLane (k).anchorBar(), 3 + k) << k;

    const auto block = rig.save();
    const auto saved = StateFormat::read (block.getData(), (int) block.getSize(), p.getValueTree());
    ASSERT_TRUE (saved.wasAccepted());

    for (size_t k = 0; k < bank.clips.size(); ++k)
        EXPECT_EQ (saved.contents.bank->clips[k].anchorBar, bank.clips[k].anchorBar) << k;
}

TEST (LaneByLaneRestore, ARefusedStateLeavesTheLoopsAsTheyWere)
{
    Rig rig (laneByLaneRate, laneByLaneBlock);
    auto& p = rig.processor;
    const auto before = fullBank (false);
    const auto fields = fieldsOf (fullBank (true), defaultParameterXml());

    rig.install (before);
    rig.restore();

    WatchingAudioThread audio (rig, []
                               { return true; });
    ASSERT_TRUE (waitFor ([&]
                          { return audio.blocks() > 0; }));

    // Each fault lies in the last lane or after it: the whole block is read before a lane goes in.
    struct Damage
    {
        const char* what;
        std::function<void (StateFields&)> apply;
        StateFormat::Refusal refusal;
    };

    const std::vector<Damage> damages {
        { "cut in the last lane's samples", [] (StateFields& s)
          { s.cut = Cut::inRightSamples; s.cutLane = 5; },
          StateFormat::Refusal::cutShort },
        { "last lane too long", [] (StateFields& s)
          { s.lanes[5].count = fullLane + 1; },
          StateFormat::Refusal::laneRecord },
        { "no end marker", [] (StateFields& s)
          { s.endMarker = 0; },
          StateFormat::Refusal::endMarker },
    };

    for (const auto& damage : damages)
    {
        SCOPED_TRACE (damage.what);
        auto damaged = fields;
        damage.apply (damaged);
        const auto state = writeState (damaged);
        const auto rejected = p.getRejectedStates();

        const auto result = p.loadState (state.getData(), (int) state.getSize());
        EXPECT_EQ (result.getErrorMessage(), StateFormat::describe (damage.refusal));
        EXPECT_EQ (p.getRejectedStates(), rejected + 1);
        EXPECT_FALSE (p.isRestoring());
        EXPECT_EQ (p.getRestoreHandOff().getPendingPacket(), nullptr);

        const auto blocks = audio.blocks();
        ASSERT_TRUE (waitFor ([&]
                              { return audio.blocks() > blocks + 2; }));
        EXPECT_EQ (firstLaneDiffering (p.getEngine(), before), -1);
    }

    audio.stop();
    EXPECT_TRUE (sameBank (p.capture(), before));
}

TEST (LaneByLaneRestore, ASaveWhileLanesAreStillOnTheirWayGivesTheBankBeingRestored)
{
    Rig rig (laneByLaneRate, laneByLaneBlock);
    auto& p = rig.processor;
    const auto bank = fullBank (true);
    const auto state = writeState (fieldsOf (bank, defaultParameterXml()));

    // Blocks run until three of the bank's lanes are in, then stop, as a host's audio can:
    // the restore hands the other three over without waiting any longer.
    WatchingAudioThread audio (rig, [&]
                               { return lanesHolding (p.getEngine()) < 3; });
    ASSERT_TRUE (waitFor ([&]
                          { return audio.blocks() > 0; }));

    rig.load (state);
    ASSERT_TRUE (p.isRestoring());
    EXPECT_EQ (lanesHolding (p.getEngine()), 3);
    EXPECT_NE (p.getRestoreHandOff().getPendingPart (3), nullptr);

    // Saved meanwhile: the bank being restored, lanes in and lanes waiting alike, while
    // every lane stays silent.
    EXPECT_TRUE (sameBank (p.capture(), bank));
    EXPECT_TRUE (sameBank (readState (rig.save()).bank, bank));

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        EXPECT_FALSE (p.getEngine().viewLane (lane).isPlaying()) << "lane " << lane;

    // Then the blocks come back and the rest goes in.
    audio.stop();
    rig.restore();
    EXPECT_FALSE (p.isRestoring());
    EXPECT_EQ (firstLaneDiffering (p.getEngine(), bank), -1);
    EXPECT_TRUE (sameBank (p.capture(), bank));
}

TEST (LaneByLaneRestore, ABankAtAnotherRateGoesInAsTheWholeBankWould)
{
    // Written at twice the engine's rate: each lane is converted through a clip of its own.
    auto bank = patternBank (2.0 * laneByLaneRate, { 2 * fullLane, 5000, 0, 2 * fullLane - 3, 1, 77777 }, 2 * fullLane);
    bank.clips[3].cloneOf = 0;
    const auto state = writeState (fieldsOf (bank, defaultParameterXml()));

    Rig whole (laneByLaneRate, laneByLaneBlock);
    whole.load (state);
    whole.restore();

    Rig rig (laneByLaneRate, laneByLaneBlock);
    auto& p = rig.processor;
    WatchingAudioThread audio (rig, []
                               { return true; });
    ASSERT_TRUE (waitFor ([&]
                          { return audio.blocks() > 0; }));

    rig.load (state);
    ASSERT_TRUE (waitFor ([&]
                          { return ! p.isRestoring(); }));
    audio.stop();

    EXPECT_TRUE (audio.sawDuringRestore (1));
    EXPECT_TRUE (sameBank (p.capture(), whole.processor.capture()));
    EXPECT_EQ (p.getEngine().getSyncLength(), whole.processor.getEngine().getSyncLength());
}

TEST (LaneByLaneRestore, ANewRateWhileLanesAreOnTheirWayCarriesTheBankOver)
{
    const auto bank = fullBank (true);
    const auto state = writeState (fieldsOf (bank, defaultParameterXml()));

    // The same bank in whole and then carried over to the new rate, for comparison.
    Rig whole (laneByLaneRate, laneByLaneBlock);
    whole.install (bank);
    whole.restore();
    whole.processor.prepareToPlay (2.0 * laneByLaneRate, laneByLaneBlock);
    whole.restore();

    Rig rig (laneByLaneRate, laneByLaneBlock);
    auto& p = rig.processor;
    WatchingAudioThread audio (rig, [&]
                               { return lanesHolding (p.getEngine()) < 3; });
    ASSERT_TRUE (waitFor ([&]
                          { return audio.blocks() > 0; }));

    rig.load (state);
    ASSERT_TRUE (p.isRestoring());
    audio.stop();

    // The host stops the audio and starts it again at another rate: the lanes waiting and
    // those already in go over as one bank, converted from the bank being restored.
    p.prepareToPlay (2.0 * laneByLaneRate, laneByLaneBlock);
    rig.restore();
    EXPECT_FALSE (p.isRestoring());
    EXPECT_TRUE (sameBank (p.capture(), whole.processor.capture()));
    EXPECT_EQ (p.getEngine().getSampleRate(), 2.0 * laneByLaneRate);
}
