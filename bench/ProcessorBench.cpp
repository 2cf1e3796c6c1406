#include <benchmark/benchmark.h>

#include <juce_events/juce_events.h>

#include "BenchRun.h"
#include "ProcessorFixtures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

// The block callback under the load a player can build: every lane holding a full
// 30-second loop with its effects running, split outputs on and two lane buses enabled.
// Each block is timed on the thread's CPU clock, so the figures are the processor's own
// work, not the scheduler's. Every case runs twice in the same run: through processBlock
// and through the sample-by-sample reference, and prints both and their ratio.

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr double laneSeconds = 30.0;
    int measuredBlocks() noexcept { return BenchRun::pick (10000, 20); }
    int warmUpBlocks() noexcept { return BenchRun::pick (200, 10); }
    constexpr double twoPi = 6.283185307179586;

    // A reading is useful only as a difference from another one made on the same thread.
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
        LoadedProcessor (int blockSize, int playingLanes, bool sampleBySample)
            : rig (twoLaneBuses(), sampleRate, blockSize)
        {
            rig.keepOutput = false;
            rig.sampleBySample = sampleBySample;
            installLanes (playingLanes);

            // Lane parameters by their stems, one value per lane; the others keep their defaults.
            struct Setting
            {
                const char* stem;
                std::array<float, LoopEngine::numLanes> perLane;
            };
            const Setting settings[] { { "rate", { 1.0f, 0.9f, 1.1f, 1.2f, 0.8f, 1.05f } },
                                       { "slice", { 0.35f, 0.50f, 0.10f, 0.80f, 0.65f, 0.90f } },
                                       { "dirt", { 0.4f, 0.2f, 0.6f, 0.3f, 0.5f, 0.8f } },
                                       { "echo", { 0.5f, 0.7f, 0.3f, 0.85f, 0.6f, 0.4f } },
                                       { "tone", { 0.60f, 0.85f, 0.40f, 0.95f, 0.30f, 0.70f } },
                                       { "level", { 0.7f, 0.8f, 0.6f, 0.9f, 0.7f, 0.5f } },
                                       { "pan", { -0.6f, 0.4f, -0.2f, 0.2f, 0.7f, -0.4f } },
                                       { "mode", { 0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f } } };

            for (const auto& setting : settings)
            {
                // A stem the lanes no longer have would leave its parameter unset unnoticed.
                if (Parameters::laneRow (setting.stem) >= Parameters::laneParameters.size())
                {
                    std::fprintf (stderr, "no lane parameter \"%s\"\n", setting.stem);
                    std::abort();
                }

                for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
                    rig.set (Parameters::laneID (lane, setting.stem), setting.perLane[(size_t) lane]);
            }

            rig.set ("split", 1.0f);

            for (int b = 0; b < warmUpBlocks(); ++b)
                process();
        }

        /** Fills the lanes through the restore path, the quickest way to full lanes. */
        void installLanes (int playingLanes)
        {
            // 30 s at 48000 Hz is 1440000 samples per channel, so six stereo lanes of floats take
            // about 69 MB. Lanes from playingLanes on keep their default clip.
            const auto samples = (size_t) (laneSeconds * sampleRate);
            LoopEngine::Snapshot bank;
            bank.sampleRate = sampleRate;
            bank.syncLength = (int) samples;
            // The fixed seed gives both processors of a pair the same audio, which the scaling
            // below keeps within -0.25 to 0.25.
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

            // The restore moves on as blocks are processed, so blocks are run until it is over.
            // The loop has no limit of its own and relies on isRestoring turning false.
            while (rig.processor.isRestoring())
                process();

            // No message loop runs while a benchmark holds this thread, so the timer callback is
            // made by hand.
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

            if (rig.sampleBySample)
                rig.processor.processBlockSampleBySample (buffer, rig.midi);
            else
                rig.processor.processBlock (buffer, rig.midi);

            const auto elapsed = threadSeconds() - start;

            // Between blocks, untimed: the memory filler the timer runs, so that a copy
            // runs at the pace of a message thread that keeps up.
            rig.processor.refillMemory();

            rig.position += buffer.getNumSamples();
            return elapsed;
        }

        ProcessorRig rig;
    };

    //==============================================================================
    struct BlockFigures
    {
        // worst and percentile999 are fractions of a block's period and total is in CPU seconds.
        // figuresOf fills these by position, so the order must stay the same in both places.
        double realTimeFactor, worst, percentile999, total;
    };

    // Sorts its own copy of the times and needs at least one. For 10000 blocks of 64 samples the
    // period is 1.333 ms and the audio lasts 13.33 s, so a total of 0.5 s gives a real-time factor
    // of about 26.7. The percentile has rank 9990, index 9989, which leaves the ten slowest blocks
    // above it.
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

    void report (benchmark::State& state, const char* title, const BlockFigures& blocks, const BlockFigures& reference)
    {
        // Called once per run with the time of both paths together, to match the single iteration
        // set at registration. The figures for each path are in the counters.
        state.SetIterationTime (blocks.total + reference.total);
        state.counters["RTF"] = blocks.realTimeFactor;
        state.counters["reference_RTF"] = reference.realTimeFactor;
        // Both paths run the same number of blocks, so this equals the reference's total time over
        // the block path's.
        state.counters["speed-up"] = blocks.realTimeFactor / reference.realTimeFactor;
        state.counters["worst_%"] = 100.0 * blocks.worst;
        state.counters["p99.9_%"] = 100.0 * blocks.percentile999;

        const auto line = [title] (const char* path, const BlockFigures& f)
        {
            std::printf ("%s, %s: real-time factor %.1f, worst block %.2f %% of its period, 99.9th percentile %.2f %%\n",
                         title, path, f.realTimeFactor, 100.0 * f.worst, 100.0 * f.percentile999);
        };

        line ("block path", blocks);
        line ("reference", reference);
        std::printf ("%s: block path %.2fx faster\n", title, blocks.realTimeFactor / reference.realTimeFactor);
    }

    /** Runs `measure` for both paths in turn, a slice at a time, so that a change in the
        machine's load falls on both alike.
    */
    template <typename Measure>
    void bothPaths (benchmark::State& state, const char* title, int blockSize, Measure&& measure)
    {
        constexpr int slices = 10;
        std::array<std::vector<double>, 2> seconds;

        for (auto _ : state)
        {
            for (int slice = 0; slice < slices; ++slice)
                for (size_t path = 0; path < 2; ++path)
                    measure (path == 1, measuredBlocks() / slices, seconds[path]);
        }

        report (state, title, figuresOf (seconds[0], blockSize), figuresOf (seconds[1], blockSize));
    }

    //==============================================================================
    void sixPlayingLanes256 (benchmark::State& state)
    {
        constexpr int blockSize = 256;
        std::array<std::unique_ptr<LoadedProcessor>, 2> loaded { std::make_unique<LoadedProcessor> (blockSize, LoopEngine::numLanes, false),
                                                                 std::make_unique<LoadedProcessor> (blockSize, LoopEngine::numLanes, true) };

        bothPaths (state, "256-sample blocks, six lanes", blockSize, [&] (bool reference, int count, std::vector<double>& seconds)
                   {
            for (int b = 0; b < count; ++b)
                seconds.push_back (loaded[reference ? 1 : 0]->process()); });
    }

    void cloneOfThirtySeconds64 (benchmark::State& state)
    {
        constexpr int blockSize = 64;
        constexpr int source = 0;
        constexpr int target = LoopEngine::numLanes - 1;

        // Five full lanes play; lane 6 keeps receiving a clone of lane 1, cleared and
        // cloned again each time a copy completes.
        std::array<std::unique_ptr<LoadedProcessor>, 2> loaded;

        for (size_t path = 0; path < 2; ++path)
        {
            loaded[path] = std::make_unique<LoadedProcessor> (blockSize, LoopEngine::numLanes - 1, path == 1);
            loaded[path]->rig.processor.enqueue (Command::pedal (Action::clone));
            loaded[path]->process();
        }

        int copyingBlocks = 0;

        bothPaths (state, "64-sample blocks, 30-second clone copying", blockSize, [&] (bool reference, int count, std::vector<double>& seconds)
                   {
            auto& l = *loaded[reference ? 1 : 0];
            auto& processor = l.rig.processor;

            for (int b = 0; b < count; ++b)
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

                seconds.push_back (l.process());
            } });

        state.counters["copying_%"] = 100.0 * copyingBlocks / (2.0 * measuredBlocks());
    }

    /** The processor's memory filler on a thread of its own at the timer's rate, as the
        message thread runs it beside the audio thread.
    */
    class Filler
    {
    public:
        explicit Filler (TorvelProcessor& p)
            : processor (p),
              thread ([this]
                      {
                          while (! stopping.load())
                          {
                              processor.refillMemory();
                              std::this_thread::sleep_for (std::chrono::milliseconds (33));
                          } })
        {
        }

        ~Filler()
        {
            stopping.store (true);
            thread.join();
        }

    private:
        TorvelProcessor& processor;
        std::atomic<bool> stopping { false };
        std::thread thread;
    };

    void recordingWhileRefilled64 (benchmark::State& state)
    {
        constexpr int blockSize = 64;
        constexpr int recorder = LoopEngine::numLanes - 1;

        // Five full lanes play; lane 6 records, taking a chunk of both channels every 1.4 s,
        // and records again from empty each time its first pass closes at the limit.
        std::array<std::unique_ptr<LoadedProcessor>, 2> loaded;
        std::array<std::unique_ptr<Filler>, 2> fillers;

        for (size_t path = 0; path < 2; ++path)
        {
            loaded[path] = std::make_unique<LoadedProcessor> (blockSize, LoopEngine::numLanes - 1, path == 1);
            loaded[path]->rig.set ("sync", 0.0f);  // records at the press, not at the next bar
            fillers[path] = std::make_unique<Filler> (loaded[path]->rig.processor);
        }

        int edges = 0;

        bothPaths (state, "64-sample blocks, recording while the reserve is refilled", blockSize, [&] (bool reference, int count, std::vector<double>& seconds)
                   {
            auto& l = *loaded[reference ? 1 : 0];
            auto& processor = l.rig.processor;

            for (int b = 0; b < count; ++b)
            {
                const auto lane = processor.getEngine().viewLane (recorder);

                if (! lane.isRecording())
                {
                    processor.enqueue (Command::clear (recorder));
                    processor.enqueue (Command::select (recorder));
                    processor.enqueue (Command::pedal (Action::record));
                }

                const auto before = lane.recordPosition() / ChunkedChannel::chunkSize;
                seconds.push_back (l.process());
                edges += lane.recordPosition() / ChunkedChannel::chunkSize != before ? 1 : 0;
            } });

        state.counters["chunk_edges"] = edges;
    }

    void fullBankRestoring64 (benchmark::State& state)
    {
        constexpr int blockSize = 64;

        // A full bank is installed again each time the last one is in, so that every
        // measured block restores.
        std::array<std::unique_ptr<LoadedProcessor>, 2> loaded;

        for (size_t path = 0; path < 2; ++path)
            loaded[path] = std::make_unique<LoadedProcessor> (blockSize, LoopEngine::numLanes, path == 1);

        const auto bank = std::make_shared<const LoopEngine::Snapshot> (loaded[0]->rig.processor.capture());
        int restoringBlocks = 0;

        bothPaths (state, "64-sample blocks, full bank restoring", blockSize, [&] (bool reference, int count, std::vector<double>& seconds)
                   {
            auto& l = *loaded[reference ? 1 : 0];

            for (int b = 0; b < count; ++b)
            {
                if (! l.rig.isRestoreInFlight())
                {
                    l.rig.processor.timerCallback();
                    l.rig.processor.installSnapshot (bank);
                }
                else
                {
                    ++restoringBlocks;
                }

                seconds.push_back (l.process());
            } });

        state.counters["restoring_%"] = 100.0 * restoringBlocks / (2.0 * measuredBlocks());
    }
}

