#include <gtest/gtest.h>

#include "AudioFileFixtures.h"
#include "HostileAudioFiles.h"
#include "ProcessorFixtures.h"
#include "editor/Texts.h"
#include "engine/LaneDsp.h"
#include "plugin/AudioImport.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace AudioFileFixtures;
using AudioImport::Problem;

namespace
{
    constexpr double engineRate = 48000.0;
    const int capacity = (int) std::ceil (maxLoopSeconds * engineRate);

    /** The root of the mean square difference from a function over frames from .. to. */
    double rmsError (const std::vector<float>& x, const std::function<float (int)>& expected, int from, int to)
    {
        double sum = 0.0;

        for (int n = from; n < to; ++n)
            sum += std::pow ((double) x[(size_t) n] - expected (n), 2.0);

        return std::sqrt (sum / (to - from));
    }

    std::vector<float> laneAudio (const LoopEngine::Snapshot& bank, int lane, int channel)
    {
        const auto& clip = bank.clips[(size_t) lane];
        return channel == 0 ? clip.left : clip.right;
    }

    /** A WAV file of `frames` stereo 16-bit frames, then `extra` bytes of another chunk. */
    juce::MemoryBlock wavBytes (const juce::File& scratch, int frames)
    {
        EXPECT_TRUE (write (scratch, Kind::wav, engineRate, 2, 16, frames, [] (int n, int ch)
                            { return sine (300.0 + 200.0 * ch, engineRate, n); }));
        juce::MemoryBlock bytes;
        scratch.loadFileAsData (bytes);
        return bytes;
    }

    /** Runs the processor's whole import of a file into a lane, as the window starts it. */
    AudioImport::Outcome loadThrough (TorvelProcessor& processor, int lane, const juce::File& file)
    {
        std::optional<AudioImport::Outcome> heard;
        processor.loadAudio (lane, file, [&heard] (AudioImport::Outcome& o)
                             { heard = o; });
        EXPECT_TRUE (pumpUntil ([&]
                                { return heard.has_value(); }));
        EXPECT_FALSE (processor.isLoadingAudio());
        return heard.value_or (AudioImport::Outcome {});
    }

    /** A processor playing loops in lanes 1 and 3, lane 5 empty, for refusals to leave alone. */
    struct PlayingRig
    {
        PlayingRig()
        {
            rig.keepOutput = false;
            recordSelectedLane (rig, 40, signal);
            rig.post (Command::select (2));
            recordSelectedLane (rig, 25, signal);
            before = rig.processor.capture();
        }

        /** Loads the file into a lane holding a loop and into the empty one through the
            processor and its blocks: each must be refused as `problem` and change no lane.
        */
        void expectRefused (const juce::File& file, Problem problem)
        {
            for (const auto lane : { 0, 4 })
            {
                EXPECT_EQ (loadThrough (rig.processor, lane, file).problem, problem);
                EXPECT_FALSE (rig.isRestoreInFlight());
                rig.run (2, signal);

                const auto after = rig.processor.capture();

                for (int other = 0; other < LoopEngine::numLanes; ++other)
                {
                    EXPECT_EQ (laneAudio (after, other, 0), laneAudio (before, other, 0)) << "lane " << other;
                    EXPECT_EQ (laneAudio (after, other, 1), laneAudio (before, other, 1)) << "lane " << other;
                }

                EXPECT_TRUE (rig.status (0).playing.load());
                EXPECT_EQ (rig.status (4).length.load(), 0);
            }
        }

        static float signal (juce::int64 n, int ch) { return 0.3f * std::sin ((float) n * (0.01f + 0.01f * (float) ch)); }

        ProcessorRig rig;
        LoopEngine::Snapshot before;
    };
}

