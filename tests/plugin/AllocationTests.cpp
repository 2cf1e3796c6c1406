#include <gtest/gtest.h>

#include "../editor/EditorRig.h"
#include "HostPlayHead.h"

#include <cmath>
#include <iostream>
#include <mutex>
#include <thread>

// Every allocation and free on any thread is counted while a block runs, and with the
// window open every lock the audio thread takes.
#include "AllocationTrap.h"
#include "LockTrap.h"

//==============================================================================
namespace
{
    constexpr double twoPi = 6.283185307179586;

    float guitar (juce::int64 n, int ch)
    {
        return (float) (0.3 * std::sin (twoPi * (ch == 0 ? 196.0 : 294.0) * (double) n / ProcessorRig::defaultRate));
    }

    /** A rig whose every processBlock call runs with the trap armed. */
    struct TrappedRig : public ProcessorRig
    {
        explicit TrappedRig (RigBuses buses = {})
            : ProcessorRig (buses)
        {
            keepOutput = false;
            aroundBlock = [] (bool blockRuns)
            {
                if (blockRuns)
                    AllocationTrap::arm (AllocationTrap::Threads::all);
                else
                    AllocationTrap::disarm();
            };
        }
    };

    void expectNoAllocation()
    {
        EXPECT_EQ (AllocationTrap::allocations(), 0) << "allocations on the audio path";
        EXPECT_EQ (AllocationTrap::frees(), 0) << "frees on the audio path";
    }

    RigBuses splitBuses()
    {
        RigBuses buses;
        buses.lanes[1] = true;
        buses.lanes[2] = true;
        return buses;
    }

    /** Record, overdub, clone, morph, MIDI learn and dispatch, scene take, mute all and
        clear, with sync on so that lane operations also wait for boundaries.
    */
    template <typename AnyRig>
    void playSession (AnyRig& rig)
    {
        rig.set ("split", 1.0f);
        rig.set ("l1_echo", 0.5f);
        rig.set ("l1_dirt", 0.4f);

        rig.pressPedal (Action::record, guitar);
        rig.run (30, guitar);
        rig.pressPedal (Action::record, guitar);  // first loop: 32 blocks
        rig.pressPedal (Action::record, guitar);  // overdub, armed for the boundary
        rig.run (40, guitar);
        rig.pressPedal (Action::record, guitar);  // overdub off at the next boundary
        rig.run (34, guitar);
        EXPECT_FALSE (rig.lane (0).isOverdubbing());

        rig.post (Command::pedal (Action::clone));  // into lane 2, 4096 samples per block
        rig.run (6, guitar);
        rig.post (Command::pedal (Action::morph));
        rig.post (Command::pedal (Action::morph));
        rig.post (Command::pedal (Action::morph));  // lane 2 now stutters
        rig.run (4, guitar);

        rig.processor.setLearnSlot (1);  // Next loop learns controller 64
        rig.sendMidi (juce::MidiMessage::controllerEvent (1, 64, 127), 17);
        rig.sendMidi (juce::MidiMessage::controllerEvent (1, 64, 0), 90);
        rig.run (1, guitar);
        rig.set ("midi1", 165.0f);                                            // note 37 plays Record / Overdub
        rig.sendMidi (juce::MidiMessage::controllerEvent (3, 64, 127), 100);  // Next: lane 3
        rig.sendMidi (juce::MidiMessage::noteOn (2, 37, (juce::uint8) 99), 140);
        rig.sendMidi (juce::MidiMessage::noteOn (2, 37, (juce::uint8) 0), 141);
        rig.run (40, guitar);
        rig.sendMidi (juce::MidiMessage::noteOn (5, 37, (juce::uint8) 80), 3);
        rig.sendMidi (juce::MidiMessage::pitchWheel (1, 9000), 4);
        rig.run (40, guitar);
        EXPECT_GT (rig.lane (2).length(), 0);
        EXPECT_FALSE (rig.lane (2).isRecording());

        rig.set ("scene", 1.0f);
        rig.post (Command::select (0));
        rig.post (Command::pedal (Action::play));  // take lane 1
        rig.run (40, guitar);
        rig.set ("scene", 0.0f);
        rig.post (Command::muteAll());
        rig.run (3, guitar);
        rig.post (Command::clear (2));
        rig.post (Command::pedal (Action::next));
        rig.post (Command::pedal (Action::play));
        rig.run (20, guitar);
    }
}

