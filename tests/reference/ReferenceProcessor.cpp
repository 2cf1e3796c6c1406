// The processor's reference rendering: the block callback with the engine and the output
// stage run one sample at a time. The block rendering tests compare processBlock with it.

#include "plugin/ProcessorRender.h"

#include <cmath>

// Inlined into the sample loop, which runs it for every sample.
forcedinline void TorvelProcessor::renderSample (BusViews& views, const MixTargets& targets,
                                                 const LaneKnobs& laneKnobs, int j) noexcept
{
    const std::array<float, 2> input { views.input.getSample (0, j), views.input.getSample (views.rightIn, j) };
    const auto frame = engine.processReferenceSample (input, laneKnobs);

    smoothedDry += MixTargets::smoothing * (targets.dry - smoothedDry);
    smoothedGain += MixTargets::smoothing * (targets.gain - smoothedGain);

    for (int ch = 0; ch < 2; ++ch)
    {
        const auto x = std::isfinite (input[(size_t) ch]) ? input[(size_t) ch] : 0.0f;
        auto mainMix = x * smoothedDry;

        // A lane with its own bus plays there, and in the main mix too unless split is on.
        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        {
            const auto sample = frame.lanes[(size_t) lane][(size_t) ch];
            auto& view = views.lanes[(size_t) lane];

            if (view.getNumChannels() > 0)
            {
                if (ch < view.getNumChannels())
                    view.setSample (ch, j, LoopEngine::fastTanh (sample * smoothedGain));

                if (! targets.split)
                    mainMix += sample;
            }
            else
            {
                mainMix += sample;
            }
        }

        if (ch < views.main.getNumChannels())
            views.main.setSample (ch, j, LoopEngine::fastTanh (mainMix * smoothedGain));
    }
}

void TorvelProcessor::renderSamples (BusViews& views, const MixTargets& targets,
                                     const LaneKnobs& laneKnobs, int start, int end) noexcept
{
    for (int j = start; j < end; ++j)
        renderSample (views, targets, laneKnobs, j);
}

void TorvelProcessor::processBlockSampleBySample (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    render (buffer, midiMessages, &TorvelProcessor::renderSamples);
}
