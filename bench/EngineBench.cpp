/*
 * Measures what the engine's rendering costs in CPU time, in two ways. compare gives one engine to
 * the sample-by-sample path and another to the block path, lets them take turns of 200 blocks and
 * reports how far each outruns real time. undoOfThirtySeconds64 times 64-sample blocks one by one,
 * reports the worst and the 99.9th percentile, and sets an engine that undoes and redoes a pass
 * against one that only ends it. In both, a block goes through beginBlock, the rendering and
 * publish, in that order.
 */
#include "BenchRun.h"
#include "EngineFixtures.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// The engine's block path against its sample-by-sample reference, in the same run, on the
// thread's CPU clock. Each case builds two identical engines and times them in turn, a
// slice at a time, so that a change in the machine's load falls on both alike.

namespace
{
    constexpr double benchRate = 48000.0;
    constexpr int blockSize = 512;
    constexpr int blocksPerSlice = 200;

    // Counts the calling thread only: work an engine did on another thread would not show in the
    // figures.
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

        // Lanes count from 0 here, so this is lane 1. compare sends no second toggle, which would
        // end the pass.
        if (overdub)
            engine->execute (0, LaneOp::toggleOverdub);

        return engine;
    }

    // Keeps one engine with the way to render it and its running totals. The clock is read around
    // the whole slice, so whatever renderBlock does besides rendering, such as making input, is
    // timed too.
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

        // Seconds of audio per CPU second: a slice of 200 x 512 samples is 2.13 s, so 0.0213 s of
        // CPU gives about 100. A slice must have run first, as seconds starts at 0.
        double realTimeFactor() const noexcept { return (double) samples / benchRate / seconds; }
        // Spreads the time over samples and lanes: the same slice with six lanes comes to about
        // 34.7 ns.
        double nsPerLaneSample() const noexcept { return seconds * 1.0e9 / ((double) samples * numLanes); }
    };

    // Google Benchmark may call this several times while it settles the iteration count; each call
    // builds fresh engines and prints its own line.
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
                               // The input is made inside the timed part, as it is in the
                               // reference path, so both carry that cost.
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
        // CPU seconds per sample of the reference over those of the block path: for equal samples,
        // 0.3 s against 0.1 s gives 3.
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

namespace
{
    //==============================================================================
    /** The worst and the 99.9th-percentile block, as fractions of a block's period. */
    struct Percentiles
    {
        double worst = 0.0, p999 = 0.0;
    };

    // Takes the vector by value because it sorts it. The percentile is the value at rank ceil
    // (0.999 n), counted from 1: 2,000 blocks give rank 1,998, index 1,997, and a single block
    // gives index 0. A 64-sample block's period is about 1.33 ms, so 0.2 ms comes out as 0.15.
    Percentiles percentilesOf (std::vector<double> seconds, int blockSize)
    {
        if (seconds.empty())
            return {};

        const auto period = blockSize / benchRate;
        std::sort (seconds.begin(), seconds.end());
        const auto rank = (size_t) std::ceil (0.999 * (double) seconds.size());
        return { seconds.back() / period, seconds[rank - 1] / period };
    }

