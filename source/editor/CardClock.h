#pragma once

#include "engine/LaneCodes.h"

//==============================================================================
/** The times a card shows, from a lane's published status: a loop's length and the time
    into it as the loop plays them, at its morph mode's speed (a 4 s loop at half speed
    plays for 8 s). The rate knob does not count: it glides, and every figure would run
    with it while it moves.
*/
namespace CardClock
{
    /** How much longer a loop plays than it was recorded: 2 at half speed, 0.5 at double speed. */
    double playedFactor (MorphMode) noexcept;

    /** A loop of `length` samples as played, in seconds. A rate below one sample a second counts as one. */
    double playedSeconds (int length, double sampleRate, MorphMode) noexcept;

    /** Seconds played since the loop's start with its head at `position` (0 to 1 of the
        loop); a reversed loop starts at its end. Always below the played length.
    */
    double elapsedSeconds (float position, int length, double sampleRate, MorphMode) noexcept;

    /** The loop's played length over the sync period; 0 while no period runs. */
    double multiple (int length, int period, MorphMode) noexcept;
}