//==============================================================================
namespace
{
    /** The processor as a host runs it with its window open: the block callback on a thread
        of its own, the real editor on this one, the message thread, which runs its timers
        and messages, the processor's included, while it waits for blocks. Only the audio
        thread is trapped, for allocations and for locks. The script's own steps (setting
        parameters, posting commands, MIDI, states) run here, between the blocks they ask for.
    */
    class HostedSession
    {
    public:
        HostedSession()
        {
            rig.keepOutput = false;
            rig.aroundBlock = [] (bool blockRuns)
            {
                if (blockRuns)
                {
                    AllocationTrap::arm();
                    LockTrap::arm();
                }
                else
                {
                    AllocationTrap::disarm();
                    LockTrap::disarm();
                }
            };

            editor.reset (dynamic_cast<TorvelEditor*> (processor.createEditor()));

            // On a screen, the window is on the desktop as well; without one it is painted only.
            if (EditorTesting::haveScreen())
            {
                editor->addToDesktop (0);
                editor->setVisible (true);
            }

            audio = std::thread ([this]
                                 { runBlocks(); });
        }

        ~HostedSession()
        {
            stop();
            editor.reset();
            serviceMessages();
        }

        /** Lets the audio thread run this many more blocks, and serves the window meanwhile. */
        void run (int blocks, const Signal& = silence)
        {
            requested.fetch_add (blocks, std::memory_order_release);
            auto painted = false;

            while (done.load (std::memory_order_acquire) < requested.load())
            {
                serviceMessages();

                if (! std::exchange (painted, true))
                    juce::ignoreUnused (editor->createComponentSnapshot (editor->getLocalBounds()));
            }

            serviceMessages();
        }

        void stop()
        {
            quit.store (true);

            if (audio.joinable())
                audio.join();
        }

        void set (const juce::String& id, float value) { rig.set (id, value); }
        bool post (Command command) { return rig.post (command); }
        void sendMidi (const juce::MidiMessage& message, int position) { rig.sendMidi (message, position); }
        juce::MemoryBlock save() { return rig.save(); }
        void load (const juce::MemoryBlock& state) { rig.load (state); }
        LoopEngine::LaneView lane (int index) const { return rig.lane (index); }

        void pressPedal (Action pedal, const Signal& signal = silence)
        {
            set (Parameters::pedalID ((int) pedal), 1.0f);
            run (1, signal);
            set (Parameters::pedalID ((int) pedal), 0.0f);
            run (1, signal);
        }

        /** A parameter's plain value as the host and the window see it. */
        float hostValue (const juce::String& id)
        {
            auto* const parameter = processor.getValueTree().getParameter (id);
            return parameter->convertFrom0to1 (parameter->getValue());
        }

        ProcessorRig rig;
        TorvelProcessor& processor { rig.processor };

