#pragma once

#include <atomic>
#include <cstdint>

#include "LaneCodes.h"

//==============================================================================
/** What just happened, for the status line: an engine event or a notice. */
enum class EngineEvent : std::uint8_t
{
    none = 0,    // nothing yet
    notice = 1,  // value: the Notice (a refusal, or what a lane came to)
    recordingStarted = 2,
    loopClosed = 3,  // value: the loop's length in samples
    overdubOn = 4,
    overdubOff = 5,
    muted = 6,
    unmuted = 7,
    taken = 8,           // a scene take: this lane plays, the others are muted
    armed = 9,           // value: the LaneOp waiting for the boundary
    cancelled = 10,      // value: the LaneOp that waited
    morphed = 11,        // value: the MorphMode chosen
    cloneFinished = 12,  // value: the source lane
    allMuted = 13,
    undone = 14,  // value: the LayerKind taken back
    redone = 15   // value: the LayerKind put back
};

/** One event as published: what, on which lane (-1 for none), a value, and its number. */
struct EventReport
{
    EngineEvent event = EngineEvent::none;
    int lane = -1;
    int value = 0;

    /** Counts the reports, so that a reader tells a repeated one from the one it saw. */
    std::uint16_t sequence = 0;

    bool operator== (const EventReport&) const = default;
};

//==============================================================================
/** The newest event, published lock-free: the whole report is one 64-bit word, so a
    reader on any thread sees one report whole, never parts of two. One writer: the
    audio thread (or whoever owns the engine before it runs).
*/
class EventStore
{
public:
    /** The writer's side: numbers the report one after the last. */
    void post (EngineEvent event, int lane, int value) noexcept
    {
        const auto next = (std::uint16_t) (latest().sequence + 1);
        word.store (pack (event, lane, value, next), std::memory_order_release);
    }

    EventReport latest() const noexcept
    {
        return unpack (word.load (std::memory_order_acquire));
    }

private:
    // value in bits 0-31, lane + 1 in 32-39, event in 40-47, sequence in 48-63.
    static std::uint64_t pack (EngineEvent event, int lane, int value, std::uint16_t sequence) noexcept
    {
        return (std::uint64_t) (std::uint32_t) value | (std::uint64_t) (std::uint8_t) (lane + 1) << 32 | (std::uint64_t) event << 40 | (std::uint64_t) sequence << 48;
    }

    static EventReport unpack (std::uint64_t w) noexcept
    {
        return { (EngineEvent) (std::uint8_t) (w >> 40),
                 (int) (std::uint8_t) (w >> 32) - 1,
                 (int) (std::int32_t) (std::uint32_t) w,
                 (std::uint16_t) (w >> 48) };
    }

    std::atomic<std::uint64_t> word { 0 };

    static_assert (std::atomic<std::uint64_t>::is_always_lock_free);
};
