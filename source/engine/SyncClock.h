#pragma once

#include <algorithm>
#include <cstdint>

//==============================================================================
/** The period that quantised operations wait for, and where the engine is in it.

    The first loop that closes sets the period; a restore sets it from the saved bank.
    Every sample the engine asks whether it stands on a boundary (the first sample of
    a period), where armed operations run. While no period runs there are no
    boundaries and the phase stays at 0. Audio thread only.

    Following a host, the period is the host's bar and every block starts it again where
    the host's position says (follow()); within a block the clock runs on by itself, and
    while held (a stopped transport the lanes follow) it stands, with no boundary.
*/
class SyncClock
{
public:
    /** The period in samples; 0 while none runs. */
    int getPeriod() const noexcept { return period; }

    /** Samples since the period was set. */
    std::uint64_t getPhase() const noexcept { return phase; }

    /** True on the first sample of every period: where armed operations run. */
    bool isBoundary() const noexcept
    {
        return period >= 1 && ! held && phase % (std::uint64_t) period == 0;
    }

    /** True while a period runs and this sample is not on a boundary: a quantised
        operation has to wait.
    */
    bool isBetweenBoundaries() const noexcept
    {
        return period >= 1 && (held || phase % (std::uint64_t) period != 0);
    }

    /** A loop that closes while no period runs sets it, starting on a boundary. */
    void adoptLoop (int length) noexcept
    {
        if (period == 0 && length >= 1)
        {
            period = length;
            phase = 0;
        }
    }

    /** Sets the period and starts it over, as a restore does. */
    void restart (int length) noexcept
    {
        period = length;
        phase = 0;
    }

    /** Forgets the period, and the host's bars with it. */
    void reset() noexcept
    {
        period = 0;
        phase = 0;
        following = false;
        held = false;
    }

    //==============================================================================
    /** Takes the host's bar: `barLength` samples, the next bar line `toNextBar` samples
        away (0: on one now), `bar` the number of the bar this sample is in.
    */
    void follow (int barLength, int toNextBar, std::int64_t bar) noexcept
    {
        period = std::max (1, barLength);
        const auto toNext = std::clamp (toNextBar, 0, period - 1);
        phase = (std::uint64_t) ((period - toNext) % period);
        firstBar = bar;
        following = true;
        held = false;
    }

    /** Stands still until the next follow(): no boundary, and quantised operations wait. */
    void hold() noexcept { held = following; }

    /** Runs on as the first loop's period would, from where the host left it. */
    void leaveHost() noexcept
    {
        following = false;
        held = false;
    }

    bool isFollowing() const noexcept { return following; }
    bool isHeld() const noexcept { return held; }

    /** The host's number of the bar this sample is in; 0 while not following. */
    std::int64_t getBar() const noexcept
    {
        return following ? firstBar + (std::int64_t) (phase / (std::uint64_t) period) : 0;
    }

    //==============================================================================
    /** Moves on by one sample. */
    void advance() noexcept
    {
        if (period > 0 && ! held)
            ++phase;
    }

    /** Moves on by a run of samples that started with `periodBefore`. A period adopted
        during the run can only have been adopted on its last sample, which then counts.
    */
    void advance (int samples, int periodBefore) noexcept
    {
        if (held)
            return;

        if (periodBefore > 0)
            phase += (std::uint64_t) samples;
        else if (period > 0)
            phase = 1;
    }

    /** Samples from now to the next boundary, this one included; 0 while no period runs. */
    int samplesToBoundary() const noexcept
    {
        if (period < 1 || held)
            return 0;

        const auto into = (int) (phase % (std::uint64_t) period);
        return into == 0 ? 0 : period - into;
    }

private:
    int period = 0;
    std::uint64_t phase = 0;
    std::int64_t firstBar = 0;
    bool following = false;
    bool held = false;
};
