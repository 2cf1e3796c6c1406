// Following a host's tempo: the sync period becomes its bar, and the lanes its position.

#include "LoopEngine.h"

#include "LaneDsp.h"

#include <algorithm>
#include <cmath>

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
    {
        auto& t = lanes[(size_t) lane];

        if (t.state.length < 1 || t.state.recording || lane == cloneTarget)
            continue;

        // A loop that arrived through undo or redo learns its bars from the period now.
        if (t.state.bars < 1)
            t.state.bars = barsOf (t.state.length);

        const auto& k = knobs[(size_t) lane];
        const auto locked = k.mode == MorphMode::original && k.rate == 1.0f;

        if (! locked && ! time.reanchor)
            continue;

        const auto bars = (double) t.state.bars;
        auto intoLoop = std::fmod (time.bar - (double) t.state.anchorBar, bars);

        if (intoLoop < 0.0)
            intoLoop += bars;

        t.state.readPos = LaneDsp::wrapPosition (intoLoop / bars * t.state.length, t.state.length);

        // An overdub keeps writing where it was: its undo layer counts the positions it saved.
        if (! t.state.overdubbing)
            t.state.writePos = std::min (t.state.length - 1, (int) t.state.readPos);

        if (locked)
            t.state.speed = (float) (t.state.length / (bars * barLength));
    }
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
            k.rate *= (float) (t.state.length / (t.state.bars * hostBarLength));

        if (sync.isHeld())
            k.level = 0.0f;
    }
}