//==============================================================================
// A sine keeps its frequency and phase through the conversion: the file's first frame is
// the lane's first sample, and the length scales with the rate. Going down, what lies
// above the new band is filtered out rather than folded into it.
TEST (AudioImport, ConvertsToTheEngineRateKeepingLengthAndPitch)
{
    struct Case
    {
        double fileRate;
        bool toneAboveNewBand;
    };
    const Case cases[] { { 44100.0, false }, { 22050.0, false }, { 96000.0, true }, { 48000.0, false } };
    Folder folder;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fileRate);
        const auto file = folder.file ("take.wav");
        const auto frames = (int) (c.fileRate / 2);  // half a second

        ASSERT_TRUE (write (file, Kind::wav, c.fileRate, 2, 24, frames, [&] (int n, int ch)
                            {
            if (ch == 1)
                return sine (440.0, c.fileRate, n, 0.3f);

            return sine (1000.0, c.fileRate, n) + (c.toneAboveNewBand ? sine (30000.0, c.fileRate, n, 0.25f) : 0.0f); }));

        const auto outcome = AudioImport::read (file, engineRate, capacity);
        ASSERT_TRUE (outcome.ok()) << (int) outcome.problem;
        EXPECT_EQ (outcome.frames, 24000);
        EXPECT_EQ (outcome.clip.left.size(), 24000u);
        EXPECT_EQ (outcome.clip.right.size(), 24000u);
        EXPECT_EQ (outcome.fileRate, c.fileRate);
        EXPECT_EQ (outcome.fileChannels, 2);
        EXPECT_FALSE (outcome.cut);
        EXPECT_NEAR (outcome.seconds(), 0.5, 1e-9);

        // The filters ring where the file starts and stops; the middle is the sine alone.
        EXPECT_LT (rmsError (
                       outcome.clip.left, [] (int n)
                       { return sine (1000.0, engineRate, n); },
                       400, 23600),
                   1e-3);
        EXPECT_LT (rmsError (
                       outcome.clip.right, [] (int n)
                       { return sine (440.0, engineRate, n, 0.3f); },
                       400, 23600),
                   1e-3);
    }
}

// At the engine's rate the samples come through as the file holds them, whatever the
// format: mono on both sides, the first two of more channels, and of a float file's
// samples silence for what is not finite and the lane's limit for what is beyond it.
TEST (AudioImport, ReadsEachFormatIntoBothChannels)
{
    const auto special = [] (int n, int ch) -> float
    {
        switch (n)
        {
            case 10: return std::numeric_limits<float>::quiet_NaN();
            case 11: return std::numeric_limits<float>::infinity();
            case 12: return ch == 0 ? 9.0f : -7.0f;
            case 13: return 3.5f;
            default: return sine (100.0 * (ch + 1), engineRate, n);
        }
    };

    const auto plain = [] (int n, int ch)
    { return sine (150.0 * (ch + 1), engineRate, n); };

    struct Case
    {
        const char* what;
        Kind kind;
        int channels, bits;
        Samples samples;
        std::function<float (int, int)> expected;  // the lane's sample at a frame and side
        float tolerance;
    };

    const Case cases[] {
        { "mono WAV", Kind::wav, 1, 16, plain, [&] (int n, int)
          { return plain (n, 0); },
          1.0f / 32768 },
        { "six-channel WAV", Kind::wav, 6, 24, plain, plain, 1.0f / 8388608 },
        { "stereo AIFF", Kind::aiff, 2, 24, plain, plain, 1.0f / 8388608 },
        { "mono AIFF", Kind::aiff, 1, 16, plain, [&] (int n, int)
          { return plain (n, 0); },
          1.0f / 32768 },
        { "float WAV", Kind::wav, 2, 32, special, [&] (int n, int ch)
          {
              const auto x = special (n, ch);
              return std::isfinite (x) ? LaneDsp::clampSample (x) : 0.0f;
          },
          0.0f }
    };

    Folder folder;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = folder.file (c.kind == Kind::wav ? "take.wav" : "take.aiff");
        ASSERT_TRUE (write (file, c.kind, engineRate, c.channels, c.bits, 3000, c.samples));

        const auto outcome = AudioImport::read (file, engineRate, capacity);
        ASSERT_TRUE (outcome.ok()) << (int) outcome.problem;
        ASSERT_EQ (outcome.frames, 3000);
        EXPECT_EQ (outcome.fileChannels, c.channels);
        EXPECT_TRUE (outcome.clip.playing);
        EXPECT_EQ (outcome.clip.cloneOf, -1);

        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& side = ch == 0 ? outcome.clip.left : outcome.clip.right;
            ASSERT_EQ (side.size(), 3000u);

            for (int n = 0; n < 3000; ++n)
                ASSERT_NEAR (side[(size_t) n], c.expected (n, ch), c.tolerance) << "frame " << n << ", channel " << ch;
        }
    }
}

