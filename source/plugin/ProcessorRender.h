#pragma once

// What the processor's two render paths share: the block path in PluginProcessor.cpp and
// the sample-by-sample reference in tests/reference.

#include "PluginProcessor.h"

//==============================================================================
/** The block's views of its buses: the input, the main output and each enabled lane output. */
struct TorvelProcessor::BusViews
{
    BusViews (const juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer)
        : input (processor.getBusBuffer (buffer, true, 0)),
          main (processor.getBusBuffer (buffer, false, 0)),
          rightIn (input.getNumChannels() != 1 ? 1 : 0)
    {
    }

    bool canPlay() const noexcept { return main.getNumChannels() > 0 && input.getNumChannels() > 0; }

    /** Views the enabled lane buses and clears them: the host may leave anything in them. */
    void takeLaneBuses (const juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer) noexcept
    {
        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        {
            const auto* bus = processor.getBus (false, lane + 1);

            if (bus != nullptr && bus->getNumberOfChannels() > 0)
            {
                lanes[(size_t) lane] = processor.getBusBuffer (buffer, false, lane + 1);
                lanes[(size_t) lane].clear();
            }
        }
    }

    juce::AudioBuffer<float> input;
    juce::AudioBuffer<float> main;

    /** Empty for a lane whose bus is disabled. */
    std::array<juce::AudioBuffer<float>, LoopEngine::numLanes> lanes;

    /** The input channel that feeds the engine's right side: the left one of a mono input. */
    const int rightIn;
};

/** What the output stages glide towards during a block, and how fast, per sample. */
struct TorvelProcessor::MixTargets
{
    static constexpr float smoothing = 0.0015f;

    float dry;
    float gain;
    bool split;
};
