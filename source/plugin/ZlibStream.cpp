/*
 * Compresses a list of byte runs into pieces held in memory, all within the constructor. The run
 * offsets come first because their last entry is the total that cutIntoPieces() divides. Threads
 * then claim piece indices from a shared atomic counter, and each works with its own Compressor.
 * Once they are joined, compressUndone() fills any gaps, and only then can combineSums() fold the
 * checksums in order. getSize() and copyTo() just read the finished pieces.
 */
#include "ZlibStream.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace
{
    // zlib's header for a 32 KB window and the fastest level: 0x7801 is a multiple of 31.
    constexpr unsigned char zlibHeader[] { 0x78, 0x01 };
    // Negated for deflateInit2(), which asks for raw deflate: the header and trailer belong to the
    // whole stream and are written once, by copyTo().
    constexpr int windowBits = 15;
    constexpr int memoryLevel = 8;

    /** Where the runs start in the stream, for finding the ones a piece covers. */
    std::vector<std::size_t> startsOf (const std::vector<ZlibStream::Run>& runs)
    {
        std::vector<std::size_t> starts;
        starts.reserve (runs.size() + 1);
        std::size_t position = 0;

        for (const auto& run : runs)
        {
            starts.push_back (position);
            position += run.size;
        }

        // The extra entry is the total, so starts[i + 1] is the end of run i even for the last
        // one. Runs of 10, 0 and 5 bytes give 0, 10, 10, 15.
        starts.push_back (position);
        return starts;
    }
}

//==============================================================================
/** One raw deflate stream, reset for each piece a thread takes. */
class ZlibStream::Compressor
{
public:
    Compressor()
    {
        if (deflateInit2 (&stream, 1, Z_DEFLATED, -windowBits, memoryLevel, Z_HUFFMAN_ONLY) != Z_OK)
            throw std::bad_alloc();
    }

    ~Compressor() { deflateEnd (&stream); }

    // A copy would share zlib's internal state, and both destructors would end it.
    Compressor (const Compressor&) = delete;
    Compressor& operator= (const Compressor&) = delete;

    void compress (const std::vector<Run>& runs, const std::vector<std::size_t>& starts, Piece& piece, bool last)
    {
        // Also sets total_out back to zero, which deflateInto() and the final resize use as the
        // length of this piece's output.
        deflateReset (&stream);
        piece.bytes.resize (deflateBound (&stream, (uLong) (piece.end - piece.begin)) + 64);
        stream.next_out = piece.bytes.data();
        stream.avail_out = (uInt) piece.bytes.size();
        auto sum = adler32 (0L, nullptr, 0);

        // The first run that ends after the piece begins.
        auto index = (std::size_t) (std::upper_bound (starts.begin(), starts.end(), piece.begin) - starts.begin()) - 1;

        // With starts 0, 10, 10, 15 and a piece beginning at 10, the search lands on index 2, past
        // the empty run. Without runs the loop does not execute.
        for (; index < runs.size() && starts[index] < piece.end; ++index)
        {
            // Both offsets are relative to the run. A run of 200000 bytes starting at 2000000
            // gives its first 97152 bytes to piece 0 and the rest to piece 1.
            const auto from = std::max (piece.begin, starts[index]) - starts[index];
            const auto to = std::min (piece.end, starts[index + 1]) - starts[index];
            const auto* const bytes = static_cast<const Bytef*> (runs[index].data) + from;

            // An empty run may carry a null pointer, for which adler32() returns its start value
            // and would drop the sum so far.
            if (to <= from)
                continue;

            sum = adler32 (sum, bytes, (uInt) (to - from));
            stream.next_in = bytes;
            stream.avail_in = (uInt) (to - from);

            while (stream.avail_in > 0)
                deflateInto (piece, Z_NO_FLUSH);
        }

        // A sync flush ends the piece on a byte boundary without marking its last block final.
        const auto flush = last ? Z_FINISH : Z_SYNC_FLUSH;

        // A sync flush is complete once deflate leaves output space unused; a finish is complete
        // only at Z_STREAM_END. Until then the call is repeated with the same flush value.
        for (;;)
        {
            const auto result = deflateInto (piece, flush);

            if (last ? result == Z_STREAM_END : stream.avail_out > 0)
                break;
        }

        piece.bytes.resize ((std::size_t) stream.total_out);
        piece.adler = sum;
        // Set last, so a piece interrupted by an exception still counts as undone and is
        // compressed again from the start.
        piece.done = true;
    }

private:
    int deflateInto (Piece& piece, int flush)
    {
        // Growing may move the vector's storage, so next_out is worked out again from total_out,
        // the number of bytes already written.
        if (stream.avail_out < 64)
        {
            const auto used = (std::size_t) stream.total_out;
            piece.bytes.resize (piece.bytes.size() * 2);
            stream.next_out = piece.bytes.data() + used;
            stream.avail_out = (uInt) (piece.bytes.size() - used);
        }

        return deflate (&stream, flush);
    }