// The lane holds 30 seconds: a longer file is cut there, after the conversion.
TEST (AudioImport, CutsWhatLiesPastTheLanesCapacity)
{
    Folder folder;
    const auto ramp = [] (int n, int)
    { return (float) ((n / 100) % 200 - 100) / 128.0f; };

    const auto longFile = folder.file ("long.wav");
    ASSERT_TRUE (write (longFile, Kind::wav, engineRate, 1, 8, (int) (31 * engineRate), ramp));

    const auto outcome = AudioImport::read (longFile, engineRate, capacity);
    ASSERT_TRUE (outcome.ok()) << (int) outcome.problem;
    EXPECT_TRUE (outcome.cut);
    EXPECT_EQ (outcome.frames, capacity);
    ASSERT_EQ (outcome.clip.left.size(), (size_t) capacity);
    EXPECT_EQ (outcome.clip.right, outcome.clip.left);
    EXPECT_NEAR (outcome.clip.left.back(), ramp (capacity - 1, 0), 1.0f / 128);

    // Converted, the capacity counts at the engine's rate: 2000 frames at 44.1 kHz are 2177 at 48.
    const auto shortFile = folder.file ("short.wav");
    ASSERT_TRUE (write (shortFile, Kind::wav, 44100.0, 2, 16, 2000, [] (int n, int)
                        { return sine (500.0, 44100.0, n); }));

    for (const auto& [limit, frames, cut] : { std::tuple { 1000, 1000, true }, std::tuple { 2177, 2177, false } })
    {
        SCOPED_TRACE (limit);
        const auto converted = AudioImport::read (shortFile, engineRate, limit);
        ASSERT_TRUE (converted.ok());
        EXPECT_EQ (converted.frames, frames);
        EXPECT_EQ (converted.cut, cut);
        EXPECT_LT (rmsError (
                       converted.clip.left, [] (int n)
                       { return sine (500.0, engineRate, n); },
                       300, frames - 300),
                   1e-3);
    }
}

//==============================================================================
// JUCE's readers take the length a header declares and read silence past the file's end.
// A file that ends before its sample data does (a copy broken off, a recording never
// closed) is refused as truncated, rather than loaded with a silent tail; a file whose
// data is whole loads, another chunk after it or not. Each refusal reaches the processor
// and changes no lane.
TEST (AudioImport, RefusesWhatIsNotWholeAudioAndChangesNoLane)
{
    Folder folder;
    const auto wav = wavBytes (folder.file ("scratch.wav"), 1000);

    const auto writeBytes = [&] (const char* name, const void* data, size_t size)
    {
        const auto file = folder.file (name);
        EXPECT_TRUE (size > 0 ? file.replaceWithData (data, size) : file.create().wasOk());
        return file;
    };

    // The same file with a chunk of its own after the data, the RIFF size made to match.
    juce::MemoryBlock withChunk (wav);
    const char junk[] { 'J', 'U', 'N', 'K', 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8 };
    withChunk.append (junk, sizeof (junk));
    const auto riffSize = juce::ByteOrder::swapIfBigEndian ((juce::uint32) withChunk.getSize() - 8);
    withChunk.copyFrom (&riffSize, 4, 4);

    const auto aiffFile = folder.file ("whole.aiff");
    ASSERT_TRUE (write (aiffFile, Kind::aiff, engineRate, 2, 16, 1000, [] (int n, int)
                        { return sine (200.0, engineRate, n); }));
    juce::MemoryBlock aiff;
    aiffFile.loadFileAsData (aiff);

    const auto emptyWav = folder.file ("empty.wav");
    ASSERT_TRUE (write (emptyWav, Kind::wav, engineRate, 2, 16, 0, [] (int, int)
                        { return 0.0f; }));

    const juce::String text = "These are the chords of the second verse.\n";

    struct Case
    {
        const char* what;
        juce::File file;
        Problem problem;
    };
    const Case cases[] {
        { "WAV without its last frames", writeBytes ("cut.wav", wav.getData(), wav.getSize() - 1000), Problem::truncated },
        { "WAV without its last byte", writeBytes ("byte.wav", wav.getData(), wav.getSize() - 1), Problem::truncated },
        { "AIFF without its last frames", writeBytes ("cut.aiff", aiff.getData(), aiff.getSize() - 1000), Problem::truncated },
        { "WAV cut inside its header", writeBytes ("header.wav", wav.getData(), 30), Problem::truncated },
        { "text named .wav", writeBytes ("notes.wav", text.toRawUTF8(), text.getNumBytesAsUTF8()), Problem::notAudio },
        { "empty file", writeBytes ("nothing.wav", "", 0), Problem::notAudio },
        { "WAV of no frames", emptyWav, Problem::empty },
        { "missing file", folder.file ("gone.wav"), Problem::unreadable },
        { "folder", folder.folder, Problem::notAFile },
        { "whole WAV, a chunk after its data", writeBytes ("chunk.wav", withChunk.getData(), withChunk.getSize()), Problem::none },
        { "whole AIFF", aiffFile, Problem::none }
    };

    PlayingRig playing;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto outcome = AudioImport::read (c.file, engineRate, capacity);
        EXPECT_EQ (outcome.problem, c.problem);
        EXPECT_EQ (outcome.fileName, c.file.getFileName());

        if (c.problem == Problem::none)
        {
            EXPECT_EQ (outcome.frames, 1000);
            continue;
        }

        EXPECT_TRUE (outcome.clip.left.empty());
        playing.expectRefused (c.file, c.problem);
    }
}