    private:
        void serviceMessages()
        {
            for (int i = 0; i < 100 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
            {
            }

            processor.timerCallback();

            if (editor != nullptr)
                editor->timerCallback();

            std::this_thread::yield();
        }

        void runBlocks()
        {
            while (! quit.load())
            {
                if (done.load() < requested.load (std::memory_order_acquire))
                {
                    rig.run (1, guitar);
                    done.fetch_add (1, std::memory_order_release);
                }
                else
                {
                    std::this_thread::yield();
                }
            }
        }

        std::unique_ptr<TorvelEditor> editor;
        std::atomic<int> requested { 0 }, done { 0 };
        std::atomic<bool> quit { false };
        std::thread audio;
    };
}

//==============================================================================
TEST (TorvelAllocation, TrapCountsNewAndMallocWhileArmed)
{
    for (const auto threads : { AllocationTrap::Threads::calling, AllocationTrap::Threads::all })
    {
        SCOPED_TRACE (threads == AllocationTrap::Threads::all ? "every thread" : "this thread");
        int allocations = 0, frees = 0;

        {
            const AllocationTrap::Scope trap (threads);
            auto numbers = std::make_unique<std::vector<int>> (10);
            juce::HeapBlock<float> samples (64);
            numbers.reset();
            allocations = trap.allocations();
            frees = trap.frees();
        }

        EXPECT_GE (allocations, 2 + (AllocationTrap::trapsMalloc ? 1 : 0));
        EXPECT_GE (frees, 2);
    }

    // Disarmed, nothing more is counted.
    const auto before = AllocationTrap::allocations();
    int* volatile unwatched = new int (3);  // volatile: the pair may not be optimised away
    delete unwatched;
    EXPECT_EQ (AllocationTrap::allocations(), before);
    AllocationTrap::reset();
}

TEST (TorvelAllocation, BlockCallbackNeverAllocatesThroughAWholeSession)
{
    TrappedRig rig (splitBuses());
    AllocationTrap::reset();
    playSession (rig);

    expectNoAllocation();

    // The session did what it says, so the trap watched the paths that matter.
    EXPECT_EQ (rig.value ("midi0"), 64.0f);
    EXPECT_EQ (rig.lane (1).cloneOf(), 0);
    EXPECT_GT (rig.lane (1).length(), 0);
    EXPECT_EQ (rig.value ("l2_mode"), 3.0f);
    EXPECT_EQ (rig.lane (2).length(), 0);
    EXPECT_GT (rig.position, 250 * rig.blockSize);

    // The meters' peaks were measured on every block the trap watched.
    const auto input = rig.processor.getLevels().take (PeakLevels::Tap::input);
    const auto output = rig.processor.getLevels().take (PeakLevels::Tap::output);
    EXPECT_NEAR (input[0], 0.3f, 0.001f);
    EXPECT_NEAR (input[1], 0.3f, 0.001f);
    EXPECT_GT (output[0], 0.0f);
    EXPECT_GT (output[1], 0.0f);
}

TEST (TorvelAllocation, ALatencyOffsetAllocatesNothingThroughAWholeSession)
{
    TrappedRig rig (splitBuses());
    rig.set (Parameters::latencyID, 20.0f);
    AllocationTrap::reset();
    playSession (rig);
    rig.processor.setAppLatency (700);  // the app's offset, set on the message thread
    rig.set ("sync", 0.0f);
    rig.post (Command::select (1));
    rig.pressPedal (Action::record, guitar);
    rig.pressPedal (Action::record, guitar);
    rig.post (Command::undo (1));  // in the overdub's tail
    rig.run (8, guitar);

    expectNoAllocation();
    EXPECT_EQ (rig.engine().getLatency(), 700);
    EXPECT_GT (rig.lane (1).length(), 0);
    EXPECT_EQ (rig.status (1).redoLayers.load(), 1);  // the pass, taken back
}

TEST (TorvelAllocation, UndoRedoAndFeedbackAllocateNothingThroughAScriptedSession)
{
    TrappedRig rig;
    AllocationTrap::reset();
    const auto pressPedal = [&rig] (int pedal)
    {
        rig.set (Parameters::pedalID (pedal), 1.0f);
        rig.run (1, guitar);
        rig.set (Parameters::pedalID (pedal), 0.0f);
        rig.run (1, guitar);
    };

    rig.set ("l1_feedback", 0.5f);
    rig.set ("l1_level", 1.1f);
    rig.pressPedal (Action::record, guitar);
    rig.run (30, guitar);
    rig.pressPedal (Action::record, guitar);  // a 32-block loop
    rig.pressPedal (Action::record, guitar);  // overdub at feedback 0.5
    rig.run (10, guitar);
    pressPedal (Parameters::undoPedal);  // ends the pass, completes its layer over blocks
    rig.run (4, guitar);
    const auto undone = rig.status (0).redoLayers.load();

    rig.processor.setLearnSlot (Parameters::redoPedal + 1);
    rig.sendMidi (juce::MidiMessage::controllerEvent (1, 30, 127), 5);
    rig.sendMidi (juce::MidiMessage::controllerEvent (1, 30, 0), 9);
    rig.run (1, guitar);
    rig.sendMidi (juce::MidiMessage::controllerEvent (1, 30, 127), 20);  // redo by MIDI
    rig.run (2, guitar);

    rig.post (Command::clear (0));  // its knobs go into the layer
    rig.run (2, guitar);
    rig.set ("l1_level", 0.4f);
    pressPedal (Parameters::undoPedal);  // and come back
    const auto levelBack = rig.value ("l1_level");
    pressPedal (Parameters::redoPedal);
    pressPedal (Parameters::redoPedal);  // nothing to redo
    rig.post (Command::undo (0));
    rig.post (Command::undo (0));
    rig.post (Command::undo (0));
    rig.post (Command::undo (0));  // the clear, the pass, the recording, then nothing
    rig.run (6, guitar);

    expectNoAllocation();

    EXPECT_EQ (undone, 1);
    EXPECT_EQ (rig.value ("midi6"), 30.0f);
    EXPECT_NEAR (levelBack, 1.1f, 1.0e-6f);
    EXPECT_EQ (rig.lane (0).length(), 0);
    EXPECT_EQ (rig.engine().getNotice(), Notice::nothingToUndo);
    EXPECT_GT (rig.position, 60 * rig.blockSize);
}

TEST (TorvelAllocation, RestoringAStateAllocatesNothingOnTheAudioThread)
{
    juce::MemoryBlock state;

    TrappedRig rig (splitBuses());
    AllocationTrap::reset();

    {
        TrappedRig source;
        playSession (source);
        state = source.save();
    }

    rig.run (2, guitar);

    // A restore replaced before the audio thread saw it, then one more: each is in
    // within its block, by exchanging buffers.
    rig.load (state);
    rig.load (state);
    rig.run (1, guitar);
    EXPECT_FALSE (rig.processor.isRestoring());
    rig.load (state);
    rig.run (1, guitar);
    EXPECT_FALSE (rig.processor.isRestoring());

    // A lane's import while the others play, the first replaced before it went in.
    Clip clip;
    clip.left.assign (3000, 0.1f);
    clip.right = clip.left;
    rig.processor.importLane (4, clip, 44100.0);
    rig.processor.importLane (4, clip, 48000.0);
    rig.run (1, guitar);
    EXPECT_EQ (rig.lane (4).length(), 3000);

    // The message thread frees the retired packets; the audio thread only kept going.
    rig.processor.timerCallback();
    rig.pressPedal (Action::play, guitar);
    rig.run (10, guitar);

    expectNoAllocation();
    EXPECT_GT (rig.lane (0).length(), 0);
    EXPECT_EQ (rig.processor.getRestoreHandOff().getRetiredPackets(), nullptr);
}

TEST (TorvelAllocation, ALaneByLaneRestoreAllocatesNothingOnTheAudioThread)
{
    juce::MemoryBlock state;

    {
        TrappedRig source;
        playSession (source);
        state = source.save();
    }

    // Blocks on a thread of their own, trapped there only: the restore runs here, between
    // them, and hands the bank over a lane at a time.
    ProcessorRig rig;
    rig.keepOutput = false;
    rig.aroundBlock = [] (bool blockRuns)
    {
        if (blockRuns)
        {
            AllocationTrap::arm();
            LockTrap::arm();
        }
        else
        {
            AllocationTrap::disarm();
            LockTrap::disarm();
        }
    };

    std::atomic<bool> quit { false };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&]
                       {
                           while (! quit.load())
                           {
                               rig.run (1, guitar);
                               blocks.fetch_add (1);
                           } });

    while (blocks.load() == 0)
        std::this_thread::yield();

    AllocationTrap::reset();
    LockTrap::reset();

    // One restore, then another over it while it may still be going in.
    rig.load (state);
    rig.load (state);

    while (rig.processor.isRestoring())
        std::this_thread::yield();

    const auto settled = blocks.load() + 4;

    while (blocks.load() < settled)
        std::this_thread::yield();

    quit.store (true);
    audio.join();

    expectNoAllocation();
    EXPECT_EQ (LockTrap::locks(), 0) << "locks on the audio path";
    EXPECT_GT (rig.lane (0).length(), 0);
    EXPECT_EQ (rig.processor.getRejectedStates(), 0);
}

