/*
 * Opens an audio file, checks its WAV or AIFF structure, and presents its samples to JUCE as a
 * freshly laid out little-endian WAV. OpenedFile::open() yields a descriptor with the size taken
 * at that moment, and the later reads go through it at explicit offsets. check() picks the
 * container from the first twelve bytes, walks the chunks and ends with a Layout holding the
 * sample format, the data offset and the frame count, or with the first refusal met. SampleStream
 * needs a Layout that passed: it divides by its sample size and trusts its offset, converting
 * samples as they are read.
 */
#include "AudioFileGuard.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AudioFileGuard
{
    //==============================================================================
    std::shared_ptr<OpenedFile> OpenedFile::open (const juce::File& file, Fault& fault)
    {
        // Stands as the answer for each failure below that sets nothing more exact: an empty path,
        // a regular file that will not open, a failed fstat.
        fault = Fault::missing;

        if (file.getFullPathName().isEmpty())
            return {};

        // O_NONBLOCK: opening a pipe with no writer would otherwise wait for one for ever.
        // A regular file ignores the flag, and nothing else is read.
        const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

        if (fd < 0)
        {
            struct stat info
            {};

            // Some things that are not files fail to open at all, a socket for one, so the path is
            // looked up again to tell them from a missing file. A directory does open for reading,
            // and the check on the descriptor below catches it.
            if (::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && ! S_ISREG (info.st_mode))
                fault = Fault::notAFile;

            return {};
        }

        struct stat info
        {};

        // Asks the descriptor and not the path, so that the type and size belong to the file that
        // was opened even if the path names another by now.
        if (::fstat (fd, &info) != 0)
        {
            ::close (fd);
            return {};
        }

        if (! S_ISREG (info.st_mode))
        {
            ::close (fd);
            fault = Fault::notAFile;
            return {};
        }

        if (info.st_size > maxFileBytes)
        {
            ::close (fd);
            fault = Fault::tooLarge;
            return {};
        }

        // From here the OpenedFile owns the descriptor; the refusals above, which have no owner
        // yet, close it themselves.
        fault = Fault::none;
        return std::shared_ptr<OpenedFile> (new OpenedFile (fd, (juce::int64) info.st_size));
    }

    // Runs when the last shared_ptr goes, so a SampleStream still holding the file keeps its
    // descriptor open.
    OpenedFile::~OpenedFile()
    {
        ::close (fd);
    }

    // Returns how many bytes arrived, which may be fewer than asked for at the file's end or on an
    // error; callers compare the count. pread leaves the descriptor's own position alone, so reads
    // at different offsets do not disturb each other.
    juce::int64 OpenedFile::readAt (juce::int64 offset, void* destination, juce::int64 bytes) const noexcept
    {
        if (offset < 0 || bytes <= 0 || offset >= size)
            return 0;

        auto* out = static_cast<char*> (destination);
        juce::int64 done = 0;

        while (done < bytes)
        {
            // Asks for at most 16 MiB at a time and goes on from what came, since pread may return
            // less than asked: 40 MiB takes at least three calls.
            const auto n = ::pread (fd, out + done, (size_t) std::min<juce::int64> (bytes - done, 1 << 24), (off_t) (offset + done));

            // A signal interrupted the call before it read anything: the same piece is asked for
            // again.
            if (n < 0 && errno == EINTR)
                continue;

            // 0 is the file's end and a negative count an error; either way the bytes read so far
            // are kept and counted.
            if (n <= 0)
                break;

            done += n;
        }

        return done;
    }

    //==============================================================================
    namespace
    {
        using juce::int64;
        using juce::uint32;
        using juce::uint8;

        // Packs four characters with the first in the top byte, as bigEndian32() packs an id read
        // from a file, so the two compare directly: "RIFF" is 0x52494646. The array of 5 leaves
        // room for the terminator and makes a name of another length fail to compile.
        constexpr uint32 tag (const char (&name)[5]) noexcept
        {
            return (uint32) (uint8) name[0] << 24 | (uint32) (uint8) name[1] << 16 | (uint32) (uint8) name[2] << 8 | (uint32) (uint8) name[3];
        }

        // The bytes are widened to unsigned 32 bits before the shifts: as a plain int, a top byte
        // of 0x80 or more would be shifted into the sign.
        uint32 bigEndian32 (const uint8* p) noexcept { return (uint32) p[0] << 24 | (uint32) p[1] << 16 | (uint32) p[2] << 8 | p[3]; }
        uint32 littleEndian32 (const uint8* p) noexcept { return (uint32) p[3] << 24 | (uint32) p[2] << 16 | (uint32) p[1] << 8 | p[0]; }
        // The 16-bit readers give 0 to 65535; a caller whose field is signed casts the result
        // itself.
        int bigEndian16 (const uint8* p) noexcept { return p[0] << 8 | p[1]; }
        int littleEndian16 (const uint8* p) noexcept { return p[1] << 8 | p[0]; }

        juce::uint64 littleEndian64 (const uint8* p) noexcept
        {
            return (juce::uint64) littleEndian32 (p + 4) << 32 | littleEndian32 (p);
        }

        // A refusal carries no layout worth reading. The reasons are worded as clauses about the
        // file, starting with "it" or "its".
        Checked refuse (Fault fault, const juce::String& reason)
        {
            Checked c;
            c.fault = fault;
            c.reason = reason;
            return c;
        }

        // Takes the id apart from the top byte down, the reverse of tag(), with "?" for what
        // cannot be printed: 0x64617461 gives 'data'.
        juce::String fourCC (uint32 id)
        {
            juce::String s;

            for (int shift = 24; shift >= 0; shift -= 8)
            {
                const auto c = (char) ((id >> shift) & 0xff);
                s += juce::CharacterFunctions::isPrintable (c) ? juce::String::charToString (c) : juce::String ("?");
            }

            return "'" + s + "'";
        }

        /** What every container shares: channels, sample width and rate in range. */
        Checked checkedLayout (Layout layout)
        {
            // The later steps rely on this range: with a channel count or a sample width of 0, the
            // frame size withData() divides by would be 0.
            if (layout.channels < 1 || layout.channels > maxChannels)
                return refuse (Fault::unsupported, "it has " + juce::String (layout.channels) + " channels, and TORVEL reads 1 to " + juce::String (maxChannels));

            const auto bits = layout.bitsPerSample;
            const auto isFloat = layout.samples == Layout::Samples::floatingPoint;

            if (isFloat ? (bits != 32 && bits != 64) : (bits != 8 && bits != 16 && bits != 24 && bits != 32))
                return refuse (Fault::unsupported, "its samples are " + juce::String (bits) + "-bit " + (isFloat ? "float" : "integer") + ", and TORVEL reads 8, 16, 24 or 32-bit integer and 32 or 64-bit float");

            // Written as a negated "in range" so that a rate that is not a number, which fails
            // every comparison, is refused too.
            if (! (layout.sampleRate >= lowestRate && layout.sampleRate <= highestRate))
            {
                const auto rate = layout.sampleRate;
                // A whole rate is shown without decimals. The tests for a finite value and for its
                // size come before the cast, because casting a double that does not fit an int64
                // is undefined.
                const auto shown = std::isfinite (rate) && rate == std::floor (rate) && std::abs (rate) < 1e15 ? juce::String ((juce::int64) rate) : juce::String (rate);
                return refuse (Fault::unsupported, "its sample rate is " + shown + " Hz, and TORVEL reads 1 kHz to 768 kHz");
            }

            Checked c;
            c.layout = layout;
            return c;
        }

        /** The frames of a sample chunk that runs from `start` for `bytes`, once checked
            against the end of the file.
        */
        Checked withData (Checked c, int64 start, int64 bytes, int64 declaredFrames)
        {
            // The layout must have passed checkedLayout() by now. Whole frames are counted and a
            // part of one at the end is dropped: 1003 bytes of 16-bit stereo, at 4 bytes a frame,
            // are 250 frames. If the header declares fewer, its count wins.
            const auto frameBytes = c.layout.bytesPerFrame();
            c.layout.dataOffset = start;
            c.layout.frames = std::min (bytes / frameBytes, declaredFrames);

            if (c.layout.frames < 1)
                return refuse (Fault::empty, "it holds no audio");

            return c;
        }

        //==============================================================================
        struct Chunk
        {
            uint32 id = 0;
            int64 body = 0;    // where its content starts
            int64 length = 0;  // as declared
        };

        /** Visits the chunks whose headers lie from `start` up to `end`; `visit` answers
            false to stop early. A chunk running past the file's end is refused as
            truncated; one past the length its container declares is read (writers get
            that length wrong), the file's end bounding it still.
        */
        template <typename Visit>
        Checked walk (const OpenedFile& file, int64 start, int64 end, bool bigEndian,
                      const std::function<int64 (const Chunk&)>& lengthOf, Visit&& visit)
        {
            // Positions are counted from the file's start. A header at 12 that declares 5 bytes
            // has its body at 20 and the next header at 26, the odd length being padded. The
            // callers pass an end no greater than the file's size.
            auto pos = start;

            // Fewer than 8 bytes left cannot hold a header, so they end the walk without a
            // refusal.
            for (int count = 0; pos + 8 <= end; ++count)
            {
                // Bounds the work on a file full of tiny or empty chunks. The test comes before a
                // further header is read, so a file with exactly maxChunks chunks still passes.
                if (count == maxChunks)
                    return refuse (Fault::damaged, "it holds more than " + juce::String (maxChunks) + " chunks");

                uint8 head[8];

                if (! file.readExactly (pos, head, 8))
                    return refuse (Fault::truncated, "it ends inside a chunk header");

                Chunk chunk;
                chunk.id = bigEndian32 (head);
                chunk.body = pos + 8;
                chunk.length = bigEndian ? (int64) bigEndian32 (head + 4) : (int64) littleEndian32 (head + 4);

                // Called with the id and the declared length filled in, and before the checks
                // below, so that a length it puts in place is checked like a declared one.
                if (lengthOf != nullptr)
                    chunk.length = lengthOf (chunk);

                // A 32-bit length widened to 64 bits cannot be negative, so this guards what
                // lengthOf returns; a negative length could send the walk backwards.
                if (chunk.length < 0)
                    return refuse (Fault::damaged, "its " + fourCC (chunk.id) + " chunk declares an impossible length");

                // Compares with the bytes left after the header instead of adding the length to
                // the body's position, a sum that a huge length could overflow.
                if (chunk.length > file.getSize() - chunk.body)
                    return refuse (Fault::truncated, "it ends inside its " + fourCC (chunk.id) + " chunk");

                // The visitor's answer when it stops the walk: left untouched it means all was
                // found, and a refusal put into it becomes the walk's result.
                Checked stop;

                if (! visit (chunk, stop))
                    return stop;

                // Chunks are padded to an even length; a file may leave out its last pad byte.
                pos = chunk.body + chunk.length + (chunk.length & 1);
            }

            // Reaching the end is no failure here; the caller looks at what its visitor found.
            return {};
        }

        //==============================================================================
        // The tail of the GUID of every standard WAVE_FORMAT_EXTENSIBLE sub-format.
        constexpr uint8 guidTail[14] { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };

        /** Where a WAV file's chunks end, and the sample data's true length from an RF64
            file's ds64 chunk (-1 without one).
        */
        struct WavExtent
        {
            int64 end = 0;
            int64 ds64Data = -1;
        };

        /** RF64 gives the true lengths in a ds64 chunk, first after the header. */
        Checked readDs64 (const OpenedFile& file, WavExtent& extent)
        {
            // The chunk's 8-byte header and the 28 bytes its fixed part takes. Of these the first
            // two 64-bit lengths are used: the RIFF length at 8 and the data length at 16.
            uint8 ds64[36];

            if (! file.readExactly (12, ds64, sizeof (ds64)) || bigEndian32 (ds64) != tag ("ds64") || littleEndian32 (ds64 + 4) < 28)
                return refuse (Fault::damaged, "it is an RF64 file without its ds64 chunk");

            const auto riff64 = littleEndian64 (ds64 + 8);
            const auto data64 = littleEndian64 (ds64 + 16);

            // Compared while unsigned: a value with its top bit set would turn negative in the
            // casts below and slip under the limit. The limit also keeps the sum with 8 from
            // overflowing.
            if (riff64 > (juce::uint64) maxFileBytes || data64 > (juce::uint64) maxFileBytes)
                return refuse (Fault::damaged, "its ds64 chunk declares lengths no file has");

            // The RIFF length leaves out the 8 bytes of its own id and length field, hence the 8
            // added.
            extent.end = std::min (file.getSize(), 8 + (int64) riff64);
            extent.ds64Data = (int64) data64;
            return {};
        }

        /** The two chunks of a WAV file that are read: the format's body and where the samples lie. */
        struct WavChunks
        {
            bool haveFormat = false;
            // 40 bytes hold a whole extensible format chunk; a shorter one leaves the rest at
            // zero, and formatLength says how much was read.
            uint8 format[40] {};
            int64 formatLength = 0;
            // A start of -1 means no data chunk has been met.
            int64 dataStart = -1, dataBytes = 0;
        };

        // Walks from byte 12, past the container's id, length and kind, until both chunks are in
        // hand, in whichever order they come. An RF64 file's ds64 chunk is walked over like any
        // other.
        Checked findWavChunks (const OpenedFile& file, const WavExtent& extent, WavChunks& found)
        {
            const auto lengthOf = [ds64Data = extent.ds64Data] (const Chunk& c)
            {
                // In an RF64 file a data length of 0xffffffff says that the true one is in ds64.
                // Any other length stands as declared, and so does this one in a plain RIFF file,
                // where the walk then holds it against the file's size.
                return c.id == tag ("data") && c.length == 0xffffffff && ds64Data >= 0 ? ds64Data : c.length;
            };

            auto walked = walk (file, 12, extent.end, false, lengthOf, [&] (const Chunk& c, Checked& stop)
                                {
                if (c.id == tag ("fmt "))
                {
                    // Catches a second format chunk ahead of the samples; once both chunks are
                    // found the walk has stopped, and one further on goes unseen.
                    if (found.haveFormat)
                    {
                        stop = refuse (Fault::damaged, "it has two format chunks");
                        return false;
                    }

                    if (c.length < 16)
                    {
                        stop = refuse (Fault::damaged, "its format chunk is too short");
                        return false;
                    }

                    // Copies no more than the buffer holds: a chunk of 18 bytes is taken whole,
                    // one of 60 gives its first 40.
                    found.formatLength = std::min<int64> (c.length, sizeof (found.format));
                    found.haveFormat = file.readExactly (c.body, found.format, found.formatLength);
                }
                else if (c.id == tag ("data") && found.dataStart < 0)
                {
                    found.dataStart = c.body;
                    found.dataBytes = c.length;
                }

                // What follows the format and the samples is never read.
                return ! (found.haveFormat && found.dataStart >= 0); });

            // The walk's own refusal comes first, since a damaged or cut-off chunk explains a
            // missing one better than its absence does.
            if (! walked.ok())
                return walked;

            if (! found.haveFormat)
                return refuse (Fault::damaged, "it has no format chunk");

            if (found.dataStart < 0)
                return refuse (Fault::damaged, "it has no sample data chunk");

            return {};
        }

        /** The format tag of a format chunk, looked up in the sub-format of an extensible one. */
        Checked readFormatTag (const WavChunks& found, int& formatTag)
        {
            const auto* const format = found.format;
            formatTag = littleEndian16 (format);

            // 0xfffe marks an extensible chunk, whose real tag is the first two bytes of the
            // 16-byte sub-format GUID at 24; the other 14, from 26 on, must match guidTail for
            // that tag to mean what it does in a plain chunk.
            if (formatTag == 0xfffe)
            {
                // The sub-format ends at byte 40, and the extension that holds it declares its
                // size, at least 22, at byte 16.
                if (found.formatLength < 40 || littleEndian16 (format + 16) < 22)
                    return refuse (Fault::damaged, "its extensible format chunk is too short");

                if (! std::equal (std::begin (guidTail), std::end (guidTail), format + 26))
                    return refuse (Fault::unsupported, "it holds audio in a format TORVEL does not read");

                // The channel mask is not used: the first two channels are the lane's.
                formatTag = littleEndian16 (format + 24);
            }

            return {};
        }

        /** The layout a WAV format chunk declares, checked against its own frame size. */
        Checked wavLayout (const WavChunks& found)
        {
            const auto* const format = found.format;
            auto formatTag = 0;
            auto tagged = readFormatTag (found, formatTag);

            if (! tagged.ok())
                return tagged;

            Layout layout;
            layout.channels = littleEndian16 (format + 2);
            layout.sampleRate = (double) littleEndian32 (format + 4);
            layout.bitsPerSample = littleEndian16 (format + 14);
            const auto blockAlign = littleEndian16 (format + 12);

            // WAV stores 8-bit PCM unsigned and wider PCM signed, which present() has to know to
            // convert a sample.
            if (formatTag == 1)
                layout.samples = layout.bitsPerSample == 8 ? Layout::Samples::unsigned8 : Layout::Samples::signedInteger;
            else if (formatTag == 3)
                layout.samples = Layout::Samples::floatingPoint;
            else
                return refuse (Fault::unsupported, "it holds compressed audio (WAV format " + juce::String::toHexString (formatTag) + "), and TORVEL reads PCM and float");

            // Channels and width are checked first, so the frame size compared next comes from
            // values in range. Stereo 24-bit makes 6 bytes a frame; a file that declares 8,
            // padding each sample to 4 bytes, is refused, as its samples would be read from the
            // wrong places.
            auto c = checkedLayout (layout);

            if (c.ok() && blockAlign != layout.bytesPerFrame())
                return refuse (Fault::damaged, "its frames are declared " + juce::String (blockAlign) + " bytes long, not " + juce::String (layout.bytesPerFrame()) + " for its channels and sample size");

            return c;
        }

        // Each step needs the one before: the extent bounds the walk, the walk finds the format,
        // and the layout gives the frame size that the data length is divided by.
        Checked checkWav (const OpenedFile& file, bool rf64, int64 riffLength)
        {
            WavExtent extent;
            extent.end = std::min (file.getSize(), 8 + riffLength);

            if (rf64)
            {
                // Replaces the end set above with the one from ds64, so an RF64 file's 32-bit
                // length has no effect.
                auto ds64 = readDs64 (file, extent);

                if (! ds64.ok())
                    return ds64;
            }

            WavChunks found;
            auto walked = findWavChunks (file, extent, found);

            if (! walked.ok())
                return walked;

            auto c = wavLayout (found);

            if (! c.ok())
                return c;

            // No frame count is taken from a WAV header, so the largest int64 leaves the data
            // chunk's length to decide.
            return withData (c, found.dataStart, found.dataBytes, std::numeric_limits<int64>::max());
        }

        //==============================================================================
        /** The sample rate as the 80-bit extended float an AIFF header stores. */
        double extendedToDouble (const uint8* p) noexcept
        {
            // A sign bit and 15 bits of exponent, then a 64-bit mantissa that stores its leading
            // 1. A negative rate comes back as -1, which the range check refuses.
            const auto exponent = bigEndian16 (p);

            if ((exponent & 0x8000) != 0)
                return -1.0;

            const auto mantissa = (juce::uint64) bigEndian32 (p + 2) << 32 | bigEndian32 (p + 6);
            // 16383 is the exponent's bias, and 63 moves the point from the mantissa's end to just
            // after its top bit. For 44100 Hz the exponent is 16398 and the mantissa 0xAC44
            // shifted up by 48: 16398 - 16383 - 63 is -48, which leaves 0xAC44, or 44100.
            return std::ldexp ((double) mantissa, exponent - 16383 - 63);
        }

        /** The two chunks of an AIFF file that are read: the common chunk's body and the sound data chunk. */
        struct AiffChunks
        {
            bool haveCommon = false;
            int64 commonLength = 0;
            // The 18 bytes of an AIFF common chunk and the 4 of the compression type that AIFF-C
            // adds.
            uint8 common[22] {};
            int64 soundStart = -1, soundLength = 0;
        };

        // The counterpart of findWavChunks() for big-endian lengths, which are taken as declared:
        // no lengthOf is passed.
        Checked findAiffChunks (const OpenedFile& file, bool aifc, int64 end, AiffChunks& found)
        {
            auto walked = walk (file, 12, end, true, nullptr, [&] (const Chunk& c, Checked& stop)
                                {
                if (c.id == tag ("COMM"))
                {
                    if (found.haveCommon)
                    {
                        stop = refuse (Fault::damaged, "it has two COMM chunks");
                        return false;
                    }

                    // An AIFF-C chunk must reach the end of its compression type, or aiffLayout()
                    // would have no coding to go by.
                    if (c.length < (aifc ? 22 : 18))
                    {
                        stop = refuse (Fault::damaged, "its COMM chunk is too short");
                        return false;
                    }

                    found.commonLength = std::min<int64> (c.length, sizeof (found.common));
                    found.haveCommon = file.readExactly (c.body, found.common, found.commonLength);
                }
                else if (c.id == tag ("SSND") && found.soundStart < 0)
                {
                    found.soundStart = c.body;
                    found.soundLength = c.length;
                }

                // Either order is read: the stream JUCE gets is laid out afresh.
                return ! (found.haveCommon && found.soundStart >= 0); });

            if (! walked.ok())
                return walked;

            if (! found.haveCommon)
                return refuse (Fault::damaged, "it has no COMM chunk");

            if (found.soundStart < 0)
                return refuse (Fault::damaged, "it has no SSND chunk");

            return {};
        }

        /** The layout an AIFF common chunk declares; AIFF-C adds its sample coding. */
        Checked aiffLayout (const AiffChunks& found, bool aifc)
        {
            const auto* const common = found.common;

            Layout layout;
            // These fields are signed in the file: 0xffff channels become -1 and fall below the
            // range, where unsigned they would read as 65535.
            layout.channels = (juce::int16) bigEndian16 (common);
            layout.bitsPerSample = (juce::int16) bigEndian16 (common + 6);
            layout.sampleRate = extendedToDouble (common + 8);
            layout.bigEndian = true;

            if (aifc && found.commonLength >= 22)
            {
                // "sowt" is PCM with its bytes in little-endian order, while "NONE" and "twos" are
                // the big-endian PCM already assumed. The float types set the kind of sample but
                // not its width, which still comes from the chunk's bit count and must be 32 or
                // 64.
                const auto compression = bigEndian32 (common + 18);

                if (compression == tag ("sowt"))
                    layout.bigEndian = false;
                else if (compression == tag ("fl32") || compression == tag ("FL32") || compression == tag ("fl64") || compression == tag ("FL64"))
                    layout.samples = Layout::Samples::floatingPoint;
                else if (compression != tag ("NONE") && compression != tag ("twos"))
                    return refuse (Fault::unsupported, "it holds compressed audio (AIFF-C type " + fourCC (compression) + "), and TORVEL reads uncompressed and float");
            }

            return checkedLayout (layout);
        }

        /** The frames of the sound data chunk, past the offset it declares for its first one. */
        Checked withSoundData (const OpenedFile& file, Checked c, const AiffChunks& found)
        {
            // The chunk's body opens with 8 bytes, an offset and a block size, before any sample;
            // the block size is not used.
            if (found.soundLength < 8)
                return refuse (Fault::damaged, "its SSND chunk is too short");

            uint8 offset[4];

            if (! file.readExactly (found.soundStart, offset, 4))
                return refuse (Fault::truncated, "it ends inside its SSND chunk");

            const auto skip = (int64) bigEndian32 (offset);

            // An offset equal to what is left passes here and leaves no bytes, which withData()
            // then refuses as empty.
            if (skip > found.soundLength - 8)
                return refuse (Fault::damaged, "its SSND chunk declares an offset past its own end");

            // The frame count lies at byte 2 of the common chunk. With a sound chunk of 4016 bytes
            // and an offset of 8, the samples start 16 bytes into its body and fill 4000 bytes:
            // 1000 frames of 16-bit stereo, or 900 if the common chunk declares 900.
            const auto declaredFrames = (int64) bigEndian32 (found.common + 2);
            return withData (std::move (c), found.soundStart + 8 + skip, found.soundLength - 8 - skip, declaredFrames);
        }

        Checked checkAiff (const OpenedFile& file, bool aifc, int64 formLength)
        {
            AiffChunks found;
            auto walked = findAiffChunks (file, aifc, std::min (file.getSize(), 8 + formLength), found);

            if (! walked.ok())
                return walked;

            auto c = aiffLayout (found, aifc);

            if (! c.ok())
                return c;

            return withSoundData (file, std::move (c), found);
        }
    }

    //==============================================================================
    Checked check (const OpenedFile& file)
    {
        uint8 head[12];

        if (file.getSize() == 0)
            return refuse (Fault::notAudio, "it is empty");

        if (! file.readExactly (0, head, sizeof (head)))
            return refuse (Fault::notAudio, "it is too short to be a WAV or AIFF file");

        // Ids are read big-endian for both containers, to match tag(); the length between them
        // follows each container's own byte order below.
        const auto container = bigEndian32 (head);
        const auto kind = bigEndian32 (head + 8);

        if ((container == tag ("RIFF") || container == tag ("RF64")) && kind == tag ("WAVE"))
            return checkWav (file, container == tag ("RF64"), littleEndian32 (head + 4));

        if (container == tag ("FORM") && (kind == tag ("AIFF") || kind == tag ("AIFC")))
            return checkAiff (file, kind == tag ("AIFC"), bigEndian32 (head + 4));

        return refuse (Fault::notAudio, "it is neither a WAV nor an AIFF file");
    }

    //==============================================================================
    namespace
    {
        constexpr int bufferBytes = 1 << 16;

        /** A chunk id: its four characters, without the string's terminator. */
        template <size_t size>
        void putTag (juce::uint8* p, const char (&tag)[size]) noexcept
        {
            std::copy_n (tag, size - 1, p);
        }

        // Writes the lowest `bytes` bytes of v, at most 4, whatever the machine's byte order:
        // 0x0102 in 2 bytes is stored as 02 01.
        void putLittle (juce::uint8* p, juce::uint32 v, int bytes) noexcept
        {
            for (int i = 0; i < bytes; ++i)
                p[i] = (juce::uint8) (v >> (8 * i));
        }

        /** A stored 64-bit float as the little-endian 32-bit float JUCE is given. */
        void narrowDouble (const juce::uint8* stored, bool bigEndian, juce::uint8* presented) noexcept
        {
            juce::uint64 raw = 0;

            // Puts the value together from its top byte down, which is the first stored byte in
            // big-endian data and the last in little-endian.
            for (int b = 0; b < 8; ++b)
                raw |= (juce::uint64) stored[bigEndian ? b : 7 - b] << (8 * (7 - b));

            double value;
            std::memcpy (&value, &raw, 8);

            // Beyond a float's range a value would become infinite, and the import silences those.
            if (std::isfinite (value))
                value = std::clamp (value, (double) -std::numeric_limits<float>::max(), (double) std::numeric_limits<float>::max());

            // A number is within a float's range by now, as converting one outside it is
            // undefined. Infinities and NaNs were not clamped and stay what they are.
            const auto narrowed = (float) value;
            juce::uint32 bits32;
            std::memcpy (&bits32, &narrowed, 4);
            putLittle (presented, bits32, 4);
        }

        /** One stored sample as JUCE's WAV reader takes it: little-endian, 8 bits unsigned. */
        void present (const Layout& layout, const juce::uint8* stored, juce::uint8* presented) noexcept
        {
            const auto inBytes = layout.bytesPerSample();

            // 64 bits can only be a float here, since checkedLayout() lets no integer be that
            // wide. This is the one case where a sample changes size, from 8 bytes to 4.
            if (layout.bitsPerSample == 64)
            {
                narrowDouble (stored, layout.bigEndian, presented);
            }
            else if (layout.bigEndian)
            {
                // Turns the byte order round: a 24-bit sample stored as 12 34 56 is presented as
                // 56 34 12.
                for (int b = 0; b < inBytes; ++b)
                    presented[b] = stored[inBytes - 1 - b];

                // AIFF's 8-bit samples are signed, WAV's unsigned.
                if (inBytes == 1)
                    presented[0] ^= 0x80;
            }
            else
            {
                std::memcpy (presented, stored, (size_t) inBytes);

                // Signed 8-bit samples in a little-endian layout come from AIFF-C's "sowt".
                // Flipping the top bit adds 128: -128 becomes 0 and silence becomes 128.
                if (inBytes == 1 && layout.samples != Layout::Samples::unsigned8)
                    presented[0] ^= 0x80;
            }
        }
    }

    // The length is counted in presented bytes and not stored ones: 1000 frames of 64-bit stereo
    // take 16000 bytes in the file and 8000 here. A caller may ask for fewer frames than the
    // layout has, but not for more. The total is worked out from outBytes, so that member has to
    // be initialised before it.
    SampleStream::SampleStream (std::shared_ptr<const OpenedFile> f, const Layout& l, juce::int64 frames, ShouldStop stop)
        : file (std::move (f)),
          layout (l),
          shouldStop (std::move (stop)),
          inBytes (l.bytesPerSample()),
          outBytes (l.bitsPerSample == 64 ? 4 : l.bytesPerSample()),
          total (headerBytes + std::clamp<juce::int64> (frames, 0, l.frames) * l.channels * outBytes)
    {
        const auto dataBytes = (juce::uint32) (total - headerBytes);
        const auto frameBytes = (juce::uint32) (l.channels * outBytes);
        auto* h = header.data();

        putTag (h, "RIFF");
        // 36 is what the header holds after its first 8 bytes, which a RIFF length does not count.
        putLittle (h + 4, dataBytes + 36, 4);
        putTag (h + 8, "WAVEfmt ");
        putLittle (h + 16, 16, 4);
        putLittle (h + 20, l.samples == Layout::Samples::floatingPoint ? 3 : 1, 2);
        putLittle (h + 22, (juce::uint32) l.channels, 2);
        // The header's field is a whole number of hertz, so a fractional rate, which an AIFF file
        // can have, is rounded to the nearest.
        putLittle (h + 24, (juce::uint32) std::lround (l.sampleRate), 4);
        putLittle (h + 28, (juce::uint32) std::lround (l.sampleRate) * frameBytes, 4);
        putLittle (h + 32, frameBytes, 2);
        // Describes the presented width, so 64-bit files are announced as 32-bit float.
        putLittle (h + 34, (juce::uint32) outBytes * 8, 2);
        putTag (h + 36, "data");
        putLittle (h + 40, dataBytes, 4);

        buffer.malloc (bufferBytes);
    }

    // A position outside the stream is moved to its nearest end and still reported as a success;
    // reading from the far end gives 0 bytes.
    bool SampleStream::setPosition (juce::int64 newPosition)
    {
        position = std::clamp<juce::int64> (newPosition, 0, total);
        return true;
    }

    // Serves the made-up header first and then converted samples, across the join if one call
    // spans both. A count below the one asked for is a plain end of stream unless `failed` is set.
    int SampleStream::read (void* destination, int bytes)
    {
        auto* out = static_cast<juce::uint8*> (destination);
        int done = 0;

        if (bytes <= 0)
            return 0;

        if (position < headerBytes)
        {
            const auto n = (int) std::min<juce::int64> (headerBytes - position, bytes);
            std::memcpy (out, header.data() + position, (size_t) n);
            position += n;
            done = n;
        }

        while (done < bytes && position < total)
        {
            // Asked before each piece, so a long read can be abandoned part way; what was
            // delivered up to then still counts.
            if (shouldStop != nullptr && shouldStop())
            {
                failed = true;
                break;
            }

            // A quarter of the buffer is 16384 presented bytes. At worst, 64-bit samples starting
            // inside one, that touches 4097 samples of 8 stored bytes, 32776 in all, which fits
            // the buffer.
            const auto want = (int) std::min<juce::int64> ({ (juce::int64) (bytes - done), total - position, (juce::int64) bufferBytes / 4 });
            const auto n = readSamples (out + done, position - headerBytes, want);
            position += n;
            done += n;

            // The file gave less than the layout promised, by an error or because it shrank after
            // the check. The position has moved past just the bytes delivered.
            if (n < want)
            {
                failed = true;
                break;
            }
        }

        return done;
    }

    /** Fills `bytes` of the presented sample data from `dataPosition` on, converting whole
        samples from the file and keeping the part of the first and last that is asked for.
    */
    int SampleStream::readSamples (juce::uint8* destination, juce::int64 dataPosition, int bytes)
    {
        // With 3-byte samples, 4 bytes from position 7 start in sample 2, skip its first byte and
        // touch 2 samples: the last 2 bytes of one and the first 2 of the next.
        const auto first = dataPosition / outBytes;
        const auto skip = (int) (dataPosition % outBytes);
        const auto count = (skip + bytes + outBytes - 1) / outBytes;  // samples touched: their bytes fit the buffer
        const auto inLength = (juce::int64) count * inBytes;
        auto* const in = buffer.get();

        // The sample's index is scaled by its stored size here, not its presented one: at 64 bits,
        // presented byte 400 is sample 100, which lies 800 bytes into the file's data.
        const auto got = file->readAt (layout.dataOffset + first * inBytes, in, inLength);
        // A sample cut off by a short read is left out, so that no stale buffer bytes are
        // converted.
        const auto whole = (int) (got / inBytes);

        std::array<juce::uint8, 8> sample;
        int written = 0;

        for (int i = 0; i < whole && written < bytes; ++i)
        {
            present (layout, in + (juce::int64) i * inBytes, sample.data());

            // Just the first sample can start part way in; the last is cut short by the bytes
            // still wanted.
            const auto from = i == 0 ? skip : 0;
            const auto n = std::min (outBytes - from, bytes - written);
            std::memcpy (destination + written, sample.data() + from, (size_t) n);
            written += n;
        }

        return written;
    }
}