    z_stream stream {};
};

//==============================================================================
ZlibStream::ZlibStream (const std::vector<Run>& runs, int threads)
{
    const auto starts = startsOf (runs);

    cutIntoPieces (starts.back());
    compressOnThreads (runs, starts, threads);
    compressUndone (runs, starts);
    combineSums();
}

void ZlibStream::cutIntoPieces (std::size_t total)
{
    // Empty input still gets one empty piece, which supplies the final deflate block and lets
    // pieces.front() be used. A total of 5000000 gives three pieces, the last from 4194304 to
    // 5000000.
    for (std::size_t begin = 0; begin < total || pieces.empty(); begin += pieceBytes)
    {
        auto& piece = pieces.emplace_back();
        piece.begin = begin;
        piece.end = std::min (total, begin + pieceBytes);
    }
}

void ZlibStream::compressOnThreads (const std::vector<Run>& runs, const std::vector<std::size_t>& starts, int threads)
{
    if (threads <= 0)
        threads = (int) std::max (1u, std::thread::hardware_concurrency());

    const auto wanted = (std::size_t) std::clamp (threads, 1, maxThreads);
    // The caller is one of the wanted threads, hence the minus one; pieces is never empty here, so
    // it cannot wrap. Eight threads for three pieces means two helpers.
    const auto helpersWanted = std::min (wanted, pieces.size()) - 1;
    std::atomic<std::size_t> next { 0 };

    const auto work = [&]
    {
        Compressor compressor;

        // Each index goes to exactly one thread and pieces does not change size meanwhile, so the
        // pieces need no lock.
        for (auto i = next.fetch_add (1); i < pieces.size(); i = next.fetch_add (1))
            compressor.compress (runs, starts, pieces[i], i + 1 == pieces.size());
    };

    // Joined when this function returns, whatever happens in it.
    std::vector<std::jthread> helpers;
    helpers.reserve (helpersWanted);

    try
    {
        // If a thread cannot be started, the ones already running are kept and share the work with
        // the caller.
        for (std::size_t h = 0; h < helpersWanted; ++h)
            helpers.emplace_back ([&work]
                                  {
                // A helper that fails leaves its piece undone for compressUndone().
                try { work(); } catch (...) {} });
    }
    catch (const std::system_error&)
    {}

    threadsUsed = 1 + (int) helpers.size();
    // Not wrapped in a try: an exception on the calling thread leaves the constructor, after the
    // helpers have been joined.
    work();
}

void ZlibStream::compressUndone (const std::vector<Run>& runs, const std::vector<std::size_t>& starts)
{
    // What a failed helper left, and what an exception here says is out of memory anyway.
    if (std::none_of (pieces.begin(), pieces.end(), [] (const Piece& p)
                      { return ! p.done; }))
        return;

    Compressor compressor;

    // The last piece must again be the finished one, so the same index test is used as in the
    // threads.
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (! pieces[i].done)
            compressor.compress (runs, starts, pieces[i], i + 1 == pieces.size());
}

void ZlibStream::combineSums()
{
    adler = pieces.front().adler;

    // adler32_combine() needs the length of the second part before compression, not the size of
    // piece.bytes, and the pieces must be taken in order.
    for (std::size_t i = 1; i < pieces.size(); ++i)
        adler = adler32_combine (adler, pieces[i].adler, (z_off_t) (pieces[i].end - pieces[i].begin));
}

std::size_t ZlibStream::getSize() const noexcept
{
    // Two header bytes and the four of the adler-32 trailer.
    std::size_t size = sizeof (zlibHeader) + 4;

    for (const auto& piece : pieces)
        size += piece.bytes.size();

    return size;
}

// The destination must have room for getSize() bytes; nothing here checks it.
void ZlibStream::copyTo (void* destination) const noexcept
{
    auto* out = static_cast<unsigned char*> (destination);
    std::memcpy (out, zlibHeader, sizeof (zlibHeader));
    out += sizeof (zlibHeader);

    for (const auto& piece : pieces)
    {
        std::memcpy (out, piece.bytes.data(), piece.bytes.size());
        out += piece.bytes.size();
    }

    // The trailer: the adler-32 of everything, big-endian.
    for (int shift = 24; shift >= 0; shift -= 8)
        *out++ = (unsigned char) ((adler >> shift) & 0xff);
}
