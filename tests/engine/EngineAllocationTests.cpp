#include "EngineFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

//==============================================================================
/* Every global allocation and release goes through these replacements. While a
   thread has its trap armed, each one is counted; the engine's audio-thread calls
   must leave both counts at zero.
*/
namespace
{
    thread_local bool trapArmed = false;
    thread_local int trappedAllocations = 0;
    thread_local int trappedReleases = 0;

    void* allocate (std::size_t size, std::size_t alignment)
    {
        if (trapArmed)
            ++trappedAllocations;

        size = size == 0 ? 1 : size;
        void* p = alignment > alignof (std::max_align_t)
                    ? std::aligned_alloc (alignment, (size + alignment - 1) / alignment * alignment)
                    : std::malloc (size);

        if (p == nullptr)
            throw std::bad_alloc();

        return p;
    }

    void release (void* p) noexcept
    {
        if (p == nullptr)
            return;

        if (trapArmed)
            ++trappedReleases;

        std::free (p);
    }

    /** Arms the trap for the current thread for as long as it lives. */
    struct AllocationTrap
    {
        AllocationTrap() noexcept
        {
            trappedAllocations = 0;
            trappedReleases = 0;
            trapArmed = true;
        }

        ~AllocationTrap() noexcept { trapArmed = false; }
    };
}

void* operator new (std::size_t size)                                  { return allocate (size, 0); }
void* operator new[] (std::size_t size)                                { return allocate (size, 0); }
void* operator new (std::size_t size, std::align_val_t a)              { return allocate (size, (std::size_t) a); }
void* operator new[] (std::size_t size, std::align_val_t a)            { return allocate (size, (std::size_t) a); }
void operator delete (void* p) noexcept                                { release (p); }
void operator delete[] (void* p) noexcept                              { release (p); }
void operator delete (void* p, std::size_t) noexcept                   { release (p); }
void operator delete[] (void* p, std::size_t) noexcept                 { release (p); }
void operator delete (void* p, std::align_val_t) noexcept              { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept            { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept   { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }

//==============================================================================
TEST (EngineAllocation, TrapCountsAnAllocationAndARelease)
{
    int allocations = 0, releases = 0;

    {
        const AllocationTrap trap;
        int* volatile p = new int (7);   // volatile: the pair may not be optimised away
        delete p;
        allocations = trappedAllocations;
        releases = trappedReleases;
    }

    EXPECT_EQ (allocations, 1);
    EXPECT_EQ (releases, 1);
}

TEST (EngineAllocation, AudioThreadCallsNeitherAllocateNorFreeThroughAWholeSession)
{
    // 8 kHz keeps the 30-second first pass that fills its lane short to run.
    auto engine = preparedEngine (8000.0);
    auto& e = *engine;

    // Made on the message side before the trap: a bank to restore at the end.
    auto donor = preparedEngine (8000.0);
    recordLoop (*donor, 0, 3000, Noise {});
    recordLoop (*donor, 2, 5000, Sine {});
    const auto bank = donor->snapshot();

    const auto knobs = busyKnobs();
    Noise input;
    int allocations = 0, releases = 0, finishedBlocks = 0;
    bool restored = false;

    // One 256-sample block the way the processor runs it: clone copy first, then the
    // block's commands, the samples, and the published status.
    const auto block = [&] (auto&& commands)
    {
        e.beginBlock (blockCopy);
        commands();

        for (int i = 0; i < 256; ++i)
            e.process (input (i), knobs);

        e.publish();
        ++finishedBlocks;
    };

    const auto blocks = [&] (int count) { for (int i = 0; i < count; ++i) block ([] {}); };

    {
        const AllocationTrap trap;

        block ([&] { actOn (e, 0, Action::record, true); });        // first phrase, at once
        blocks (8);
        block ([&] { actOn (e, 0, Action::record, true); });        // closes: the sync period
        block ([&] { actOn (e, 1, Action::record, true); });        // armed start
        blocks (12);
        block ([&] { actOn (e, 1, Action::record, true); });        // armed close
        blocks (12);
        block ([&] { actOn (e, 0, Action::record, false); });       // overdub
        blocks (4);
        block ([&] { actOn (e, 0, Action::record, false); e.action (Action::next, false); });
        block ([&] { actOn (e, 1, Action::play, true); actOn (e, 1, Action::play, true); });   // arm, cancel
        block ([&] { actOn (e, 1, Action::clone, false); });        // clone lane 1 into lane 2
        block ([&] { e.clear (1); actOn (e, 2, Action::record); });  // both refused
        blocks (6);
        block ([&] { e.beginClone (0); });                               // into lane 3
        blocks (6);
        block ([&] { e.setScene (true); actOn (e, 2, Action::play, false); });   // take
        blocks (4);
        block ([&] { e.execute (0, LaneOp::playMute); e.execute (3, LaneOp::take); });
        block ([&] { e.setScene (false); e.muteAll(); });
        block ([&] { actOn (e, 4, Action::record, false); });       // a first pass that fills its lane
        blocks (e.getCapacity() / 256 + 2);
        block ([&] { actOn (e, 5, Action::record, false); });
        blocks (1);
        block ([&] { e.muteAll(); e.clear (4); e.clear (9); e.clear (-1); });

        // A restore as the processor runs it: reset, then one chunk per block.
        e.reset();

        int lane = 0, position = 0;

        for (int i = 0; i < 10 && ! restored; ++i)
            block ([&] { restored = e.importChunk (bank, lane, position, blockCopy); });

        blocks (4);

        allocations = trappedAllocations;
        releases = trappedReleases;
    }

    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (releases, 0);

    // The session went where it was meant to.
    EXPECT_TRUE (restored);
    EXPECT_GT (finishedBlocks, e.getCapacity() / 256);
    EXPECT_EQ (e.getTrack (0).length, 3000);
    EXPECT_EQ (e.getTrack (2).length, 5000);
    EXPECT_EQ (e.getTrack (4).length, 0);
}
