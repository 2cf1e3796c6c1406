/*
 * Compresses the same runs of pseudo-random bytes twice, with one thread and with the maximum, and
 * checks both results. The single-threaded stream is inflated by zlib and compared with the runs
 * joined end to end. The threaded stream is only compared byte for byte with the first, so its
 * correctness rests on that equality.
 */
#include <gtest/gtest.h>

#include "plugin/ZlibStream.h"

#include <zlib.h>

#include <cstdint>
#include <vector>

// The parallel deflate on its own: whatever the runs and the threads, one zlib stream of
// the runs' bytes in order, the same bytes for any number of threads.
namespace
{
    std::vector<unsigned char> bytesOf (const ZlibStream& stream)
    {
        std::vector<unsigned char> bytes (stream.getSize());
        stream.copyTo (bytes.data());
        return bytes;
    }

    /** Inflated by zlib, adler-32 checked; empty unless it is exactly one whole stream. */
    std::vector<unsigned char> inflated (const std::vector<unsigned char>& stream, size_t expected)
    {
        // The spare byte lets a stream that inflates one byte too long come back at its real
        // length, so the caller's comparison fails.
        std::vector<unsigned char> out (expected + 1);
        uLongf size = (uLongf) out.size();
        uLong consumed = (uLong) stream.size();

        // zlib sets consumed to the input it read, so bytes left after the stream's end are
        // rejected too.
        if (uncompress2 (out.data(), &size, stream.data(), &consumed) != Z_OK || consumed != stream.size())
            return {};

        out.resize (size);
        return out;
    }

    std::vector<unsigned char> noise (size_t count, std::uint32_t seed)
    {
        std::vector<unsigned char> bytes (count);

        for (auto& b : bytes)
        {
            seed = seed * 1664525u + 1013904223u;
            // Bit 8 picks the mask, so many bytes stay below 16 and the values are uneven. Seed 1
            // steps to 1015568748: top byte 60, bit 8 set, so 60 is kept; a clear bit would give
            // 12.
            b = (unsigned char) ((seed >> 24) & ((seed >> 8) & 1u ? 0xffu : 0x0fu));
        }

        return bytes;
    }
}

TEST (ZlibStream, RunsOfAnySizeBecomeOneStreamWithTheSameBytesForAnyNumberOfThreads)
{
    constexpr auto piece = ZlibStream::pieceBytes;

    struct Case
    {
        const char* name;
        std::vector<size_t> runs;
    };
    // Run lengths are set around piece: in the sixth case piece - 4 and four single bytes reach it
    // exactly, between two runs.
    const Case cases[] {
        { "nothing", {} },
        { "one byte", { 1 } },
        { "empty runs around a small one", { 0, 7, 0 } },
        { "exactly one piece", { piece } },
        { "a run across piece boundaries", { 3, 2 * piece + 5, 9 } },
        { "many small runs across a boundary", { piece - 4, 1, 1, 1, 1, 1, 1, 4, 0, piece / 2 } },
        { "a whole piece after an empty run", { 0, piece, 1 } },
    };

    for (const auto& c : cases)
    {
        std::vector<std::vector<unsigned char>> data;
        std::vector<ZlibStream::Run> runs;
        std::vector<unsigned char> whole;

        for (size_t i = 0; i < c.runs.size(); ++i)
        {
            data.push_back (noise (c.runs[i], (std::uint32_t) i + 1));
            whole.insert (whole.end(), data.back().begin(), data.back().end());
        }

        // Each run points into data's buffers, so data must stay unchanged while the streams are
        // built.
        for (const auto& d : data)
            runs.push_back ({ d.data(), d.size() });

        const ZlibStream alone (runs, 1);
        const ZlibStream together (runs, ZlibStream::maxThreads);
        const auto bytes = bytesOf (alone);

        EXPECT_EQ (alone.getThreadsUsed(), 1) << c.name;
        EXPECT_EQ (inflated (bytes, whole.size()), whole) << c.name;
        EXPECT_EQ (bytesOf (together), bytes) << c.name;
    }
}