//==============================================================================
// Headers that crashed, hung or exhausted the app once JUCE's readers trusted them, and
// files that are no regular file at all: each is refused with its reason before JUCE
// reads a byte, and the lanes play on unchanged. What JUCE mis-read in a chunk the import
// never needs (a huge cue after the data, a short cate, an odd channel mask) loads,
// since JUCE is never shown those chunks.
TEST (AudioImport, RefusesHostileHeadersAndSpecialFilesWithTheirReason)
{
    struct Expected
    {
        const char* name;
        Problem problem;
        const char* reasonHas;
        int frames;
    };
    const Expected table[] {
        { "aiff-4-bit-sound-first.aif", Problem::unsupported, "4-bit integer", 0 },
        { "aiff-4-bit-no-common.aif", Problem::damaged, "no COMM", 0 },
        { "aiff-0-bit.aif", Problem::unsupported, "0-bit", 0 },
        { "wav-2000-channels-24-bit.wav", Problem::unsupported, "2000 channels", 0 },
        { "wav-1441-channels-32-bit.wav", Problem::unsupported, "1441 channels", 0 },
        { "aiff-3000-channels.aif", Problem::unsupported, "3000 channels", 0 },
        { "wav-cue-chunk-2-gb-before-data.wav", Problem::truncated, "'cue '", 0 },
        { "wav-cue-chunk-2-gb-after-data.wav", Problem::none, "", 4 },
        { "wav-bext-chunk-2-gb.wav", Problem::truncated, "'bext'", 0 },
        { "wav-list-chunk-4-gb.wav", Problem::truncated, "'LIST'", 0 },
        { "aiff-short-cate-chunk.aif", Problem::none, "", 9 },
        { "rf64-data-2-pow-63.wav", Problem::damaged, "ds64", 0 },
        { "rf64-whole.wav", Problem::none, "", 8 },
        { "wav-extensible-odd-mask.wav", Problem::none, "", 8 },
        { "wav-extensible-float.wav", Problem::none, "", 4 },
        { "wav-extensible-unknown-sub-format.wav", Problem::unsupported, "format", 0 },
        { "wav-block-align-0.wav", Problem::damaged, "declared 1 bytes", 0 },
        { "wav-block-align-too-wide.wav", Problem::damaged, "declared 9000 bytes", 0 },
        { "wav-12-bit.wav", Problem::unsupported, "12-bit", 0 },
        { "wav-rate-0.wav", Problem::unsupported, "0 Hz", 0 },
        { "wav-rate-5-mhz.wav", Problem::unsupported, "5000000 Hz", 0 },
        { "wav-adpcm.wav", Problem::unsupported, "compressed", 0 },
        { "wav-no-format.wav", Problem::damaged, "no format chunk", 0 },
        { "wav-no-data.wav", Problem::damaged, "no sample data", 0 },
        { "wav-two-formats.wav", Problem::damaged, "two format", 0 },
        { "wav-riff-length-short.wav", Problem::damaged, "no format chunk", 0 },
        { "wav-float-64.wav", Problem::none, "", 8 },
        { "aiff-sound-before-common.aif", Problem::none, "", 9 },
        { "aiff-offset-past-sound.aif", Problem::damaged, "offset", 0 },
        { "aifc-sowt.aif", Problem::none, "", 8 },
        { "aifc-float-64.aif", Problem::none, "", 4 },
        { "aifc-ima4.aif", Problem::unsupported, "'ima4'", 0 },
        { "aiff-rate-infinite.aif", Problem::unsupported, "sample rate", 0 },
        { "aiff-negative-channels.aif", Problem::unsupported, "-2 channels", 0 }
    };

    Folder folder;
    PlayingRig playing;
    const auto crafted = HostileAudioFiles::craftedFiles();
    ASSERT_EQ (crafted.size(), std::size (table)) << "every crafted file has its expected outcome here";

    for (size_t i = 0; i < crafted.size(); ++i)
    {
        const auto& c = crafted[i];
        const auto& expected = table[i];
        SCOPED_TRACE (c.name);
        ASSERT_STREQ (c.name, expected.name);

        const auto file = folder.file (c.name);
        ASSERT_TRUE (file.replaceWithData (c.bytes.data(), c.bytes.size()));

        const auto outcome = AudioImport::read (file, engineRate, capacity);
        EXPECT_EQ (outcome.problem, expected.problem) << outcome.reason;
        EXPECT_TRUE (outcome.reason.contains (expected.reasonHas)) << outcome.reason;

        if (expected.problem == Problem::none)
        {
            EXPECT_EQ (outcome.frames, expected.frames);
            continue;
        }

        EXPECT_TRUE (outcome.clip.left.empty());
        EXPECT_TRUE (TorvelTexts::audioNotLoaded (0, c.name, outcome.problem, outcome.reason).contains (expected.reasonHas));
        playing.expectRefused (file, expected.problem);
    }

    // Files that are not regular: a pipe (opening one used to wait for a writer for ever),
    // a link into a device, a folder. A link to a regular file is followed.
    const auto pipe = folder.file ("pipe.wav");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    const auto zero = folder.file ("zero.wav");
    ASSERT_EQ (::symlink ("/dev/zero", zero.getFullPathName().toRawUTF8()), 0);
    const auto dangling = folder.file ("dangling.wav");
    ASSERT_EQ (::symlink (folder.file ("nowhere.wav").getFullPathName().toRawUTF8(), dangling.getFullPathName().toRawUTF8()), 0);
    const auto real = folder.file ("real.wav");
    ASSERT_TRUE (write (real, Kind::wav, engineRate, 2, 16, 500, [] (int n, int)
                        { return sine (300.0, engineRate, n); }));
    const auto link = folder.file ("link.wav");
    ASSERT_EQ (::symlink (real.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    const auto folderNamedWav = folder.file ("take.wav");
    ASSERT_TRUE (folderNamedWav.createDirectory());

    // Sparse files: 4 GB of 64 channels of 64-bit float at 768 kHz, far more than a lane
    // is read from, and a file beyond any a lane is loaded from.
    const auto sparse = [&] (const char* name, juce::int64 size)
    {
        const auto file = folder.file (name);
        const auto header = HostileAudioFiles::wav ({ HostileAudioFiles::format (3, 64, 768000, 64), { "data", {}, 0xfffffe00u } });
        EXPECT_TRUE (file.replaceWithData (header.data(), header.size()));
        EXPECT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) size), 0);
        return file;
    };
    const auto wide = sparse ("wide.wav", 44 + 0xfffffe00ll);
    const auto huge = sparse ("huge.wav", (juce::int64) 65 << 30);

    struct Special
    {
        const char* what;
        juce::File file;
        Problem problem;
    };
    const Special specials[] {
        { "pipe", pipe, Problem::notAFile },
        { "link to /dev/zero", zero, Problem::notAFile },
        { "folder named .wav", folderNamedWav, Problem::notAFile },
        { "dangling link", dangling, Problem::unreadable },
        { "4 GB of samples", wide, Problem::tooLarge },
        { "65 GB file", huge, Problem::tooLarge },
        { "link to a WAV", link, Problem::none }
    };

    for (const auto& s : specials)
    {
        SCOPED_TRACE (s.what);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const auto outcome = AudioImport::read (s.file, engineRate, capacity);
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 5000.0);
        EXPECT_EQ (outcome.problem, s.problem);

        if (s.problem == Problem::none)
            EXPECT_EQ (outcome.frames, 500);
        else
            playing.expectRefused (s.file, s.problem);
    }
}

