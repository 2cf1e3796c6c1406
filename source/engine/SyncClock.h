#pragma once

#include <algorithm>
#include <cmath>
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

//==============================================================================
/** Where the host stands at each block's start, as the lanes follow it: the host's own
    reports, carried forward by the samples played between them, and steadied.

    A host reports its position with a resolution of its own (Ardour in ticks of 1/1920
    of a quarter note, 12.5 samples at 120 BPM), and some hosts report it only when it
    changes (LV2). Taken as it comes, every block would put the lanes back by a few
    samples. Here a report that agrees with the position carried forward, within the
    host's resolution, is only a hint: the carried position stands, and only a drift
    that the reports show on average is taken up, a little every block. A report that
    disagrees (a jump, a loop region's return, a start) is a break: the position is the
    host's, and the lanes are put back in place. Audio thread only.
*/
class HostClock
{
public:
    /** What the host said for a block's first sample. */
    struct Report
    {
        double bar = 0.0;  // bars from the host's bar 0, with the fraction into this one
        double samplesPerBar = 0.0;
        double samplesPerQuarter = 0.0;
        int beatsPerBar = 4;  // the time signature's numerator
        bool playing = false;
        bool hasSample = false;  // the host gave its transport's position in samples too
        std::int64_t sample = 0;
    };

    /** Resolution of a host's quarter notes: positions come in ticks of 1/1920. */
    static constexpr double ticksPerQuarter = 1920.0;

    /** A block of `blockLength` samples starts, with the host's report for it or none (the
        position unchanged since the last, carried forward). False while no report ever came.
    */
    bool next (const Report* report, int blockLength) noexcept
    {
        const auto carriedBar = bar + (playing ? (double) lastBlock / barLength : 0.0);
        const auto carriedSample = sample + (playing ? lastBlock : 0);
        broke = false;
        lastBlock = blockLength;

        // The time the reports of a mean span, from its first.
        if (offsetCount > 0)
            windowSamples += blockLength;

        if (report == nullptr)
        {
            if (! known)
                return false;

            bar = carriedBar + takeStep() / barLength;
            sample = carriedSample;
            return true;
        }

        takeReport (*report, carriedBar, carriedSample);
        return true;
    }

    /** Forgets the host: the next report is a break. */
    void reset() noexcept { *this = {}; }

    bool isKnown() const noexcept { return known; }
    bool isPlaying() const noexcept { return playing; }

    /** The position broke at this block: the lanes go back in place. */
    bool hasBroken() const noexcept { return broke; }

    /** Bars from the host's bar 0 at this block's start, and the bar's length in samples. */
    double getBar() const noexcept { return bar; }
    double getSamplesPerBar() const noexcept { return barLength; }

    /** The last report's quarter note in samples and its time signature's numerator. */
    double getSamplesPerQuarter() const noexcept { return quarterLength; }
    int getBeatsPerBar() const noexcept { return beats; }

    /** The host's resolution in samples, as the last report had it. */
    double getTolerance() const noexcept { return tolerance; }

private:
    /** A report for this block: a break sets the position to it, else it counts towards the
        mean that shows a drift.
    */
    void takeReport (const Report& r, double carriedBar, std::int64_t carriedSample) noexcept
    {
        const auto offset = (r.bar - carriedBar) * r.samplesPerBar;

        // The host's ticks and a sample of rounding, and a tempo change within the last block
        // moves the report by up to a block's worth of the change.
        tolerance = r.samplesPerQuarter / ticksPerQuarter + 1.0;
        const auto allowance = tolerance + (known ? lastBlock * std::abs (1.0 - barLength / r.samplesPerBar) : 0.0);
        const auto sampleJumped = known && r.hasSample && hasSample && r.sample != carriedSample;

        broke = ! known || (r.playing && ! playing) || sampleJumped || ! (std::abs (offset) <= allowance);

        if (broke)
        {
            bar = r.bar;
            pending = 0.0;
            offsetSum = 0.0;
            offsetCount = 0;
            windowSamples = 0;
            settled = false;
        }
        else
        {
            // A new mean starts once the last correction is in, so none is counted twice.
            if (pending == 0.0)
                addToMean (offset, r.samplesPerQuarter);

            bar = carriedBar + takeStep() / r.samplesPerBar;
        }

        barLength = r.samplesPerBar;
        quarterLength = r.samplesPerQuarter;
        beats = r.beatsPerBar;
        playing = r.playing;
        hasSample = r.hasSample;
        sample = r.hasSample ? r.sample : carriedSample;
        known = true;
    }

    /** Reports scatter round the true position by the host's resolution: only their mean
        over a while says the carried position drifted, and that is taken up smoothly.
    */
    void addToMean (double offset, double samplesPerQuarter) noexcept
    {
        offsetSum += offset;

        // Many reports, or all a quarter note brought from a host that reports seldom. The first
        // mean after a break is a short one: the break took a single report as it came, off by
        // up to half a tick.
        if (++offsetCount < (settled ? reportsPerMean : reportsAfterBreak) && (double) windowSamples < samplesPerQuarter)
            return;

        // Ticks scatter a report evenly over one tick, by a standard deviation of
        // tick / sqrt (12): a mean twice its own scatter from zero is a drift.
        const auto mean = offsetSum / offsetCount;
        const auto scatter = 2.0 * (tolerance - 1.0) / std::sqrt (12.0 * offsetCount);
        pending = std::abs (mean) > driftLimit + scatter ? mean : 0.0;
        offsetSum = 0.0;
        offsetCount = 0;
        windowSamples = 0;
        settled = true;
    }

    /** This block's share of the correction still to make, in samples. */
    double takeStep() noexcept
    {
        const auto step = std::clamp (pending, -maxStepPerBlock, maxStepPerBlock);
        pending -= step;
        return step;
    }

    static constexpr int reportsPerMean = 256;
    static constexpr int reportsAfterBreak = 32;
    static constexpr double driftLimit = 0.25;      // samples
    static constexpr double maxStepPerBlock = 0.5;  // samples

    double bar = 0.0;
    double barLength = 1.0;
    double quarterLength = 1.0;
    double tolerance = 1.0;
    double pending = 0.0;
    double offsetSum = 0.0;
    std::int64_t sample = 0;
    std::int64_t windowSamples = 0;
    int offsetCount = 0;
    int lastBlock = 0;
    int beats = 4;
    bool known = false;
    bool playing = false;
    bool hasSample = false;
    bool broke = false;
    bool settled = false;
};
