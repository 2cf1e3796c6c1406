// Cost of saving and restoring a full loop bank: six 30-second lanes at 48 kHz.
//
// getStateInformation: time and size of the state. setStateInformation: time of the call
// itself, then of the import until `restoring` clears, with the thread CPU time of every
// 64-sample block while the import runs (goal: the worst block within 10 % of its period).

#include <benchmark/benchmark.h>

#include "StateFixtures.h"

#include <algorithm>
#include <time.h>

using namespace torvel::state;

namespace
{
    constexpr double benchRate = 48000.0;
    constexpr int benchBlock = 64;
    constexpr double blockPeriodMicroseconds = 1.0e6 * benchBlock / benchRate;

    double threadMicroseconds() noexcept
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec * 1.0e6 + (double) t.tv_nsec * 1.0e-3;
    }

    double wallMilliseconds() noexcept
    {
        return juce::Time::getMillisecondCounterHiRes();
    }

    /** A guitar-like input so that the blocks do their ordinary work around the import. */
    void fillInput (juce::AudioBuffer<float>& buffer, int& phase)
    {
        for (int i = 0; i < buffer.getNumSamples(); ++i, ++phase)
        {
            const auto x = 0.2f * std::sin (0.0577f * (float) phase);
            buffer.setSample (0, i, x);
            buffer.setSample (1, i, x);
        }
    }

    struct BlockTimes
    {
        std::vector<double> micros;

        double worst() const           { return micros.empty() ? 0.0 : *std::max_element (micros.begin(), micros.end()); }

        double percentile (double p) const
        {
            return percentileOf (micros, p);
        }

        static double percentileOf (std::vector<double> sorted, double p)
        {
            if (sorted.empty())
                return 0.0;

            std::sort (sorted.begin(), sorted.end());
            const auto index = std::min (sorted.size() - 1, (size_t) std::ceil (p * (double) sorted.size()) - 1);
            return sorted[index];
        }
    };

    /** Runs timed blocks while `keepGoing` holds; at most `limit` blocks. */
    template <typename Condition>
    BlockTimes timedBlocks (Rig& rig, Condition keepGoing, int limit)
    {
        BlockTimes times;
        times.micros.reserve ((size_t) limit);
        int phase = 0;

        while (keepGoing() && (int) times.micros.size() < limit)
        {
            fillInput (rig.buffer, phase);
            const auto start = threadMicroseconds();
            rig.processor.processBlock (rig.buffer, rig.midi);
            times.micros.push_back (threadMicroseconds() - start);
        }

        return times;
    }

    /** The full bank, built once; destroyed in main() while JUCE is still initialised. */
    struct FullBank
    {
        FullBank()
        {
            const auto full = rig.engine().getCapacity();
            rig.install (patternBank (benchRate, { full, full, full, full, full, full }, full));
            rig.restore();
            rig.processor.timerCallback();
        }

        Rig rig { benchRate, benchBlock };
        juce::MemoryBlock state;
    };

    std::unique_ptr<FullBank> fullBankInstance;

    FullBank& fullBank()
    {
        if (fullBankInstance == nullptr)
            fullBankInstance = std::make_unique<FullBank>();

        return *fullBankInstance;
    }
}

//==============================================================================
static void GetStateInformationFullBank48k (benchmark::State& state)
{
    auto& bank = fullBank();

    for (auto _ : state)
    {
        bank.state.reset();
        bank.rig.processor.getStateInformation (bank.state);
        benchmark::DoNotOptimize (bank.state.getData());
    }

    state.counters["state_bytes"] = (double) bank.state.getSize();
}

BENCHMARK (GetStateInformationFullBank48k)->Unit (benchmark::kMillisecond)->Iterations (3)->UseRealTime();

//==============================================================================
static void SetStateInformationAndImportFullBank48k (benchmark::State& state)
{
    auto& bank = fullBank();

    if (bank.state.isEmpty())
        bank.rig.processor.getStateInformation (bank.state);

    const auto& saved = bank.state;
    Rig rig (benchRate, benchBlock);
    auto& p = rig.processor;

    double setMs = 0.0, importMs = 0.0;
    BlockTimes during;

    for (auto _ : state)
    {
        const auto t0 = wallMilliseconds();
        p.setStateInformation (saved.getData(), (int) saved.getSize());
        const auto t1 = wallMilliseconds();
        during = timedBlocks (rig, [&p] { return p.isRestoring(); }, 100000);
        const auto t2 = wallMilliseconds();

        setMs = t1 - t0;
        importMs = t2 - t1;

        state.PauseTiming();
        p.timerCallback();
        state.ResumeTiming();
    }

    // The same blocks with the restored bank playing and no import, for comparison.
    const auto idle = timedBlocks (rig, [] { return true; }, (int) during.micros.size());

    state.counters["set_ms"] = setMs;
    state.counters["import_ms"] = importMs;
    state.counters["import_blocks"] = (double) during.micros.size();
    state.counters["worst_block_us"] = during.worst();
    state.counters["p999_block_us"] = during.percentile (0.999);
    state.counters["worst_pct_period"] = 100.0 * during.worst() / blockPeriodMicroseconds;
    state.counters["p999_pct_period"] = 100.0 * during.percentile (0.999) / blockPeriodMicroseconds;
    state.counters["idle_p999_block_us"] = idle.percentile (0.999);

    // While lane 0 is still arriving no lane is rendered: those blocks are the import's own cost.
    const auto firstLaneBlocks = (size_t) (fullBank().rig.engine().getCapacity() / TorvelProcessor::importBudget);
    const std::vector<double> importOnly (during.micros.begin(), during.micros.begin() + (std::ptrdiff_t) std::min (firstLaneBlocks, during.micros.size()));
    state.counters["import_only_median_us"] = BlockTimes::percentileOf (importOnly, 0.5);
}

BENCHMARK (SetStateInformationAndImportFullBank48k)->Unit (benchmark::kMillisecond)->Iterations (3)->UseRealTime();

//==============================================================================
int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fullBankInstance.reset();
    return 0;
}