    /** 64-sample blocks with six 30-second lanes, lane 1 overdubbing 2 seconds of each
        cycle at feedback 0.7. One engine then undoes that pass (ending it, and completing its
        layer with the other 28 seconds a budget per block), redoes, undoes and redoes again;
        the other only ends the pass. Both run in the same run, a slice at a time, and the
        blocks from the end of the pass on are compared.
    */
    void undoOfThirtySeconds64 (benchmark::State& state, const char* title, KnobSet knobs)
    {
        // Hides the file's 512. At 48 kHz the pass is 1,500 blocks and a cycle 2,000, so a
        // measuring run renders 8,000 blocks per engine.
        constexpr int blockSize = 64;
        constexpr int passBlocks = (int) (2.0 * benchRate / blockSize);
        constexpr int afterBlocks = 500;
        constexpr int cycle = passBlocks + afterBlocks;
        const int cycles = BenchRun::pick (4, 1);

        knobs[0].feedback = 0.7f;
        std::array<std::unique_ptr<LoopEngine>, 2> engines { loadedEngine (false), loadedEngine (false) };
        // `during` takes the blocks from the end of the pass on, 1,500 and later in a cycle;
        // `elsewhere` takes those of the pass itself. Index 0 is the engine that undoes.
        std::array<std::vector<double>, 2> during, elsewhere;
        std::array<std::unique_ptr<BlockBuffers>, 2> buffers { std::make_unique<BlockBuffers>(), std::make_unique<BlockBuffers>() };
        Noise input { 0.3f, 99u };
        int pendingBlocks = 0;
        float sink = 0.0f;

        const auto runBlock = [&] (size_t which, int b)
        {
            auto& e = *engines[which];
            const auto at = b % cycle;
            const auto undoing = which == 0;

            // Filled before the clock is read, so that making the input is not timed.
            for (int j = 0; j < blockSize; ++j)
            {
                const auto x = input (j);
                buffers[which]->input[0][(size_t) j] = x[0];
                buffers[which]->input[1][(size_t) j] = x[1];
            }

            const auto start = threadSeconds();
            e.beginBlock (blockCopy);

            // Operations go in between beginBlock and the rendering, so their cost counts towards
            // that block. Both engines start the pass at 0; at 1,500 one undoes it and the other
            // toggles it off. Redo, undo and redo follow at 1,970, 1,980 and 1,990; ending on a
            // redo puts the pass back before the next cycle starts. The cast gives both arms of
            // the conditional the type void.
            if (at == 0)
                e.execute (0, LaneOp::toggleOverdub);
            else if (at == passBlocks)
                undoing ? (void) e.undo (0) : e.execute (0, LaneOp::toggleOverdub);
            else if (undoing && at == passBlocks + afterBlocks - 30)
                e.redo (0);
            else if (undoing && at == passBlocks + afterBlocks - 20)
                e.undo (0);
            else if (undoing && at == passBlocks + afterBlocks - 10)
                e.redo (0);

            buffers[which]->render (e, blockSize, knobs);
            e.publish();
            const auto elapsed = threadSeconds() - start;

            pendingBlocks += e.isLayerPending (0) ? 1 : 0;
            (at >= passBlocks ? during : elsewhere)[which].push_back (elapsed);
            sink += buffers[which]->mix[0][0];
        };

        for (auto _ : state)
        {
            constexpr int slice = 50;

            for (int b = 0; b < cycles * cycle; b += slice)
                for (size_t which = 0; which < 2; ++which)
                    for (int k = b; k < std::min (b + slice, cycles * cycle); ++k)
                        runBlock (which, k);

            benchmark::DoNotOptimize (sink);
        }

        double total = 0.0;

        for (size_t which = 0; which < 2; ++which)
            for (const auto* v : { &during[which], &elsewhere[which] })
                for (const auto s : *v)
                    total += s;

        // UseManualTime takes the time from here. main registers a single iteration, so one total
        // after the loop stands for it: the CPU seconds of both engines' blocks.
        state.SetIterationTime (total);

        const auto undo = percentilesOf (during[0], blockSize);
        const auto plain = percentilesOf (during[1], blockSize);
        const auto overdub = percentilesOf (elsewhere[0], blockSize);
        // In percent of the block's period: above 100, a block took longer to compute than to
        // play.
        state.counters["undo_worst_%"] = 100.0 * undo.worst;
        state.counters["plain_worst_%"] = 100.0 * plain.worst;
        // A total over all cycles, while the printed figure is divided by them: 400 over four
        // cycles prints as 100.
        state.counters["copying_blocks"] = pendingBlocks;

        std::printf ("64-sample blocks, six 30-second lanes, %s: after a 2-second pass, with its undo (%d blocks "
                     "completing its layer) and redo: worst block %.2f %% of its period, 99.9th percentile %.2f %%; "
                     "without the undo: worst %.2f %%, 99.9th percentile %.2f %%; during the pass: worst %.2f %%, "
                     "99.9th percentile %.2f %%\n",
                     title, pendingBlocks / cycles, 100.0 * undo.worst, 100.0 * undo.p999, 100.0 * plain.worst,
                     100.0 * plain.p999, 100.0 * overdub.worst, 100.0 * overdub.p999);
    }
}

int main (int argc, char** argv)
{
    if (! BenchRun::initialise (argc, argv))
        return 1;

    // One iteration in a measuring run too, since the case sets its own length by its cycles. The
    // arguments after the function are passed on to it at each call.
    BenchRun::length (benchmark::RegisterBenchmark ("Engine/64/ThirtySecondUndo/BusyKnobs", undoOfThirtySeconds64, "busy knobs", busyKnobs()), 1)
        ->UseManualTime()
        ->Unit (benchmark::kMillisecond);
    BenchRun::length (benchmark::RegisterBenchmark ("Engine/64/ThirtySecondUndo/DefaultKnobs", undoOfThirtySeconds64, "default knobs", defaultKnobs()), 1)
        ->UseManualTime()
        ->Unit (benchmark::kMillisecond);
    BenchRun::length (benchmark::RegisterBenchmark ("engineSixBusyLanes", engineSixBusyLanes), 0, 3.0)->Unit (benchmark::kMillisecond);
    BenchRun::length (benchmark::RegisterBenchmark ("engineSixLanesAtDefaults", engineSixLanesAtDefaults), 0, 3.0)->Unit (benchmark::kMillisecond);

    return BenchRun::run();
}
