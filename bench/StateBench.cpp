// What saving and restoring a full loop bank costs: six 30-second stereo lanes at 48 kHz,
// all playing, of pink noise (a recorded guitar compresses about as badly).
//
// Save: getStateInformation's wall time and the calling thread's CPU time, what the
// snapshot copy alone (capture) takes, and the state's size.
// Restore, at 64-, 256- and 1024-sample blocks: setStateInformation's own time, then blocks
// of silence run until the loops play (the first block with output) and the restore is
// over (isRestoring false). The times to those points are what a host running in real time
// would see: the call plus that many block periods. The worst block's thread CPU time
// while restoring is given as a share of its period.
//
// Only the processor's public API is used, so that scripts/measure-state.sh can build this
// same file against an earlier revision and compare.

#include <benchmark/benchmark.h>

#include "BenchRun.h"
#include "ProcessorFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <time.h>

namespace
{
    constexpr double benchRate = 48000.0;
    int laneSeconds() noexcept { return BenchRun::pick (30, 2); }
    constexpr float noiseVolume = 0.25f;

    double threadMilliseconds() noexcept
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec * 1.0e3 + (double) t.tv_nsec * 1.0e-6;
    }

    double wallMilliseconds() noexcept
    {
        return juce::Time::getMillisecondCounterHiRes();
    }

    /** Deterministic pink noise: white noise through Paul Kellet's economy filter. */
    class PinkNoise
    {
    public:
        explicit PinkNoise (std::uint32_t seed)
            : state (seed * 2654435761u + 1u)
        {}

        float next() noexcept
        {
            state = state * 1664525u + 1013904223u;
            const auto white = (float) (state >> 8) / 8388608.0f - 1.0f;
            b0 = 0.99765f * b0 + white * 0.0990460f;
            b1 = 0.96300f * b1 + white * 0.2965164f;
            b2 = 0.57000f * b2 + white * 1.0526913f;
            return noiseVolume * 0.25f * (b0 + b1 + b2 + white * 0.1848f);
        }

    private:
        std::uint32_t state;
        float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
    };

    LoopEngine::Snapshot noiseBank (int samples)
    {
        LoopEngine::Snapshot bank;
        bank.sampleRate = benchRate;
        bank.syncLength = samples;

        for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
        {
            auto& clip = bank.clips[(size_t) lane];
            PinkNoise left ((std::uint32_t) lane * 2 + 1), right ((std::uint32_t) lane * 2 + 2);
            clip.left.resize ((size_t) samples);
            clip.right.resize ((size_t) samples);

            for (int i = 0; i < samples; ++i)
            {
                clip.left[(size_t) i] = left.next();
                clip.right[(size_t) i] = right.next();
            }

            clip.playing = true;
        }

        return bank;
    }

    /** Runs silent blocks until the processor has finished restoring. */
    void settle (ProcessorRig& rig)
    {
        for (int i = 0; i < 1000000 && rig.processor.isRestoring(); ++i)
            rig.run (1);

        rig.processor.timerCallback();
    }

    /** A processor holding the full bank, and its state; made once. */
    struct FullBank
    {
        FullBank()
        {
            rig.keepOutput = false;
            rig.processor.installSnapshot (std::make_shared<const LoopEngine::Snapshot> (noiseBank (laneSeconds() * (int) benchRate)));
            settle (rig);
            rig.processor.getStateInformation (state);
        }

        ProcessorRig rig { {}, benchRate, 256 };
        juce::MemoryBlock state;
    };

    std::unique_ptr<FullBank> fullBankInstance;

    FullBank& fullBank()
    {
        if (fullBankInstance == nullptr)
            fullBankInstance = std::make_unique<FullBank>();

        return *fullBankInstance;
    }

    bool mainOutputIsSilent (const ProcessorRig& rig)
    {
        for (int ch = 0; ch < 2; ++ch)
            if (rig.buffer.getMagnitude (ch, 0, rig.blockSize) > 0.0f)
                return false;

        return true;
    }
}

