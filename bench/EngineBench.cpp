#include "EngineFixtures.h"

#include <benchmark/benchmark.h>

#include <ctime>

namespace
{
    constexpr double benchRate = 48000.0;
    constexpr int blockSize = 512;

    //==============================================================================
    /** The engine's worst steady case: six 30-second loops, all playing, every lane in
        a different morph mode with dirt, echo and tone engaged, one lane overdubbing.
        Each iteration is one 512-sample block driven the way the processor drives it.
    */
    void engineSixBusyLanes (benchmark::State& state)
    {
        auto engine = preparedEngine (benchRate);
        fillAllLanes (*engine, engine->getCapacity(), Noise { 0.4f });
        engine->execute (0, LaneOp::toggleOverdub);

        const auto knobs = busyKnobs();
        Noise input { 0.3f, 777u };
        float sink = 0.0f;
        const auto cpuStart = std::clock();

        for (auto _ : state)
        {
            engine->beginBlock (blockCopy);

            for (int i = 0; i < blockSize; ++i)
            {
                const auto frame = engine->process (input (i), knobs);
                sink += frame.mix[0] + frame.mix[1];
            }

            engine->publish();
            benchmark::DoNotOptimize (sink);
        }

        const auto cpuSeconds = (double) (std::clock() - cpuStart) / CLOCKS_PER_SEC;
        const auto samples = (double) state.iterations() * blockSize;

        // Seconds of audio per second of CPU, and CPU time per lane and sample.
        state.counters["realtime"] = samples / benchRate / cpuSeconds;
        state.counters["ns_per_lane_sample"] = cpuSeconds * 1.0e9 / (samples * numLanes);
    }
}

BENCHMARK (engineSixBusyLanes)->Unit (benchmark::kMicrosecond)->MinTime (2.0);

BENCHMARK_MAIN();
