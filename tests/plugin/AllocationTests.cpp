#include <gtest/gtest.h>

#include "ProcessorFixtures.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

//==============================================================================
// The allocation trap: while `armed` is set, every allocation and every free on any
// thread is counted. operator new and delete are replaced for the whole executable.
// JUCE's containers allocate with malloc rather than new, so outside AddressSanitizer
// (which owns malloc itself) the C allocator is replaced as well, forwarding to glibc's.
#if defined (__has_feature)
 #if __has_feature (address_sanitizer)
  #define TORVEL_TRAP_MALLOC 0
 #endif
#endif

#if ! defined (TORVEL_TRAP_MALLOC)
 #if defined (__SANITIZE_ADDRESS__) || ! defined (__GLIBC__)
  #define TORVEL_TRAP_MALLOC 0
 #else
  #define TORVEL_TRAP_MALLOC 1
 #endif
#endif

namespace
{
    std::atomic<bool> armed { false };
    std::atomic<int> allocations { 0 };
    std::atomic<int> frees { 0 };

    void countAllocation() noexcept
    {
        if (armed.load (std::memory_order_relaxed))
            allocations.fetch_add (1, std::memory_order_relaxed);
    }

    void countFree (void* p) noexcept
    {
        if (p != nullptr && armed.load (std::memory_order_relaxed))
            frees.fetch_add (1, std::memory_order_relaxed);
    }
}

#if TORVEL_TRAP_MALLOC
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);

    void* malloc (size_t size) noexcept                          { countAllocation(); return __libc_malloc (size); }
    void* calloc (size_t count, size_t size) noexcept            { countAllocation(); return __libc_calloc (count, size); }
    void* realloc (void* p, size_t size) noexcept                { countAllocation(); return __libc_realloc (p, size); }
    void* memalign (size_t alignment, size_t size) noexcept      { countAllocation(); return __libc_memalign (alignment, size); }
    void* aligned_alloc (size_t alignment, size_t size) noexcept { countAllocation(); return __libc_memalign (alignment, size); }
    void free (void* p) noexcept                                 { countFree (p); __libc_free (p); }

    int posix_memalign (void** result, size_t alignment, size_t size) noexcept
    {
        countAllocation();
        *result = __libc_memalign (alignment, size);
        return *result != nullptr ? 0 : 12;   // ENOMEM
    }
}

namespace
{
    // operator new is counted once, here, not again by the replaced malloc.
    void* rawAllocate (std::size_t size) noexcept                        { return __libc_malloc (size == 0 ? 1 : size); }
    void* rawAllocate (std::size_t size, std::size_t alignment) noexcept { return __libc_memalign (alignment, size == 0 ? 1 : size); }
    void rawFree (void* p) noexcept                                      { __libc_free (p); }
}
#else
namespace
{
    void* rawAllocate (std::size_t size) noexcept                        { return std::malloc (size == 0 ? 1 : size); }
    void* rawAllocate (std::size_t size, std::size_t alignment) noexcept { return std::aligned_alloc (alignment, (size + alignment - 1) / alignment * alignment); }
    void rawFree (void* p) noexcept                                      { std::free (p); }
}
#endif

namespace
{
    void* allocateOrThrow (std::size_t size)
    {
        countAllocation();

        if (auto* p = rawAllocate (size))
            return p;

        throw std::bad_alloc();
    }

    void* allocateAlignedOrThrow (std::size_t size, std::align_val_t alignment)
    {
        countAllocation();

        if (auto* p = rawAllocate (size, (std::size_t) alignment))
            return p;

        throw std::bad_alloc();
    }

    void release (void* p) noexcept
    {
        countFree (p);
        rawFree (p);
    }
}

