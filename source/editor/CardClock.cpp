#include "CardClock.h"

#include <algorithm>
#include <cmath>

#include "engine/LaneDsp.h"

//==============================================================================
double CardClock::playedFactor (MorphMode mode) noexcept
{
    // The mode's own speed, as the engine's head glides to it at a rate of one.
    return 1.0 / std::abs ((double) LaneDsp::targetSpeed (1.0f, mode));
}

double CardClock::playedSeconds (int length, double sampleRate, MorphMode mode) noexcept
{
    return (double) std::max (length, 0) / std::max (sampleRate, 1.0) * playedFactor (mode);
}

double CardClock::elapsedSeconds (float position, int length, double sampleRate, MorphMode mode) noexcept
{
    const auto through = std::clamp ((double) position, 0.0, 1.0);
    const auto played = mode == MorphMode::reverse ? 1.0 - through : through;
    const auto total = playedSeconds (length, sampleRate, mode);

    // A reversed head at 0 stands on the loop's start again.
    return played >= 1.0 ? 0.0 : played * total;
}

double CardClock::multiple (int length, int period, MorphMode mode) noexcept
{
    if (period < 1 || length < 1)
        return 0.0;

    return (double) length * playedFactor (mode) / (double) period;
}