// Forms JUCE's writers never write load with their samples: 64-bit float (narrowed, and
// clamped or silenced as a lane stores it), AIFF with its sound before its COMM chunk,
// little-endian AIFF-C, 8-bit AIFF (signed) beside 8-bit WAV (unsigned), and RF64.
TEST (AudioImport, ReadsTheSamplesOfFormsJucesWritersDoNotWrite)
{
    using namespace HostileAudioFiles;
    Folder folder;

    const auto samplesOf = [&] (const char* name, const Bytes& bytes)
    {
        const auto file = folder.file (name);
        EXPECT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
        const auto outcome = AudioImport::read (file, engineRate, capacity);
        EXPECT_TRUE (outcome.ok()) << name << ": " << outcome.reason;
        return outcome.clip.left;
    };

    const double doubles[] { 0.5, -0.25, 1e300, std::numeric_limits<double>::quiet_NaN(), -1e-3, 3.0, -std::numeric_limits<double>::infinity(), 1e-40 };
    Bytes little, big (8);  // big follows the SSND chunk's offset and block size

    for (const auto d : doubles)
    {
        std::uint64_t raw;
        std::memcpy (&raw, &d, 8);
        le (little, raw, 8);
        be (big, raw, 8);
    }

    const std::vector<float> narrowed { 0.5f, -0.25f, 4.0f, 0.0f, -1e-3f, 3.0f, 0.0f, (float) 1e-40 };
    EXPECT_EQ (samplesOf ("f64.wav", wav ({ format (3, 1, 48000, 64), { "data", little } })), narrowed);
    EXPECT_EQ (samplesOf ("f64.aif", aiff ({ common (1, 8, 64, 48000.0, "fl64"), { "SSND", big } }, true)), narrowed);

    // 16-bit: the same values big-endian in AIFF, COMM first or last, and little-endian in AIFF-C.
    const std::int16_t values[] { 0, 1, -1, 32767, -32768, 12345, -20000, 77 };
    Bytes be16 (8), le16 (8);
    std::vector<float> expected16;

    for (const auto v : values)
    {
        be (be16, (std::uint16_t) v, 2);
        le (le16, (std::uint16_t) v, 2);
        expected16.push_back ((float) v / 32768.0f);
    }

    EXPECT_EQ (samplesOf ("comm-first.aif", aiff ({ common (1, 8, 16, 48000.0), { "SSND", be16 } })), expected16);
    EXPECT_EQ (samplesOf ("comm-last.aif", aiff ({ { "SSND", be16 }, common (1, 8, 16, 48000.0) })), expected16);
    EXPECT_EQ (samplesOf ("sowt.aif", aiff ({ common (1, 8, 16, 48000.0, "sowt"), { "SSND", le16 } }, true)), expected16);

    // 8-bit: AIFF's signed -128 .. 127 and WAV's unsigned 0 .. 255 are the same samples.
    Bytes signed8 (8), unsigned8;
    std::vector<float> expected8;

    for (int v = -128; v < 128; v += 17)
    {
        signed8.push_back ((std::uint8_t) v);
        unsigned8.push_back ((std::uint8_t) (v + 128));
        expected8.push_back ((float) v / 128.0f);
    }

    EXPECT_EQ (samplesOf ("8.aif", aiff ({ common (1, (std::uint32_t) expected8.size(), 8, 48000.0), { "SSND", signed8 } })), expected8);
    EXPECT_EQ (samplesOf ("8.wav", wav ({ format (1, 1, 48000, 8), { "data", unsigned8 } })), expected8);

    // RF64 reads as the RIFF of the same samples.
    EXPECT_EQ (samplesOf ("rf64.wav", rf64 (2, 16, 8, 32)), samplesOf ("riff.wav", wav ({ format (1, 2, 48000, 16), data (8, 2, 2) })));
}