TEST (TorvelAllocation, FollowingAHostAllocatesNothingThroughTempoChangesJumpsAndStops)
{
    TrappedRig rig;
    HostPlayHead head;
    head.setBar (0.5);
    rig.processor.setPlayHead (&head);
    rig.set ("sync_source", 1.0f);

    // A block's allocations count once the trap is armed: the playhead's query included.
    rig.aroundBlock = [&] (bool blockRuns)
    {
        if (blockRuns)
            return AllocationTrap::arm (AllocationTrap::Threads::all);

        AllocationTrap::disarm();
        head.advance (rig.blockSize, rig.sampleRate);
    };

    const auto runTo = [&] (double bar)
    {
        while (head.bar() < bar)
            rig.run (1, guitar);
    };

    rig.pressPedal (Action::record, guitar);
    runTo (1.5);
    rig.pressPedal (Action::record, guitar);
    runTo (2.2);
    rig.set ("l1_mode", 4.0f);
    head.bpm = 93.0;
    rig.run (100, guitar);
    head.setBar (7.3);
    head.loopStart = 4.0 * 7.0;
    head.loopEnd = 4.0 * 7.5;
    rig.run (300, guitar);

    for (const auto follow : { 1.0f, 0.0f })
    {
        rig.set ("follow_transport", follow);
        head.playing = false;
        rig.pressPedal (Action::play, guitar);
        rig.run (20, guitar);
        head.playing = true;
        rig.run (20, guitar);
    }

    // A host that reports in ticks, and only now and then, with a 7/8 bar start in fours.
    rig.set ("l1_mode", 0.0f);
    head.ticksPerQuarter = 1920.0;
    head.reportEvery = 8;
    head.barStartInFourQuarters = true;
    head.numerator = 7;
    head.denominator = 8;
    rig.run (600, guitar);

    rig.set ("sync_source", 0.0f);
    rig.run (10, guitar);

    expectNoAllocation();
    EXPECT_EQ (rig.lane (0).length(), 96000);
    rig.processor.setPlayHead (nullptr);
}

