#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "ChunkedChannel.h"
#include "LaneCodes.h"

//==============================================================================
/** Published status of one lane: written by the audio thread, read by the editor
    and the snapshot code, one atomic per value.
*/
struct LaneStatus
{
    static constexpr int overviewPoints = 96;

    std::atomic<int> length { 0 };
    std::atomic<LaneActivity> state { LaneActivity::idle };
    std::atomic<LaneOp> armed { LaneOp::none };
    std::atomic<int> cloneOf { -1 };
    std::atomic<MorphMode> mode { MorphMode::original };
    std::atomic<bool> playing { false };
    std::atomic<float> position { 0.0f };
    std::atomic<int> undoLayers { 0 };          // how many changes undo can take back
    std::atomic<int> redoLayers { 0 };          // how many redo can put back
    std::atomic<int> bars { 0 };                // following a host: the bars the loop spans
    std::atomic<std::int64_t> anchorBar { 0 };  // and the host's bar its start falls on
    std::array<std::atomic<float>, overviewPoints> overview {};

    /** Counts the redraws of the overview, so that a reader redraws its own picture of
        it only after a change.
    */
    std::atomic<std::uint32_t> overviewVersion { 0 };

    /** Redraws the overview from the first `length` samples of a lane's left channel,
        each point the peak of eight probes across its stretch; an empty or unallocated
        lane shows a flat line. Audio thread only.
    */
    void drawOverview (const ChunkedChannel* left, int length) noexcept;

    /** Shows a flat line. Audio thread only. */
    void clearOverview() noexcept;

    using Overview = std::array<float, overviewPoints>;

    /** What drawOverview() shows for a lane, measured anywhere: a restore measures it
        on the message side, where its probes' cache misses cost the audio thread nothing.
    */
    static Overview measureOverview (const ChunkedChannel* left, int length) noexcept;

    /** Shows a measured overview. Audio thread only. */
    void showOverview (const Overview& points) noexcept;
};
