#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <functional>
#include <memory>

//==============================================================================
/** Checks an audio file before JUCE reads any of it.

    JUCE's WAV and AIFF readers trust their headers: a frame of no bytes divides by zero,
    a frame wider than their scratch buffer loops for ever, a metadata chunk's length is
    allocated as declared, and an odd channel mask or an RF64 length overflows. So the
    file is opened here without blocking and without following it into a device or a
    pipe, its chunk structure is walked with bounded reads, and JUCE is given only a plain
    WAV header of our own making followed by the checked sample bytes: nothing of the
    file's own header, chunks or metadata reaches it.
*/
namespace AudioFileGuard
{
    /** Why a file was refused. */
    enum class Fault
    {
        none,
        missing,      // nothing of that name, or it cannot be opened
        notAFile,     // a folder, a device, a pipe or a socket
        tooLarge,     // beyond what is ever read for a lane
        notAudio,     // neither a WAV nor an AIFF file
        unsupported,  // a WAV or AIFF file whose samples TORVEL does not read
        damaged,      // its chunks contradict each other or the file
        truncated,    // it ends before the sample data its header declares
        empty         // it holds no sample frames
    };

    /** A regular file opened for reading; the descriptor closes with it. */
    class OpenedFile
    {
    public:
        /** Opens without blocking (a pipe answers at once) and refuses anything that, once
            opened, is not a regular file: a link is followed, but only to a regular file.
        */
        static std::shared_ptr<OpenedFile> open (const juce::File& file, Fault& fault);

        ~OpenedFile();

        juce::int64 getSize() const noexcept { return size; }

        /** Reads up to `bytes` from `offset`; fewer only where the file ends or fails. */
        juce::int64 readAt (juce::int64 offset, void* destination, juce::int64 bytes) const noexcept;

        /** True when exactly `bytes` could be read from `offset`. */
        bool readExactly (juce::int64 offset, void* destination, juce::int64 bytes) const noexcept
        {
            return readAt (offset, destination, bytes) == bytes;
        }

    private:
        OpenedFile (int descriptor, juce::int64 bytes) noexcept
            : fd (descriptor),
              size (bytes)
        {}

        const int fd;
        const juce::int64 size;

        JUCE_DECLARE_NON_COPYABLE (OpenedFile)
    };

    /** How the sample frames of a checked file lie in it. */
    struct Layout
    {
        enum class Samples
        {
            unsigned8,
            signedInteger,
            floatingPoint
        };

        Samples samples = Samples::signedInteger;
        bool bigEndian = false;
        int channels = 0;
        int bitsPerSample = 0;  // of one sample as stored: 8, 16, 24, 32 or 64
        double sampleRate = 0.0;
        juce::int64 frames = 0;      // whole frames the file holds
        juce::int64 dataOffset = 0;  // of the first frame

        int bytesPerSample() const noexcept { return bitsPerSample / 8; }
        int bytesPerFrame() const noexcept { return channels * bytesPerSample(); }
    };

    struct Checked
    {
        Fault fault = Fault::none;
        juce::String reason;  // for the player, when fault is not none: "it has 2000 channels ..."
        Layout layout;

        bool ok() const noexcept { return fault == Fault::none; }
    };

    /** What a checked file may hold. */
    constexpr int maxChannels = 64;
    constexpr double lowestRate = 1000.0;
    constexpr double highestRate = 768000.0;
    constexpr juce::int64 maxFileBytes = (juce::int64) 64 << 30;
    constexpr int maxChunks = 4096;

    /** Walks the file's chunks (each header read on its own, only the format's body read
        whole) and gives the layout of its sample frames, or why it is refused.
    */
    Checked check (const OpenedFile& file);

    /** Polled by the stream below before each read from the file; true stops it. */
    using ShouldStop = std::function<bool()>;

    /** A plain little-endian WAV of `frames` frames (at most the layout's) in the layout's
        channels and rate: our own 44-byte header, then the file's samples read as they are
        asked for, byte-swapped, made unsigned (8 bits) or narrowed to 32-bit float (64-bit
        float) so that JUCE's WAV reader takes them unchanged. A read the file cannot give
        in full, or one that was stopped, gives what it has and marks the stream failed.
    */
    class SampleStream : public juce::InputStream
    {
    public:
        SampleStream (std::shared_ptr<const OpenedFile> file, const Layout& layout, juce::int64 frames, ShouldStop shouldStop = {});

        juce::int64 getTotalLength() override { return total; }
        bool isExhausted() override { return position >= total; }
        juce::int64 getPosition() override { return position; }
        bool setPosition (juce::int64 newPosition) override;
        int read (void* destination, int bytes) override;

        /** True once the file gave less than asked or the stream was stopped. */
        bool hasFailed() const noexcept { return failed; }

        /** The bits of a sample as JUCE reads it here, and whether it is float. */
        int presentedBits() const noexcept { return outBytes * 8; }

        static constexpr int headerBytes = 44;

    private:
        int readSamples (juce::uint8* destination, juce::int64 dataPosition, int bytes);

        const std::shared_ptr<const OpenedFile> file;
        const Layout layout;
        const ShouldStop shouldStop;
        const int inBytes, outBytes;
        const juce::int64 total;
        juce::int64 position = 0;
        bool failed = false;
        std::array<juce::uint8, headerBytes> header {};
        juce::HeapBlock<juce::uint8> buffer;

        JUCE_DECLARE_NON_COPYABLE (SampleStream)
    };
}