// For the files JUCE's writers write, the checked read gives exactly the samples JUCE's
// own reader gives from the file itself: nothing audible changed.
TEST (AudioImport, ReadsWhatJuceWritesBitForBitAsJucesOwnReader)
{
    struct Case
    {
        Kind kind;
        int channels, bits;
    };
    const Case cases[] { { Kind::wav, 1, 8 }, { Kind::wav, 2, 16 }, { Kind::wav, 6, 24 }, { Kind::wav, 2, 32 }, { Kind::aiff, 1, 8 }, { Kind::aiff, 2, 16 }, { Kind::aiff, 3, 24 } };
    Folder folder;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.kind == Kind::wav ? "WAV " : "AIFF ") + juce::String (c.channels) + " x " + juce::String (c.bits));
        const auto file = folder.file (c.kind == Kind::wav ? "take.wav" : "take.aif");
        ASSERT_TRUE (write (file, c.kind, engineRate, c.channels, c.bits, 5000, [] (int n, int ch)
                            { return sine (97.0 * (ch + 1), engineRate, n, 0.9f); }));

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        const std::unique_ptr<juce::AudioFormatReader> reference (formats.createReaderFor (file));
        ASSERT_NE (reference, nullptr);
        juce::AudioBuffer<float> direct (2, 5000);
        direct.clear();
        ASSERT_TRUE (reference->read (&direct, 0, 5000, 0, true, c.channels > 1));

        const auto outcome = AudioImport::read (file, engineRate, capacity);
        ASSERT_TRUE (outcome.ok()) << outcome.reason;
        ASSERT_EQ (outcome.frames, 5000);

        for (int ch = 0; ch < 2; ++ch)
        {
            const auto* const expected = direct.getReadPointer (c.channels > 1 ? ch : 0);
            const auto& side = ch == 0 ? outcome.clip.left : outcome.clip.right;
            EXPECT_TRUE (std::equal (side.begin(), side.end(), expected)) << "channel " << ch;
        }
    }
}

