/*
 * Fills a contiguous and a chunked pair of channels with the same noise, then times one reading
 * pattern over both and reports their cost per position and the ratio. main registers five
 * patterns for each of three chunk sizes, and Google Benchmark then calls compare for them.
 * compare builds its lanes before the timed loop; an iteration runs the contiguous version, then
 * the chunked one, and adds up their seconds separately. Both versions visit the same positions in
 * the same order and differ in how a sample is reached.
 */
#include "BenchRun.h"

#include "engine/ChunkedChannel.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// The render's ways of reading a lane, over a 30-second stereo lane at 48 kHz, from one
// contiguous buffer per channel and from chunked tables of 16K, 64K and 256K floats. Each
// case times both in turn, a slice at a time on the thread's CPU clock, so that a change in
// the machine's load falls on both alike, and reports the chunked time over the contiguous.

namespace
{
    constexpr int laneLength = 30 * 48000;
    constexpr int stretch = 64;

    // CPU time the calling thread has used, so time spent scheduled out does not count. Only the
    // difference between two calls on one thread means anything.
    double threadSeconds() noexcept
    {
        timespec now {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
        return (double) now.tv_sec + 1.0e-9 * (double) now.tv_nsec;
    }

    // Depends on i alone, so both layouts can be filled with equal samples. The multiplication is
    // unsigned and wraps; the low 16 bits become a value from -0.5 to just under 0.5, and i = 0
    // gives -0.5.
    float noiseAt (int i) noexcept
    {
        auto x = (unsigned) i * 2654435761u;
        x ^= x >> 13;
        return (float) (x & 0xffff) / 65536.0f - 0.5f;
    }

    template <int shift>
    struct Lanes
    {
        using Channel = BasicChunkedChannel<shift>;

        // The pool serves four channels, two to read and two to copy into, each with length >>
        // shift chunks and one for the remainder: at shift 14, 1,440,000 gives 87 + 1, so 352 in
        // all.
        explicit Lanes (int length)
            : pool (Channel::chunkSize, 4 * ((length >> shift) + 1))
        {
            pool.refill (pool.getMaxChunks(), pool.getMaxChunks());

            for (size_t ch = 0; ch < 2; ++ch)
            {
                plain[ch].resize ((size_t) length);
                chunked[ch] = std::make_unique<Channel> (pool, length);
                copies[ch] = std::make_unique<Channel> (pool, length);

                for (int i = 0; i < length; ++i)
                {
                    plain[ch][(size_t) i] = noiseAt (i + (int) ch);
                    chunked[ch]->write (i, noiseAt (i + (int) ch));
                }
            }
        }

        // Declared before the channels built on it, so that it is constructed first and destroyed
        // last.
        ChunkPool pool;
        std::array<std::vector<float>, 2> plain;
        std::array<std::unique_ptr<Channel>, 2> chunked, copies;
    };

    //==============================================================================
    // The unit-step fast path: stretches of 64 whole positions, both channels.
    void unitPlain (const std::vector<float>& l, const std::vector<float>& r, float* out, int length) noexcept
    {
        // Only whole stretches are read. Both lane lengths are multiples of 64, 1,440,000 being
        // 22,500 stretches, so no positions are left over.
        for (int first = 0; first + stretch <= length; first += stretch)
        {
            const auto* const a = l.data() + first;
            const auto* const b = r.data() + first;

            for (int j = 0; j < stretch; ++j)
            {
                out[2 * j] += a[j] * 0.9f;
                out[2 * j + 1] += b[j] * 0.9f;
            }
        }
    }

    // Split at a chunk edge: a stretch is at most two spans.
    template <typename Channel>
    void unitChunked (const Channel& l, const Channel& r, float* out, int length) noexcept
    {
        for (int first = 0; first + stretch <= length; first += stretch)
        {
            for (int done = 0; done < stretch;)
            {
                const auto a = l.span (first + done, first + stretch);
                // The left span's length serves both channels: they share a chunk size and are
                // asked for the same range, so their spans break at the same position.
                const auto* const b = r.span (first + done, first + stretch).data;

                for (int j = 0; j < a.length; ++j)
                {
                    out[2 * (done + j)] += a.data[j] * 0.9f;
                    out[2 * (done + j) + 1] += b[j] * 0.9f;
                }

                done += a.length;
            }
        }
    }

    // Without the split: read() per sample.
    template <typename Channel>
    void unitPerSample (const Channel& l, const Channel& r, float* out, int length) noexcept
    {
        for (int first = 0; first + stretch <= length; first += stretch)
            for (int j = 0; j < stretch; ++j)
            {
                out[2 * j] += l.read (first + j) * 0.9f;
                out[2 * j + 1] += r.read (first + j) * 0.9f;
            }
    }

    //==============================================================================
    // The interpolating read at a fractional rate, forward or reverse, as readOne does it.
    float fractionalPlain (const std::vector<float>& l, const std::vector<float>& r, double rate, int length) noexcept
    {
        auto sum = 0.0f;
        // Reverse starts half a position before the end, so its first read blends the last sample
        // with the first: at length 48,000 it has i0 = 47,999, i1 = 0 and f = 0.5.
        auto position = rate > 0.0 ? 0.0 : length - 0.5;

        for (int n = 0; n < length; ++n)
        {
            const auto i0 = (int) position;
            const auto i1 = i0 + 1 == length ? 0 : i0 + 1;
            const auto f = (float) (position - i0);
            sum += l[(size_t) i0] * (1.0f - f) + l[(size_t) i1] * f + r[(size_t) i0] * (1.0f - f) + r[(size_t) i1] * f;
            position += rate;
            // One correction is enough because a step is far shorter than the lane. At length
            // 48,000, 47,999.5 + 1.37 becomes 0.87, and 0.5 - 1.37 becomes 47,999.13.
            position = position >= length ? position - length : (position < 0.0 ? position + length : position);
        }

        return sum;
    }

    template <typename Channel>
    float fractionalChunked (const Channel& l, const Channel& r, double rate, int length) noexcept
    {
        auto sum = 0.0f;
        auto position = rate > 0.0 ? 0.0 : length - 0.5;

        for (int n = 0; n < length; ++n)
        {
            const auto i0 = (int) position;
            const auto f = (float) (position - i0);
            // readPair is given the lane length and returns both neighbours, so this loop has no
            // wrap of its own for the second one.
            const auto [l0, l1] = l.readPair (i0, length);
            const auto [r0, r1] = r.readPair (i0, length);
            sum += l0 * (1.0f - f) + l1 * f + r0 * (1.0f - f) + r1 * f;
            position += rate;
            position = position >= length ? position - length : (position < 0.0 ? position + length : position);
        }

        return sum;
    }

    //==============================================================================
    // A whole-lane copy, as a clone makes: the chunked one a span at a time.
    template <typename Channel>
    void copyChunked (const Channel& from, Channel& to, int length) noexcept
    {
        for (int i = 0; i < length;)
        {
            // Source and destination share a chunk size and start at the same i, so s.length
            // bounds the writes as well. prepareWrite comes before the destination's pointer is
            // taken, once for each span.
            const auto s = from.span (i, length);
            to.prepareWrite (i);
            auto* const d = to.writableSpan (i, length).data;

            for (int j = 0; j < s.length; ++j)
                SampleAccess::store (d, j, s.data[j]);

            i += s.length;
        }
    }

    void copyPlain (const std::vector<float>& from, std::vector<float>& to, int length) noexcept
    {
        for (int i = 0; i < length; ++i)
            SampleAccess::store (to.data(), i, from[(size_t) i]);
    }

    //==============================================================================
    enum class Pattern
    {
        unitSpans,
        unitPerSample,
        fractionalForward,
        fractionalReverse,
        copy
    };

    template <int shift>
    void compare (benchmark::State& state, Pattern pattern)
    {
        // Built outside the timed loop, and anew on each call, which Google Benchmark may repeat
        // while it settles the iteration count.
        const auto length = BenchRun::pick (laneLength, 48000);
        Lanes<shift> lanes (length);
        std::vector<float> target ((size_t) length);
        std::array<float, 2 * stretch> out {};
        double plainSeconds = 0.0, chunkedSeconds = 0.0;

        const auto runPlain = [&]
        {
            if (pattern == Pattern::copy)
                copyPlain (lanes.plain[0], target, length);
            else if (pattern == Pattern::unitSpans || pattern == Pattern::unitPerSample)
                unitPlain (lanes.plain[0], lanes.plain[1], out.data(), length);
            else
                out[0] += fractionalPlain (lanes.plain[0], lanes.plain[1], pattern == Pattern::fractionalForward ? 1.37 : -1.37, length);
        };

        const auto runChunked = [&]
        {
            const auto& l = *lanes.chunked[0];
            const auto& r = *lanes.chunked[1];

            if (pattern == Pattern::copy)
                copyChunked (l, *lanes.copies[0], length);
            else if (pattern == Pattern::unitSpans)
                unitChunked (l, r, out.data(), length);
            else if (pattern == Pattern::unitPerSample)
                unitPerSample (l, r, out.data(), length);
            else
                out[0] += fractionalChunked (l, r, pattern == Pattern::fractionalForward ? 1.37 : -1.37, length);
        };

        for (auto _ : state)
        {
            auto start = threadSeconds();
            runPlain();
            plainSeconds += threadSeconds() - start;
            start = threadSeconds();
            runChunked();
            chunkedSeconds += threadSeconds() - start;
            // Makes the compiler assume the buffers are read here, so that it cannot drop the work
            // that fills them.
            benchmark::DoNotOptimize (out.data());
            benchmark::DoNotOptimize (target.data());
            benchmark::ClobberMemory();
        }

        // A position counts once, whether the pattern reads two channels or copies one, so the
        // copy's nanoseconds are not on the same scale as the others'. 100 iterations of 1,440,000
        // positions in 0.144 s come to 1 ns.
        const auto samples = (double) state.iterations() * length;
        state.counters["plain_ns"] = 1.0e9 * plainSeconds / samples;
        state.counters["chunked_ns"] = 1.0e9 * chunkedSeconds / samples;
        // Above 1 the chunked layout is the slower: 0.18 s against 0.144 s gives 1.25. A result of
        // 0 means the contiguous side showed no time.
        state.counters["ratio"] = plainSeconds > 0.0 ? chunkedSeconds / plainSeconds : 0.0;
    }

    template <int shift>
    void registerChunkSize (const char* name)
    {
        const std::array<std::pair<const char*, Pattern>, 5> patterns { { { "UnitStepSpans", Pattern::unitSpans },
                                                                          { "UnitStepPerSample", Pattern::unitPerSample },
                                                                          { "Rate1.37", Pattern::fractionalForward },
                                                                          { "RateMinus1.37", Pattern::fractionalReverse },
                                                                          { "WholeLaneCopy", Pattern::copy } } };

        for (const auto& [patternName, pattern] : patterns)
        {
            const auto caseName = std::string ("Chunks/") + name + "/" + patternName;
            // The iteration count is left to Google Benchmark, with a second at least in a
            // measuring run, which the two layouts share.
            BenchRun::length (benchmark::RegisterBenchmark (caseName.c_str(), compare<shift>, pattern), 0, 1.0)->Unit (benchmark::kMillisecond);
        }
    }
}

int main (int argc, char** argv)
{
    if (! BenchRun::initialise (argc, argv))
        return 1;

    // Shift and label have to be kept in step by hand: 1 << 14 is 16,384 floats, hence 16K.
    registerChunkSize<14> ("16K");
    registerChunkSize<16> ("64K");
    registerChunkSize<18> ("256K");
    return BenchRun::run();
}
