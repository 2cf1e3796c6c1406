#include <gtest/gtest.h>

#include "ProcessorFixtures.h"

#include <cmath>
#include <limits>

//==============================================================================
namespace
{
    using Tap = PeakLevels::Tap;

    /** A sine on one input channel only, silence on the other. */
    Signal sineOn (int channel, float level)
    {
        return [channel, level] (juce::int64 n, int ch)
        {
            return ch == channel ? level * std::sin ((float) n * 0.05f) : 0.0f;
        };
    }

    /** The largest magnitude of one channel's kept output. */
    float keptPeak (const ProcessorRig& rig, int channel)
    {
        float peak = 0.0f;

        for (const auto sample : rig.output[(size_t) channel])
            peak = std::max (peak, std::abs (sample));

        return peak;
    }
}

TEST (ProcessorLevels, HoldTheLargestPeakOfEachChannelUntilTaken)
{
    ProcessorRig rig;
    rig.set ("output", -24.0f);
    rig.set ("dry", 0.25f);

    rig.run (1, sineOn (0, 0.8f));
    rig.run (3, sineOn (0, 0.2f));
    rig.run (2, sineOn (1, 0.5f));

    // The raw input, before the dry level and the output gain, and the block's loudest, not its last.
    const auto input = rig.processor.getLevels().take (Tap::input);
    EXPECT_NEAR (input[0], 0.8f, 0.001f);
    EXPECT_NEAR (input[1], 0.5f, 0.001f);

    const auto output = rig.processor.getLevels().take (Tap::output);
    EXPECT_EQ (output[0], keptPeak (rig, 0));
    EXPECT_EQ (output[1], keptPeak (rig, 1));
    EXPECT_GT (output[1], 0.0f);

    // Taken, they start again from nothing.
    EXPECT_EQ (rig.processor.getLevels().take (Tap::input), (PeakLevels::Pair { 0.0f, 0.0f }));
    EXPECT_EQ (rig.processor.getLevels().take (Tap::output), (PeakLevels::Pair { 0.0f, 0.0f }));
}

TEST (ProcessorLevels, MonoBusesShowTheirOneChannelOnBothSidesAndPassOverNaN)
{
    RigBuses mono;
    mono.mono = true;
    ProcessorRig rig (mono);

    rig.run (2, [] (juce::int64 n, int)
             { return n == 7 ? std::numeric_limits<float>::quiet_NaN() : (n == 9 ? -0.6f : 0.1f); });

    const auto input = rig.processor.getLevels().take (Tap::input);
    EXPECT_EQ (input[0], 0.6f);
    EXPECT_EQ (input[1], 0.6f);

    const auto output = rig.processor.getLevels().take (Tap::output);
    EXPECT_EQ (output[0], keptPeak (rig, 0));
    EXPECT_EQ (output[1], output[0]);
    EXPECT_GT (output[0], 0.0f);
}