//==============================================================================
// A read that hangs (inside a reader that never polls its stop) holds the import no
// longer than the importer's limit of no progress: it is handed back as timed out, the
// next file loads at once, and destroying the importer while another such read hangs
// takes a moment, not the read's time. The reads left behind end on their own later.
TEST (AudioImport, ImporterGivesUpOnAStuckReadAndLoadsTheNext)
{
    Folder folder;
    const auto good = folder.file ("good.wav");
    ASSERT_TRUE (write (good, Kind::wav, engineRate, 2, 16, 480, [] (int n, int)
                        { return sine (440.0, engineRate, n); }));

    const auto release = std::make_shared<juce::WaitableEvent> (true);
    const auto returned = std::make_shared<std::atomic<int>> (0);

    const AudioImport::Read read = [release, returned] (const juce::File& file, double rate, int cap, const AudioImport::ShouldStop& stop)
    {
        if (file.getFileName() != "stuck.wav")
            return AudioImport::read (file, rate, cap, stop);

        release->wait (-1);
        ++*returned;
        return AudioImport::Outcome {};
    };

    constexpr int stallMilliseconds = 300;
    std::vector<juce::String> heard;
    auto importer = std::make_unique<AudioImport::Importer> (read, stallMilliseconds);

    const auto start = juce::Time::getMillisecondCounterHiRes();

    for (const auto* name : { "stuck.wav", "good.wav" })
        importer->start (folder.file (name), engineRate, capacity, [&heard] (AudioImport::Outcome& o)
                         { heard.push_back (o.fileName + ":" + juce::String ((int) o.problem) + ":" + juce::String (o.frames)); });

    ASSERT_TRUE (pumpUntil ([&]
                            { return ! importer->isBusy(); }));
    const auto took = juce::Time::getMillisecondCounterHiRes() - start;
    EXPECT_EQ (heard, (std::vector<juce::String> { "stuck.wav:" + juce::String ((int) Problem::timedOut) + ":0", "good.wav:0:480" }));
    EXPECT_GE (took, stallMilliseconds);
    EXPECT_LT (took, 5000.0);

    importer->start (folder.file ("stuck.wav"), engineRate, capacity, [&heard] (AudioImport::Outcome&)
                     { heard.push_back ("late"); });
    juce::Thread::sleep (50);
    const auto stopping = juce::Time::getMillisecondCounterHiRes();
    importer.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - stopping, 3000.0);
    pumpPending();
    EXPECT_EQ (heard.size(), 2u);

    // The reads left behind own what they use: released now, they end without us.
    release->signal();
    EXPECT_TRUE (pumpUntil ([&]
                            { return returned->load() == 2; }));
    juce::Thread::sleep (50);
}

// Without a prepared engine there is no rate to convert to.
TEST (AudioImport, RefusesWhileTheEngineHasNoRate)
{
    Folder folder;
    const auto file = folder.file ("take.wav");
    ASSERT_TRUE (write (file, Kind::wav, engineRate, 2, 16, 100, [] (int, int)
                        { return 0.1f; }));

    EXPECT_EQ (AudioImport::read (file, 0.0, capacity).problem, Problem::noEngine);
    EXPECT_EQ (AudioImport::read (file, engineRate, 0).problem, Problem::noEngine);

    TorvelProcessor unprepared;
    EXPECT_EQ (loadThrough (unprepared, 0, file).problem, Problem::noEngine);
}