void* operator new (std::size_t size)                                                  { return allocateOrThrow (size); }
void* operator new[] (std::size_t size)                                                { return allocateOrThrow (size); }
void* operator new (std::size_t size, std::align_val_t a)                              { return allocateAlignedOrThrow (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a)                            { return allocateAlignedOrThrow (size, a); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept                  { countAllocation(); return rawAllocate (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept                { countAllocation(); return rawAllocate (size); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept   { countAllocation(); return rawAllocate (size, (std::size_t) a); }
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { countAllocation(); return rawAllocate (size, (std::size_t) a); }

void operator delete (void* p) noexcept                                                { release (p); }
void operator delete[] (void* p) noexcept                                              { release (p); }
void operator delete (void* p, std::size_t) noexcept                                   { release (p); }
void operator delete[] (void* p, std::size_t) noexcept                                 { release (p); }
void operator delete (void* p, std::align_val_t) noexcept                              { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept                            { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept                 { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept               { release (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept                         { release (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept                       { release (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept       { release (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept     { release (p); }

//==============================================================================
namespace
{
    constexpr double twoPi = 6.283185307179586;

    float guitar (juce::int64 n, int ch)
    {
        return (float) (0.3 * std::sin (twoPi * (ch == 0 ? 196.0 : 294.0) * (double) n / ProcessorRig::defaultRate));
    }

    /** A rig whose every processBlock call runs with the trap armed. */
    struct TrappedRig  : public ProcessorRig
    {
        explicit TrappedRig (RigBuses buses = {})  : ProcessorRig (buses)
        {
            keepOutput = false;
            aroundBlock = [] (bool blockRuns) { armed.store (blockRuns); };
        }
    };

    void resetTrap()
    {
        allocations = 0;
        frees = 0;
    }

    void expectNoAllocation()
    {
        EXPECT_EQ (allocations.load(), 0) << "allocations on the audio path";
        EXPECT_EQ (frees.load(), 0) << "frees on the audio path";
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
    void playSession (ProcessorRig& rig)
    {
        rig.set ("split", 1.0f);
        rig.set ("l1_echo", 0.5f);
        rig.set ("l1_dirt", 0.4f);

        rig.pressPedal (Action::record, guitar);
        rig.run (30, guitar);
        rig.pressPedal (Action::record, guitar);          // first loop: 32 blocks
        rig.pressPedal (Action::record, guitar);          // overdub, armed for the boundary
        rig.run (40, guitar);
        rig.pressPedal (Action::record, guitar);          // overdub off at the next boundary
        rig.run (34, guitar);
        EXPECT_FALSE (rig.track (0).overdubbing);

        rig.post (Command::pedal (Action::clone));                         // into lane 2, 4096 samples per block
        rig.run (6, guitar);
        rig.post (Command::pedal (Action::morph));
        rig.post (Command::pedal (Action::morph));
        rig.post (Command::pedal (Action::morph));                         // lane 2 now stutters
        rig.run (4, guitar);

        rig.processor.learnSlot = 1;                          // Next loop learns controller 64
        rig.sendMidi (juce::MidiMessage::controllerEvent (1, 64, 127), 17);
        rig.sendMidi (juce::MidiMessage::controllerEvent (1, 64, 0), 90);
        rig.run (1, guitar);
        rig.set ("midi1", 165.0f);                            // note 37 plays Record / Overdub
        rig.sendMidi (juce::MidiMessage::controllerEvent (3, 64, 127), 100);   // Next: lane 3
        rig.sendMidi (juce::MidiMessage::noteOn (2, 37, (juce::uint8) 99), 140);
        rig.sendMidi (juce::MidiMessage::noteOn (2, 37, (juce::uint8) 0), 141);
        rig.run (40, guitar);
        rig.sendMidi (juce::MidiMessage::noteOn (5, 37, (juce::uint8) 80), 3);
        rig.sendMidi (juce::MidiMessage::pitchWheel (1, 9000), 4);
        rig.run (40, guitar);
        EXPECT_GT (rig.track (2).length, 0);
        EXPECT_FALSE (rig.track (2).recording);

        rig.set ("scene", 1.0f);
        rig.post (Command::select (0));
        rig.post (Command::pedal (Action::play));                          // take lane 1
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
TEST (TorvelAllocation, TrapCountsNewAndMallocWhileArmed)
{
    resetTrap();
    armed = true;
    auto numbers = std::make_unique<std::vector<int>> (10);
    juce::HeapBlock<float> samples (64);
    numbers.reset();
    armed = false;

    EXPECT_GE (allocations.load(), 2 + TORVEL_TRAP_MALLOC);
    EXPECT_GE (frees.load(), 2);
    resetTrap();
}

TEST (TorvelAllocation, BlockCallbackNeverAllocatesThroughAWholeSession)
{
    TrappedRig rig (splitBuses());
    resetTrap();
    playSession (rig);

    expectNoAllocation();

    // The session did what it says, so the trap watched the paths that matter.
    EXPECT_EQ (rig.value ("midi0"), 64.0f);
    EXPECT_EQ (rig.track (1).cloneOf, 0);
    EXPECT_GT (rig.track (1).length, 0);
    EXPECT_EQ (rig.value ("l2_mode"), 3.0f);
    EXPECT_EQ (rig.track (2).length, 0);
    EXPECT_GT (rig.position, 250 * rig.blockSize);
}

TEST (TorvelAllocation, RestoringAStateAllocatesNothingOnTheAudioThread)
{
    juce::MemoryBlock state;

    TrappedRig rig (splitBuses());
    resetTrap();

    {
        TrappedRig source;
        playSession (source);
        source.processor.getStateInformation (state);
    }

    rig.run (2, guitar);

    // A first restore, replaced by a second while it is being imported.
    rig.processor.setStateInformation (state.getData(), (int) state.getSize());
    rig.run (2, guitar);
    ASSERT_TRUE (rig.processor.restoring.load());
    rig.processor.setStateInformation (state.getData(), (int) state.getSize());

    int blocks = 0;

    while (rig.processor.restoring.load() && blocks < 1000)
    {
        rig.run (1, guitar);
        ++blocks;
    }

    EXPECT_FALSE (rig.processor.restoring.load());
    EXPECT_GT (blocks, 3);

    // The message thread frees the retired packets; the audio thread only kept going.
    rig.processor.timerCallback();
    rig.pressPedal (Action::play, guitar);
    rig.run (10, guitar);

    expectNoAllocation();
    EXPECT_GT (rig.track (0).length, 0);
    EXPECT_EQ (rig.processor.retiredPackets.load(), nullptr);
}