TEST (TorvelAllocation, LockTrapCountsOnlyTheArmedThread)
{
    if (! LockTrap::trapsLocks)
        GTEST_SKIP() << "locks are not counted in this build";

    std::mutex mutex;
    juce::CriticalSection section;
    LockTrap::reset();
    LockTrap::arm();
    mutex.lock();
    mutex.unlock();
    const juce::ScopedTryLock tried (section);
    LockTrap::disarm();
    EXPECT_EQ (LockTrap::locks(), 2);

    std::thread ([&mutex]
                 { const std::scoped_lock lock (mutex); })
        .join();
    EXPECT_EQ (LockTrap::locks(), 2);
    LockTrap::reset();
}

TEST (TorvelAllocation, TheAudioThreadNeitherAllocatesNorLocksWithTheWindowOpen)
{
    HostedSession session;
    AllocationTrap::reset();
    LockTrap::reset();

    playSession (session);

    // A clear's undo brings the lane's knobs back, and a restore replaces everything.
    session.set ("l1_level", 1.2f);
    session.set ("l1_pan", -0.5f);
    session.post (Command::clear (0));
    session.run (2, guitar);
    session.set ("l1_level", 0.3f);
    session.post (Command::undo (0));
    session.run (2, guitar);
    session.post (Command::select (1));
    session.run (1, guitar);
    const auto state = session.save();
    session.post (Command::select (4));
    session.pressPedal (Action::morph, guitar);
    session.load (state);
    session.run (4, guitar);
    session.stop();

    std::cout << "audio thread with the window open: " << AllocationTrap::allocations() << " allocations, "
              << AllocationTrap::frees() << " frees, "
              << (LockTrap::trapsLocks ? juce::String (LockTrap::locks()) + " locks" : juce::String ("locks not counted in this build")) << std::endl;
    expectNoAllocation();
    EXPECT_EQ (LockTrap::locks(), 0) << "locks on the audio path";

    // The engine's own changes reached the host's side of the parameters: learned, cloned,
    // morphed, brought back and restored.
    EXPECT_EQ (session.hostValue ("midi0"), 64.0f);
    EXPECT_EQ (session.hostValue ("l2_mode"), 3.0f);
    EXPECT_NEAR (session.hostValue ("l1_level"), 1.2f, 1.0e-6f);
    EXPECT_NEAR (session.hostValue ("l1_pan"), -0.5f, 1.0e-6f);
    EXPECT_EQ (session.hostValue ("selected"), 1.0f);
    EXPECT_EQ (session.hostValue ("l5_mode"), 0.0f);
    EXPECT_EQ (session.processor.getSelectedLane(), 1);
    EXPECT_FALSE (session.processor.isRestoring());
    EXPECT_GT (session.lane (0).length(), 0);
}