//==============================================================================
// Files are read one after another in the order asked for, each outcome handed back on
// the message thread; a processor destroyed while one is read stops its thread, and
// neither what was being read nor what waited is handed back.
TEST (AudioImport, ImporterHandsBackInOrderAndStopsWithItsOwner)
{
    Folder folder;
    const auto shortFile = folder.file ("short.wav");
    const auto longFile = folder.file ("long.wav");
    ASSERT_TRUE (write (shortFile, Kind::wav, 44100.0, 2, 16, 4410, [] (int n, int)
                        { return sine (500.0, 44100.0, n); }));
    ASSERT_TRUE (write (longFile, Kind::wav, 44100.0, 2, 16, (int) (29 * 44100.0), [] (int n, int)
                        { return sine (500.0, 44100.0, n); }));

    {
        AudioImport::Importer importer;
        std::vector<juce::String> heard;
        const auto messageThread = juce::MessageManager::getInstance()->getCurrentMessageThread();

        for (const auto& file : { shortFile, folder.file ("missing.wav"), shortFile })
            importer.start (file, engineRate, capacity, [&heard, messageThread] (AudioImport::Outcome& o)
                            {
                EXPECT_EQ (juce::Thread::getCurrentThreadId(), messageThread);
                heard.push_back (o.fileName + ":" + juce::String ((int) o.problem) + ":" + juce::String (o.frames)); });

        EXPECT_TRUE (importer.isBusy());
        ASSERT_TRUE (pumpUntil ([&]
                                { return ! importer.isBusy(); }));
        EXPECT_EQ (heard, (std::vector<juce::String> { "short.wav:0:4800", "missing.wav:1:0", "short.wav:0:4800" }));
    }

    bool heard = false;
    auto processor = std::make_unique<ProcessorRig>();

    for (int i = 0; i < 3; ++i)
        processor->processor.loadAudio (1, longFile, [&heard] (AudioImport::Outcome&)
                                        { heard = true; });

    juce::Thread::sleep (20);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    processor.reset();
    const auto stopping = juce::Time::getMillisecondCounterHiRes() - start;

    pumpPending();
    EXPECT_FALSE (heard);
    RecordProperty ("StopMilliseconds", juce::String (stopping, 1).toStdString());
}

//==============================================================================
// Through the real processBlock: a lane loads while two others play, and their lane
// buses are bit for bit what a twin without the import plays. The loaded lane holds the
// converted file and plays it from the block after the hand-over, or with sync on from
// the next boundary.
TEST (AudioImport, ALaneLoadsWhileTheOthersPlayOnBitForBit)
{
    Folder folder;
    const auto file = folder.file ("backing.wav");
    ASSERT_TRUE (write (file, Kind::wav, 44100.0, 2, 24, 44100, [] (int n, int ch)
                        { return sine (ch == 0 ? 330.0 : 550.0, 44100.0, n); }));
    const auto expected = AudioImport::read (file, engineRate, capacity);
    ASSERT_TRUE (expected.ok());

    const auto signal = [] (juce::int64 n, int ch)
    { return 0.3f * std::sin ((float) n * (0.013f + 0.007f * (float) ch)); };

    for (const auto sync : { false, true })
    {
        SCOPED_TRACE (sync ? "sync on" : "sync off");
        RigBuses buses;
        buses.lanes = { true, true, true, false, false, false };
        ProcessorRig loaded (buses), twin (buses);

        for (auto* rig : { &loaded, &twin })
        {
            recordSelectedLane (*rig, 40, signal);
            rig->post (Command::select (1));
            recordSelectedLane (*rig, 23, signal);
            rig->set ("sync", sync ? 1.0f : 0.0f);
            rig->run (7, signal);
        }

        const auto handedAt = loaded.position;
        const auto wait = sync ? loaded.engine().getPublishedSamplesToBoundary() : 0;
        ASSERT_TRUE (! sync || wait > 0) << "the import must come between two boundaries";
        ASSERT_TRUE (loadThrough (loaded.processor, 2, file).ok());

        loaded.run (200, signal);
        twin.run (200, signal);

        for (const auto lane : { 0, 1 })
            for (const auto ch : { 0, 1 })
                EXPECT_EQ (loaded.output[(size_t) loaded.laneChannel (lane, ch)], twin.output[(size_t) twin.laneChannel (lane, ch)])
                    << "lane " << lane << ", channel " << ch;

        const auto view = loaded.lane (2);
        ASSERT_EQ (view.length(), expected.frames);
        EXPECT_EQ (expected.clip.left, view.left().copy ((int) expected.clip.left.size()));
        EXPECT_EQ (expected.clip.right, view.right().copy ((int) expected.clip.right.size()));
        EXPECT_TRUE (loaded.status (2).playing.load());

        // Lane 3's bus: silent until the loop starts, then playing it.
        const auto& bus = loaded.output[(size_t) loaded.laneChannel (2, 0)];
        const auto starts = (size_t) (handedAt + wait);
        const auto firstSound = (size_t) (std::find_if (bus.begin(), bus.end(), [] (float x)
                                                        { return x != 0.0f; }) -
                                          bus.begin());
        EXPECT_GE (firstSound, starts);
        EXPECT_LT (firstSound, starts + 64);
        EXPECT_GT (*std::max_element (bus.begin() + (long) starts, bus.end()), 0.1f);
    }
}
