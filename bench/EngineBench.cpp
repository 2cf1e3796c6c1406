#include "EngineFixtures.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

// The engine's block path against its sample-by-sample reference, in the same run, on the
// thread's CPU clock. Each case builds two identical engines and times them in turn, a
// slice at a time, so that a change in the machine's load falls on both alike.

namespace
{
    constexpr double benchRate = 48000.0;
    constexpr int blockSize = 512;
    constexpr int blocksPerSlice = 200;

    double threadSeconds() noexcept
    {
        timespec now {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
        return (double) now.tv_sec + 1.0e-9 * (double) now.tv_nsec;
    }

    /** Six 30-second loops, all playing, with the given knobs; lane 1 overdubs when asked. */
    std::unique_ptr<LoopEngine> loadedEngine (bool overdub)
    {
        auto engine = preparedEngine (benchRate);
        fillAllLanes (*engine, engine->getCapacity(), Noise { 0.4f });

        if (overdub)
            engine->execute (0, LaneOp::toggleOverdub);

        return engine;
    }

    struct PathTimer
    {
        std::function<void (LoopEngine&, int block)> renderBlock;
        std::unique_ptr<LoopEngine> engine;
        double seconds = 0.0;
        long long samples = 0;

        void slice (int& block)
        {
            const auto start = threadSeconds();

            for (int b = 0; b < blocksPerSlice; ++b)
            {
                engine->beginBlock (blockCopy);
                renderBlock (*engine, block + b);
                engine->publish();
            }

            seconds += threadSeconds() - start;
            samples += (long long) blocksPerSlice * blockSize;
        }

        double realTimeFactor() const noexcept      { return (double) samples / benchRate / seconds; }
        double nsPerLaneSample() const noexcept     { return seconds * 1.0e9 / ((double) samples * numLanes); }
    };

    void compare (benchmark::State& state, const char* title, const KnobSet& knobs, bool overdub)
    {
        Noise input { 0.3f, 777u };
        auto buffers = std::make_unique<BlockBuffers>();
        float sink = 0.0f;

        PathTimer reference { [&] (LoopEngine& e, int)
                              {
                                  for (int i = 0; i < blockSize; ++i)
                                  {
                                      const auto frame = e.processReferenceSample (input (i), knobs);
                                      sink += frame.mix[0] + frame.mix[1];
                                  }
                              },
                              loadedEngine (overdub) };

        PathTimer blocks { [&] (LoopEngine& e, int)
                           {
                               for (int i = 0; i < blockSize; ++i)
                               {
                                   const auto x = input (i);
                                   buffers->input[0][(size_t) i] = x[0];
                                   buffers->input[1][(size_t) i] = x[1];
                               }

                               buffers->render (e, blockSize, knobs);
                               sink += buffers->mix[0][0] + buffers->mix[1][blockSize - 1];
                           },
                           loadedEngine (overdub) };

        int block = 0;

        for (auto _ : state)
        {
            reference.slice (block);
            blocks.slice (block);
            block += blocksPerSlice;
            benchmark::DoNotOptimize (sink);
        }

        state.counters["block_RTF"] = blocks.realTimeFactor();
        state.counters["reference_RTF"] = reference.realTimeFactor();
        state.counters["speed-up"] = reference.seconds / reference.samples * blocks.samples / blocks.seconds;

        std::printf ("%s: block path real-time factor %.1f (%.1f ns per lane and sample), reference %.1f (%.1f ns), "
                     "block path %.2fx faster\n",
                     title, blocks.realTimeFactor(), blocks.nsPerLaneSample(), reference.realTimeFactor(),
                     reference.nsPerLaneSample(), blocks.realTimeFactor() / reference.realTimeFactor());
    }

    /** Every lane in a different morph mode with dirt, echo and tone engaged, lane 1 overdubbing. */
    void engineSixBusyLanes (benchmark::State& state)
    {
        compare (state, "six busy lanes", busyKnobs(), true);
    }

    /** Six lanes playing at the default knobs. */
    void engineSixLanesAtDefaults (benchmark::State& state)
    {
        compare (state, "six lanes at default knobs", defaultKnobs(), false);
    }
}

BENCHMARK (engineSixBusyLanes)->Unit (benchmark::kMillisecond)->MinTime (3.0);
BENCHMARK (engineSixLanesAtDefaults)->Unit (benchmark::kMillisecond)->MinTime (3.0);

BENCHMARK_MAIN();
