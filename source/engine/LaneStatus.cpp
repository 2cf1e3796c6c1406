/*
 * Turns a lane's left channel into a row of peaks: measuring fills a plain array, and showing or
 * clearing stores into the shared atomics, then raises the version.
 */
#include "LaneStatus.h"

#include <algorithm>
#include <cmath>

//==============================================================================
void LaneStatus::drawOverview (const ChunkedChannel* left, int length) noexcept
{
    if (length < 1 || left == nullptr)
    {
        clearOverview();
        return;
    }

    showOverview (measureOverview (left, length));
}

LaneStatus::Overview LaneStatus::measureOverview (const ChunkedChannel* left, int length) noexcept
{
    Overview points {};
    const auto n = length;

    if (n < 1 || left == nullptr)
        return points;

    for (int j = 0; j < overviewPoints; ++j)
    {
        float peak = 0.0f;

        for (int q = 0; q < 8; ++q)
        {
            // Computed in double, so a long lane cannot overflow: with n = 9600, j = 1 and q = 4
            // probe sample 150. Below 768 samples, probes repeat.
            const auto idx = std::min (n - 1, (int) ((j + q / 8.0) * n / overviewPoints));
            // A NaN sample fails the comparison inside max, so the peak so far stays.
            peak = std::max (peak, std::abs (left->read (idx)));
        }

        points[(size_t) j] = peak;
    }

    return points;
}

void LaneStatus::showOverview (const Overview& points) noexcept
{
    for (size_t j = 0; j < points.size(); ++j)
        overview[j].store (points[j]);

    // Raised after the stores, so a reader that acquires the new count sees these points or later
    // ones.
    overviewVersion.fetch_add (1, std::memory_order_release);
}

void LaneStatus::clearOverview() noexcept
{
    for (auto& point : overview)
        point.store (0.0f);

    overviewVersion.fetch_add (1, std::memory_order_release);
}
