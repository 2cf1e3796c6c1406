// Following a host's tempo: the sync period becomes its bar, and the lanes its position.

#include "LoopEngine.h"

#include "LaneDsp.h"

#include <algorithm>
#include <cmath>

namespace
{
    // A locked lane closes its distance from its place over this many samples, at most this
    // far from its tempo's speed (a few cents), so that a steer is never heard.
    constexpr double steerSamples = 2400.0;
    constexpr double maxSteer = 0.002;

    /** The distance from its place a locked lane is steered across, not put back: the host's
        resolution, with room for the lag of a steer behind a drift the clock takes up.
    */
    double lockReach (double tolerance) noexcept
    {
        return 4.0 * tolerance + 32.0;
    }
}

//==============================================================================
void LoopEngine::followHost (const HostTime& time, const std::array<Knobs, numLanes>& knobs) noexcept
{
    const auto barLength = time.samplesPerBar;

    if (! (barLength >= 1.0 && barLength <= (double) capacity && std::isfinite (time.bar)))
        return;

    // Within half a sample of a bar line counts as on it. A host's position in quarter
    // notes comes from whole samples, give or take its rounding: the next bar line is on
    // the first sample at or after it, with that rounding forgiven.
    const auto bar = std::floor (time.bar + 0.5 / barLength);
    const auto into = (time.bar - bar) * barLength;
    const auto toNextBar = into < 0.5 ? 0 : (int) std::ceil (barLength - into - 1.0e-4);

    sync.follow ((int) std::lround (barLength), toNextBar, (std::int64_t) bar);
    hostBarLength = barLength;

    for (int lane = 0; lane < numLanes; ++lane)
        followHostLane (lane, time, knobs[(size_t) lane]);
}

void LoopEngine::followHostLane (int lane, const HostTime& time, const Knobs& laneKnobs) noexcept
{
    auto& t = lanes[(size_t) lane];
    auto& nudge = hostNudges[(size_t) lane];
    nudge = 0.0f;

    if (t.state.length < 1 || t.state.recording || lane == cloneTarget)
        return;

    // A loop that arrived through undo or redo learns its bars from the period now.
    if (t.state.bars < 1)
        t.state.bars = barsOf (t.state.length);

    const auto locked = laneKnobs.mode == MorphMode::original && laneKnobs.rate == 1.0f;

    if (! locked && ! time.reanchor)
        return;

    const auto bars = (double) t.state.bars;
    auto intoLoop = std::fmod (time.bar - (double) t.state.anchorBar, bars);

    if (intoLoop < 0.0)
        intoLoop += bars;

    const auto length = (double) t.state.length;
    const auto place = LaneDsp::wrapPosition (intoLoop / bars * length, t.state.length);
    const auto ratio = length / (bars * time.samplesPerBar);

    // How far the head is behind its place, the short way round the loop.
    auto behind = place - t.state.readPos;

    if (behind > 0.5 * length)
        behind -= length;
    else if (behind < -0.5 * length)
        behind += length;

    // A locked lane near its place is steered there by its speed, never moved: a jump in
    // the read position is heard. Only a break, or a distance beyond what the host's
    // resolution and the clock's own smoothing allow, puts the head back.
    const auto steered = locked && ! time.reanchor && std::abs (behind) <= lockReach (time.tolerance);

    if (steered)
        nudge = (float) std::clamp (behind / steerSamples, -maxSteer, maxSteer);
    else
        t.state.readPos = place;

    // An overdub keeps writing where it was: its undo layer counts the positions it saved.
    if (! t.state.overdubbing)
        t.state.writePos = std::min (t.state.length - 1, (int) t.state.readPos);

    if (locked)
        t.state.speed = (float) ratio + nudge;
}

void LoopEngine::applyHostSpeeds (std::array<Knobs, numLanes>& knobs) const noexcept
{
    if (! sync.isFollowing() || hostBarLength < 1.0)
        return;

    for (int lane = 0; lane < numLanes; ++lane)
    {
        const auto& t = lanes[(size_t) lane];
        auto& k = knobs[(size_t) lane];

        if (t.state.length >= 1 && t.state.bars >= 1)
            k.rate = k.rate * (float) (t.state.length / (t.state.bars * hostBarLength)) + hostNudges[(size_t) lane];

        if (sync.isHeld())
            k.level = 0.0f;
    }
}