namespace
{
    /** What the machine itself adds to a block's time: a fixed piece of work about as long
        as a busy 64-sample block, timed the same way. Its worst and 99.9th-percentile times
        are a floor that no block can get under on this machine.
    */
    void machineNoiseFloor64 (benchmark::State& state)
    {
        constexpr int blockSize = 64;
        std::vector<float> work (4096, 1.0f);
        std::vector<double> seconds;

        for (auto _ : state)
        {
            for (int b = 0; b < measuredBlocks(); ++b)
            {
                const auto start = threadSeconds();
                auto sum = 0.0f;

                for (int pass = 0; pass < 2; ++pass)
                    for (const auto x : work)
                        sum += x * 1.0001f;

                benchmark::DoNotOptimize (sum);
                seconds.push_back (threadSeconds() - start);
            }
        }

        const auto f = figuresOf (seconds, blockSize);
        state.SetIterationTime (f.total);
        std::printf ("machine noise floor, a fixed %.1f us of work per 64-sample block: worst %.2f %% of its period, "
                     "99.9th percentile %.2f %%\n",
                     1.0e6 * f.total / (double) seconds.size(), 100.0 * f.worst, 100.0 * f.percentile999);
    }
}

int main (int argc, char** argv)
{
    // The processor's parameter tree and timer need JUCE's message manager.
    const juce::ScopedJuceInitialiser_GUI juce;

    if (! BenchRun::initialise (argc, argv))
        return 1;

    const auto timed = [] (const char* name, void (*function) (benchmark::State&))
    {
        BenchRun::length (benchmark::RegisterBenchmark (name, function), 1)->UseManualTime()->Unit (benchmark::kMillisecond);
    };

    timed ("MachineNoiseFloor/64", machineNoiseFloor64);
    timed ("ProcessBlock/256/SixLanesSplitTwoBuses", sixPlayingLanes256);
    timed ("ProcessBlock/64/ThirtySecondCloneCopying", cloneOfThirtySeconds64);
    timed ("ProcessBlock/64/FullBankRestoring", fullBankRestoring64);
    timed ("ProcessBlock/64/RecordingWhileRefilled", recordingWhileRefilled64);

    return BenchRun::run();
}