//==============================================================================
static void SaveFullBank (benchmark::State& state)
{
    auto& bank = fullBank();
    auto& processor = bank.rig.processor;
    double wall = 0.0, cpu = 0.0, captureWall = 0.0;
    juce::MemoryBlock block;

    for (auto _ : state)
    {
        block.reset();
        const auto w0 = wallMilliseconds();
        const auto c0 = threadMilliseconds();
        processor.getStateInformation (block);
        const auto c1 = threadMilliseconds();
        const auto w1 = wallMilliseconds();
        benchmark::DoNotOptimize (block.getData());

        const auto w2 = wallMilliseconds();
        const auto copy = processor.capture();
        const auto w3 = wallMilliseconds();
        benchmark::DoNotOptimize (copy.clips[0].left.data());

        wall += w1 - w0;
        cpu += c1 - c0;
        captureWall += w3 - w2;
        state.SetIterationTime ((w1 - w0) * 1.0e-3);
    }

    const auto n = (double) state.iterations();
    state.counters["save_wall_ms"] = wall / n;
    state.counters["save_thread_cpu_ms"] = cpu / n;
    state.counters["capture_wall_ms"] = captureWall / n;
    state.counters["state_MB"] = (double) block.getSize() / 1.0e6;
    state.counters["raw_MB"] = LoopEngine::numLanes * 2.0 * laneSeconds() * benchRate * sizeof (float) / 1.0e6;
}

//==============================================================================
static void RestoreFullBank (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    const auto periodMs = 1.0e3 * blockSize / benchRate;
    const auto& saved = fullBank().state;

    ProcessorRig rig ({}, benchRate, blockSize);
    rig.keepOutput = false;
    double setMs = 0.0, playMs = 0.0, doneMs = 0.0, worstPct = 0.0, playingPct = 0.0, blocksToPlay = 0.0, blocksToDone = 0.0;

    for (auto _ : state)
    {
        state.PauseTiming();
        // Start each restore from an empty processor, as a host's session load does.
        LoopEngine::Snapshot empty;
        empty.sampleRate = benchRate;
        rig.processor.installSnapshot (std::make_shared<const LoopEngine::Snapshot> (std::move (empty)));
        settle (rig);
        state.ResumeTiming();

        const auto w0 = wallMilliseconds();
        rig.processor.setStateInformation (saved.getData(), (int) saved.getSize());
        setMs = wallMilliseconds() - w0;

        int blocks = 0, firstSound = -1, done = -1;
        double worst = 0.0;
        const auto limit = (int) (120.0 * benchRate / blockSize);

        while ((firstSound < 0 || done < 0) && blocks < limit)
        {
            rig.fill (0.0f);
            const auto c0 = threadMilliseconds();
            rig.process();
            const auto c1 = threadMilliseconds();
            ++blocks;

            if (done < 0)
                worst = std::max (worst, c1 - c0);

            if (firstSound < 0 && ! mainOutputIsSilent (rig))
                firstSound = blocks;

            if (done < 0 && ! rig.processor.isRestoring())
                done = blocks;
        }

        blocksToPlay = firstSound;
        blocksToDone = done;
        playMs = setMs + firstSound * periodMs;
        doneMs = setMs + done * periodMs;
        worstPct = 100.0 * worst / periodMs;

        // The same blocks with the bank playing and no restore: what the worst block above
        // costs without the restore's own work.
        double playing = 0.0;

        for (int i = 0, playingBlocks = BenchRun::pick (2000, 50); i < playingBlocks; ++i)
        {
            rig.fill (0.0f);
            const auto c0 = threadMilliseconds();
            rig.process();
            playing = std::max (playing, threadMilliseconds() - c0);
        }

        playingPct = 100.0 * playing / periodMs;

        state.PauseTiming();
        rig.processor.timerCallback();
        state.ResumeTiming();
    }

    state.counters["set_call_ms"] = setMs;
    state.counters["to_sound_ms"] = playMs;
    state.counters["to_restored_ms"] = doneMs;
    state.counters["blocks_to_sound"] = blocksToPlay;
    state.counters["blocks_to_restored"] = blocksToDone;
    state.counters["worst_block_pct"] = worstPct;
    state.counters["worst_playing_block_pct"] = playingPct;
}

//==============================================================================
int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;

    if (! BenchRun::initialise (argc, argv))
        return 1;

    BenchRun::length (benchmark::RegisterBenchmark ("SaveFullBank", SaveFullBank), 5)->Unit (benchmark::kMillisecond)->UseManualTime();
    BenchRun::length (benchmark::RegisterBenchmark ("RestoreFullBank", RestoreFullBank), 2)
        ->Arg (64)
        ->Arg (256)
        ->Arg (1024)
        ->Unit (benchmark::kMillisecond)
        ->UseRealTime();

    const auto result = BenchRun::run();
    fullBankInstance.reset();
    return result;
}
