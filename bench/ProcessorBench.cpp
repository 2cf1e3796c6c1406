#include <benchmark/benchmark.h>

#include <juce_events/juce_events.h>

#include "ProcessorFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

// The block callback under the load a player can build: every lane holding a full
// 30-second loop with its effects running, split outputs on and two lane buses enabled.
// Each block is timed on the thread's CPU clock, so the figures are the processor's own
// work, not the scheduler's.

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr double laneSeconds = 30.0;
    constexpr int measuredBlocks = 10000;
    constexpr int warmUpBlocks = 200;
    constexpr double twoPi = 6.283185307179586;

    double threadSeconds() noexcept
    {
        timespec now {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
        return (double) now.tv_sec + 1.0e-9 * (double) now.tv_nsec;
    }

    //==============================================================================
    RigBuses twoLaneBuses()
    {
        RigBuses buses;
        buses.lanes[0] = true;
        buses.lanes[1] = true;
        return buses;
    }

    /** A prepared processor with `playingLanes` full lanes, their effects set, split on
        and the buses of lanes 1 and 2 enabled.
    */
    struct LoadedProcessor
    {
        LoadedProcessor (int blockSize, int playingLanes)
            : rig (twoLaneBuses(), sampleRate, blockSize)
        {
            rig.keepOutput = false;
            installLanes (playingLanes);

            struct LaneSetting { float rate, slice, dirt, echo, tone, level, pan; };
            const LaneSetting settings[] { { 1.0f,  0.35f, 0.4f, 0.5f,  0.60f, 0.7f, -0.6f },
                                           { 0.9f,  0.50f, 0.2f, 0.7f,  0.85f, 0.8f,  0.4f },
                                           { 1.1f,  0.10f, 0.6f, 0.3f,  0.40f, 0.6f, -0.2f },
                                           { 1.2f,  0.80f, 0.3f, 0.85f, 0.95f, 0.9f,  0.2f },
                                           { 0.8f,  0.65f, 0.5f, 0.6f,  0.30f, 0.7f,  0.7f },
                                           { 1.05f, 0.90f, 0.8f, 0.4f,  0.70f, 0.5f, -0.4f } };

            for (int lane = 0; lane < TorvelProcessor::numLanes; ++lane)
            {
                const auto& s = settings[lane];
                const float values[] { s.rate, s.slice, s.dirt, s.echo, s.tone, s.level, s.pan, (float) lane };

                for (int k = 0; k < TorvelProcessor::numKnobs; ++k)
                    rig.set (TorvelProcessor::laneID (lane, TorvelProcessor::laneStems[(size_t) k]), values[k]);
            }

            rig.set ("split", 1.0f);

            for (int b = 0; b < warmUpBlocks; ++b)
                process();
        }

        /** Fills the lanes through the restore path, the quickest way to full lanes. */
        void installLanes (int playingLanes)
        {
            const auto samples = (size_t) (laneSeconds * sampleRate);
            LoopEngine::Snapshot bank;
            bank.sampleRate = sampleRate;
            bank.syncLength = (int) samples;
            juce::Random random (42);

            for (int lane = 0; lane < playingLanes; ++lane)
            {
                auto& clip = bank.clips[(size_t) lane];
                clip.left.resize (samples);
                clip.right.resize (samples);
                clip.playing = true;

                for (size_t i = 0; i < samples; ++i)
                {
                    clip.left[i] = 0.5f * (random.nextFloat() - 0.5f);
                    clip.right[i] = 0.5f * (random.nextFloat() - 0.5f);
                }
            }

            rig.install (std::move (bank));

            while (rig.processor.isRestoring())
                process();

            rig.processor.timerCallback();
        }

        /** One block of guitar input; returns the CPU seconds processBlock took. */
        double process()
        {
            auto& buffer = rig.buffer;

            for (int ch = 0; ch < rig.numInputs; ++ch)
            {
                auto* samples = buffer.getWritePointer (ch);

                for (int j = 0; j < buffer.getNumSamples(); ++j)
                    samples[j] = 0.2f * (float) std::sin (twoPi * 196.0 * (double) (rig.position + j) / sampleRate);
            }

            const auto start = threadSeconds();
            rig.processor.processBlock (buffer, rig.midi);
            const auto elapsed = threadSeconds() - start;

            rig.position += buffer.getNumSamples();
            return elapsed;
        }

        ProcessorRig rig;
    };

    //==============================================================================
    struct BlockFigures
    {
        double realTimeFactor, worst, percentile999, total;
    };

    BlockFigures figuresOf (std::vector<double> seconds, int blockSize)
    {
        const auto period = blockSize / sampleRate;
        double total = 0.0;

        for (const auto s : seconds)
            total += s;

        std::sort (seconds.begin(), seconds.end());
        const auto rank = (size_t) std::ceil (0.999 * (double) seconds.size());

        return { period * (double) seconds.size() / total,
                 seconds.back() / period,
                 seconds[rank - 1] / period,
                 total };
    }

    void report (benchmark::State& state, const char* title, const BlockFigures& f)
    {
        state.SetIterationTime (f.total);
        state.counters["RTF"] = f.realTimeFactor;
        state.counters["worst_%"] = 100.0 * f.worst;
        state.counters["p99.9_%"] = 100.0 * f.percentile999;

        std::printf ("%s: real-time factor %.1f, worst block %.2f %% of its period, 99.9th percentile %.2f %%\n",
                     title, f.realTimeFactor, 100.0 * f.worst, 100.0 * f.percentile999);
    }

    //==============================================================================
    void sixPlayingLanes256 (benchmark::State& state)
    {
        constexpr int blockSize = 256;
        LoadedProcessor loaded (blockSize, TorvelProcessor::numLanes);
        std::vector<double> seconds ((size_t) measuredBlocks);

        for (auto _ : state)
            for (auto& s : seconds)
                s = loaded.process();

        report (state, "256-sample blocks, six lanes", figuresOf (seconds, blockSize));
    }

    void cloneOfThirtySeconds64 (benchmark::State& state)
    {
        constexpr int blockSize = 64;
        constexpr int source = 0;
        constexpr int target = TorvelProcessor::numLanes - 1;

        // Five full lanes play; lane 6 keeps receiving a clone of lane 1, cleared and
        // cloned again each time a copy completes.
        LoadedProcessor loaded (blockSize, TorvelProcessor::numLanes - 1);
        auto& processor = loaded.rig.processor;
        processor.enqueue (Command::pedal (Action::clone));
        loaded.process();

        std::vector<double> seconds ((size_t) measuredBlocks);
        int copyingBlocks = 0;

        for (auto _ : state)
        {
            for (auto& s : seconds)
            {
                if (processor.getEngine().getCloneTarget() < 0)
                {
                    processor.enqueue (Command::clear (target));
                    processor.enqueue (Command::select (source));
                    processor.enqueue (Command::pedal (Action::clone));
                }
                else
                {
                    ++copyingBlocks;
                }

                s = loaded.process();
            }
        }

        report (state, "64-sample blocks, 30-second clone copying", figuresOf (seconds, blockSize));
        state.counters["copying_%"] = 100.0 * copyingBlocks / (double) measuredBlocks;
    }
}

BENCHMARK (sixPlayingLanes256)->Name ("ProcessBlock/256/SixLanesSplitTwoBuses")->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (cloneOfThirtySeconds64)->Name ("ProcessBlock/64/ThirtySecondCloneCopying")->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    // The processor's parameter tree and timer need JUCE's message manager.
    const juce::ScopedJuceInitialiser_GUI juce;

    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
