#pragma once

#include <cstddef>
#include <vector>

//==============================================================================
/** One zlib stream (RFC 1950) of a list of byte runs, compressed in fixed pieces on a few
    threads at once and joined as pigz joins them: each piece a raw deflate stream ended on
    a byte boundary by a sync flush, the last one finished, the adler-32 sums combined.
    Any zlib reader reads it as one stream.

    The pieces are Huffman-coded only: a loop's samples hold next to no repeats for the
    string matcher to find, and coding the bytes alone gives states as small as level 5 gives
    in a sixth of the time. Since nothing refers back to earlier bytes, a piece needs no
    dictionary from the one before it.

    The piece boundaries depend only on the length of the input, so the bytes are the same
    whatever the number of threads. The calling thread compresses pieces too and joins every
    thread it started before the constructor returns; with one core, or when no thread can
    be started, it compresses them all itself.
*/
class ZlibStream
{
public:
    /** A run of bytes; it must stay valid while the constructor runs. */
    struct Run
    {
        const void* data = nullptr;
        std::size_t size = 0;
    };

    static constexpr std::size_t pieceBytes = std::size_t (1) << 21;
    static constexpr int maxThreads = 8;

    /** Compresses the runs in order; `threads` counts the calling thread, 0 is as many as
        the machine has cores, up to maxThreads.
    */
    explicit ZlibStream (const std::vector<Run>& runs, int threads = 0);

    /** The stream's size in bytes. */
    std::size_t getSize() const noexcept;

    /** Writes the whole stream, getSize() bytes. */
    void copyTo (void* destination) const noexcept;

    /** How many threads compressed it, counting the caller. */
    int getThreadsUsed() const noexcept { return threadsUsed; }

private:
    struct Piece
    {
        std::size_t begin = 0, end = 0;
        std::vector<unsigned char> bytes;
        unsigned long adler = 1;
        bool done = false;
    };

    class Compressor;

    void cutIntoPieces (std::size_t total);
    void compressOnThreads (const std::vector<Run>& runs, const std::vector<std::size_t>& starts, int threads);
    void compressUndone (const std::vector<Run>& runs, const std::vector<std::size_t>& starts);
    void combineSums();

    std::vector<Piece> pieces;
    unsigned long adler = 1;
    int threadsUsed = 1;
};
