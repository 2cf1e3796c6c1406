#pragma once

#include "engine/Codes.h"

//==============================================================================
/** What the message thread asks of the audio thread through the command queue: a pedal
    press, or an operation on one lane or on all of them.
*/
struct Command
{
    enum class Kind
    {
        pedal,
        select,
        clear,
        muteAll
    };

    static constexpr Command pedal (Action action) noexcept  { return { Kind::pedal, (int) action }; }
    static constexpr Command select (int lane) noexcept      { return { Kind::select, lane }; }
    static constexpr Command clear (int lane) noexcept       { return { Kind::clear, lane }; }
    static constexpr Command muteAll() noexcept              { return { Kind::muteAll, 0 }; }

    constexpr Action action() const noexcept                 { return (Action) value; }
    constexpr int lane() const noexcept                      { return value; }

    constexpr bool operator== (const Command&) const = default;

    Kind kind = Kind::pedal;

    /** The pedal's action, or the lane. */
    int value = 0;
};
