#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

// What the benchmark programs share on top of Google Benchmark's flags: --smoke runs every
// case once on a short workload. The suite runs each program that way, so a benchmark that
// crashes or stops printing its figures fails it; a smoke run's figures measure nothing.
// Cases are registered from main, after the flag is read, because Google Benchmark's own
// --benchmark_min_time does not shorten a case with fixed iterations or its own minimum time.

namespace BenchRun
{
    inline bool& smokeFlag() noexcept
    {
        static bool smoke = false;
        return smoke;
    }

    inline bool isSmoke() noexcept { return smokeFlag(); }

    /** `measured` in a measuring run, `smoke` in a smoke run. */
    template <typename Value>
    Value pick (Value measured, Value smoke) noexcept
    {
        return isSmoke() ? smoke : measured;
    }

    /** Takes --smoke out of the arguments, then hands the rest to Google Benchmark; false
        when an argument is neither.
    */
    inline bool initialise (int& argc, char** argv)
    {
        int kept = 1;

        for (int i = 1; i < argc; ++i)
        {
            if (std::strcmp (argv[i], "--smoke") == 0)
                smokeFlag() = true;
            else
                argv[kept++] = argv[i];
        }

        argc = kept;
        argv[argc] = nullptr;

        benchmark::Initialize (&argc, argv);

        if (benchmark::ReportUnrecognizedArguments (argc, argv))
            return false;

        if (isSmoke())
            std::printf ("smoke run: every case once on a short workload; its figures measure nothing\n");

        return true;
    }

    /** A case's length: `iterations` (0: Google Benchmark's choice) and at least
        `minSeconds` (0: its default) in a measuring run, a single iteration in a smoke run.
    */
    inline benchmark::internal::Benchmark* length (benchmark::internal::Benchmark* b, int iterations, double minSeconds = 0.0)
    {
        if (isSmoke())
            return b->Iterations (1);

        if (iterations > 0)
            b->Iterations (iterations);

        if (minSeconds > 0.0)
            b->MinTime (minSeconds);

        return b;
    }

    /** Runs the registered cases; what main returns. */
    inline int run()
    {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
}
