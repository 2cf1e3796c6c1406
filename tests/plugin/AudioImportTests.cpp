#include <gtest/gtest.h>

#include "AudioFileFixtures.h"
#include "ProcessorFixtures.h"
#include "engine/LaneDsp.h"
#include "plugin/AudioImport.h"

#include <cmath>
#include <limits>
#include <optional>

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
        EXPECT_TRUE (write (scratch, Kind::wav, engineRate, 2, 16, frames, [] (int n, int ch) { return sine (300.0 + 200.0 * ch, engineRate, n); }));
        juce::MemoryBlock bytes;
        scratch.loadFileAsData (bytes);
        return bytes;
    }

    /** Runs the processor's whole import of a file into a lane, as the window starts it. */
    AudioImport::Outcome loadThrough (TorvelProcessor& processor, int lane, const juce::File& file)
    {
        std::optional<AudioImport::Outcome> heard;
        processor.loadAudio (lane, file, [&heard] (AudioImport::Outcome& o) { heard = o; });
        EXPECT_TRUE (pumpUntil ([&] { return heard.has_value(); }));
        EXPECT_FALSE (processor.isLoadingAudio());
        return heard.value_or (AudioImport::Outcome {});
    }
}

//==============================================================================
// A sine keeps its frequency and phase through the conversion: the file's first frame is
// the lane's first sample, and the length scales with the rate. Going down, what lies
// above the new band is filtered out rather than folded into it.
TEST (AudioImport, ConvertsToTheEngineRateKeepingLengthAndPitch)
{
    struct Case { double fileRate; bool toneAboveNewBand; };
    const Case cases[] { { 44100.0, false }, { 22050.0, false }, { 96000.0, true }, { 48000.0, false } };
    Folder folder;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fileRate);
        const auto file = folder.file ("take.wav");
        const auto frames = (int) (c.fileRate / 2);   // half a second

        ASSERT_TRUE (write (file, Kind::wav, c.fileRate, 2, 24, frames, [&] (int n, int ch)
        {
            if (ch == 1)
                return sine (440.0, c.fileRate, n, 0.3f);

            return sine (1000.0, c.fileRate, n) + (c.toneAboveNewBand ? sine (30000.0, c.fileRate, n, 0.25f) : 0.0f);
        }));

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
        EXPECT_LT (rmsError (outcome.clip.left, [] (int n) { return sine (1000.0, engineRate, n); }, 400, 23600), 1e-3);
        EXPECT_LT (rmsError (outcome.clip.right, [] (int n) { return sine (440.0, engineRate, n, 0.3f); }, 400, 23600), 1e-3);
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

    const auto plain = [] (int n, int ch) { return sine (150.0 * (ch + 1), engineRate, n); };

    struct Case
    {
        const char* what;
        Kind kind;
        int channels, bits;
        Samples samples;
        std::function<float (int, int)> expected;   // the lane's sample at a frame and side
        float tolerance;
    };

    const Case cases[] {
        { "mono WAV", Kind::wav, 1, 16, plain, [&] (int n, int) { return plain (n, 0); }, 1.0f / 32768 },
        { "six-channel WAV", Kind::wav, 6, 24, plain, plain, 1.0f / 8388608 },
        { "stereo AIFF", Kind::aiff, 2, 24, plain, plain, 1.0f / 8388608 },
        { "mono AIFF", Kind::aiff, 1, 16, plain, [&] (int n, int) { return plain (n, 0); }, 1.0f / 32768 },
        { "float WAV", Kind::wav, 2, 32, special, [&] (int n, int ch)
          {
              const auto x = special (n, ch);
              return std::isfinite (x) ? LaneDsp::clampSample (x) : 0.0f;
          }, 0.0f } };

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
    const auto ramp = [] (int n, int) { return (float) ((n / 100) % 200 - 100) / 128.0f; };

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
    ASSERT_TRUE (write (shortFile, Kind::wav, 44100.0, 2, 16, 2000, [] (int n, int) { return sine (500.0, 44100.0, n); }));

    for (const auto& [limit, frames, cut] : { std::tuple { 1000, 1000, true }, std::tuple { 2177, 2177, false } })
    {
        SCOPED_TRACE (limit);
        const auto converted = AudioImport::read (shortFile, engineRate, limit);
        ASSERT_TRUE (converted.ok());
        EXPECT_EQ (converted.frames, frames);
        EXPECT_EQ (converted.cut, cut);
        EXPECT_LT (rmsError (converted.clip.left, [] (int n) { return sine (500.0, engineRate, n); }, 300, frames - 300), 1e-3);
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
    ASSERT_TRUE (write (aiffFile, Kind::aiff, engineRate, 2, 16, 1000, [] (int n, int) { return sine (200.0, engineRate, n); }));
    juce::MemoryBlock aiff;
    aiffFile.loadFileAsData (aiff);

    const auto emptyWav = folder.file ("empty.wav");
    ASSERT_TRUE (write (emptyWav, Kind::wav, engineRate, 2, 16, 0, [] (int, int) { return 0.0f; }));

    const juce::String text = "These are the chords of the second verse.\n";

    struct Case { const char* what; juce::File file; Problem problem; };
    const Case cases[] {
        { "WAV without its last frames", writeBytes ("cut.wav", wav.getData(), wav.getSize() - 1000), Problem::truncated },
        { "WAV without its last byte", writeBytes ("byte.wav", wav.getData(), wav.getSize() - 1), Problem::truncated },
        { "AIFF without its last frames", writeBytes ("cut.aiff", aiff.getData(), aiff.getSize() - 1000), Problem::truncated },
        { "WAV cut inside its header", writeBytes ("header.wav", wav.getData(), 30), Problem::notAudio },
        { "text named .wav", writeBytes ("notes.wav", text.toRawUTF8(), text.getNumBytesAsUTF8()), Problem::notAudio },
        { "empty file", writeBytes ("nothing.wav", "", 0), Problem::notAudio },
        { "WAV of no frames", emptyWav, Problem::empty },
        { "missing file", folder.file ("gone.wav"), Problem::unreadable },
        { "folder", folder.folder, Problem::unreadable },
        { "whole WAV, a chunk after its data", writeBytes ("chunk.wav", withChunk.getData(), withChunk.getSize()), Problem::none },
        { "whole AIFF", aiffFile, Problem::none } };

    ProcessorRig rig;
    rig.keepOutput = false;
    const auto signal = [] (juce::int64 n, int ch) { return 0.3f * std::sin ((float) n * (0.01f + 0.01f * (float) ch)); };
    recordSelectedLane (rig, 40, signal);
    rig.post (Command::select (2));
    recordSelectedLane (rig, 25, signal);
    const auto before = rig.processor.capture();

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

        // Into a lane that holds a loop, and into an empty one.
        for (const auto lane : { 0, 4 })
        {
            EXPECT_EQ (loadThrough (rig.processor, lane, c.file).problem, c.problem);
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
}

// Without a prepared engine there is no rate to convert to.
TEST (AudioImport, RefusesWhileTheEngineHasNoRate)
{
    Folder folder;
    const auto file = folder.file ("take.wav");
    ASSERT_TRUE (write (file, Kind::wav, engineRate, 2, 16, 100, [] (int, int) { return 0.1f; }));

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
    ASSERT_TRUE (write (shortFile, Kind::wav, 44100.0, 2, 16, 4410, [] (int n, int) { return sine (500.0, 44100.0, n); }));
    ASSERT_TRUE (write (longFile, Kind::wav, 44100.0, 2, 16, (int) (29 * 44100.0), [] (int n, int) { return sine (500.0, 44100.0, n); }));

    {
        AudioImport::Importer importer;
        std::vector<juce::String> heard;
        const auto messageThread = juce::MessageManager::getInstance()->getCurrentMessageThread();

        for (const auto& file : { shortFile, folder.file ("missing.wav"), shortFile })
            importer.start (file, engineRate, capacity, [&heard, messageThread] (AudioImport::Outcome& o)
            {
                EXPECT_EQ (juce::Thread::getCurrentThreadId(), messageThread);
                heard.push_back (o.fileName + ":" + juce::String ((int) o.problem) + ":" + juce::String (o.frames));
            });

        EXPECT_TRUE (importer.isBusy());
        ASSERT_TRUE (pumpUntil ([&] { return ! importer.isBusy(); }));
        EXPECT_EQ (heard, (std::vector<juce::String> { "short.wav:0:4800", "missing.wav:1:0", "short.wav:0:4800" }));
    }

    bool heard = false;
    auto processor = std::make_unique<ProcessorRig>();

    for (int i = 0; i < 3; ++i)
        processor->processor.loadAudio (1, longFile, [&heard] (AudioImport::Outcome&) { heard = true; });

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
    ASSERT_TRUE (write (file, Kind::wav, 44100.0, 2, 24, 44100, [] (int n, int ch) { return sine (ch == 0 ? 330.0 : 550.0, 44100.0, n); }));
    const auto expected = AudioImport::read (file, engineRate, capacity);
    ASSERT_TRUE (expected.ok());

    const auto signal = [] (juce::int64 n, int ch) { return 0.3f * std::sin ((float) n * (0.013f + 0.007f * (float) ch)); };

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

        const auto& track = loaded.track (2);
        ASSERT_EQ (track.length, expected.frames);
        EXPECT_TRUE (std::equal (expected.clip.left.begin(), expected.clip.left.end(), track.audioL.get()));
        EXPECT_TRUE (std::equal (expected.clip.right.begin(), expected.clip.right.end(), track.audioR.get()));
        EXPECT_TRUE (loaded.status (2).playing.load());

        // Lane 3's bus: silent until the loop starts, then playing it.
        const auto& bus = loaded.output[(size_t) loaded.laneChannel (2, 0)];
        const auto starts = (size_t) (handedAt + wait);
        const auto firstSound = (size_t) (std::find_if (bus.begin(), bus.end(), [] (float x) { return x != 0.0f; }) - bus.begin());
        EXPECT_GE (firstSound, starts);
        EXPECT_LT (firstSound, starts + 64);
        EXPECT_GT (*std::max_element (bus.begin() + (long) starts, bus.end()), 0.1f);
    }
}
